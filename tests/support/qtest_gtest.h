// Forced into every GUI test (trellant_gui_test): Qt's test macros record a
// failure in QTest's own log and return, which a GoogleTest program never
// reads, so a failed QTRY_COMPARE would pass silently. Here they become
// GoogleTest assertions; the QTRY_ forms still wait with QTest::qWaitFor
// (events are processed) before asserting.
#pragma once

#include <gtest/gtest.h>

#include <QTest>

#undef QVERIFY
#undef QVERIFY2
#undef QCOMPARE
#undef QTRY_VERIFY
#undef QTRY_VERIFY2
#undef QTRY_VERIFY_WITH_TIMEOUT
#undef QTRY_VERIFY2_WITH_TIMEOUT
#undef QTRY_COMPARE
#undef QTRY_COMPARE_WITH_TIMEOUT

#define QVERIFY(cond) ASSERT_TRUE(cond)
#define QVERIFY2(cond, message) ASSERT_TRUE(cond) << (message)
#define QCOMPARE(actual, expected) ASSERT_TRUE((actual) == (expected)) << #actual " == " #expected
#define QTRY_VERIFY_WITH_TIMEOUT(cond, timeout) \
  ASSERT_TRUE(QTest::qWaitFor([&]() -> bool { return bool(cond); }, timeout)) << #cond
#define QTRY_VERIFY2_WITH_TIMEOUT(cond, message, timeout) \
  ASSERT_TRUE(QTest::qWaitFor([&]() -> bool { return bool(cond); }, timeout)) << (message)
#define QTRY_VERIFY(cond) QTRY_VERIFY_WITH_TIMEOUT(cond, 5000)
#define QTRY_VERIFY2(cond, message) QTRY_VERIFY2_WITH_TIMEOUT(cond, message, 5000)
#define QTRY_COMPARE_WITH_TIMEOUT(actual, expected, timeout)                                        \
  ASSERT_TRUE(QTest::qWaitFor([&]() -> bool { return (actual) == (expected); }, timeout)) \
      << #actual " == " #expected
#define QTRY_COMPARE(actual, expected) QTRY_COMPARE_WITH_TIMEOUT(actual, expected, 5000)
