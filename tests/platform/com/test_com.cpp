/*
 * Exercises the COM runtime against a small in-process test server: registration through an
 * external regsvr tool, activation through CoCreateInstance and CoGetClassObject, task memory
 * shared across the library boundary, unloading through CoFreeUnusedLibraries, and a distinct
 * error code for each way activation can fail. Each ComTest fixture initialises COM in SetUp and
 * balances it in TearDown. Tests that register the server unregister it at their end, so a later
 * activation of its classes finds them unregistered. REGSVR_PATH, TESTSERVER_PATH and
 * NOEXPORTS_PATH are path macros used as given.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "testserver.h"

namespace {

// Runs the tool through the shell with `args` pasted in unquoted, so spaces split it into separate
// arguments; the FailsWhenAnyLibraryFails test relies on this to pass two libraries at once.
// Output is discarded. The result is the exit code, or -1 when the process did not exit normally
// (for example, killed by a signal), so callers treat only 0 as success.
int Regsvr(const std::string &args) {
  std::string cmd = std::string(REGSVR_PATH) + " " + args + " >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Points a class at a library path by hand, as a broken registration would.
void RegisterPath(REFCLSID clsid, const std::u16string &path) {
  // Same key layout the server writes itself: HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32,
  // whose default value holds the library path.
  std::u16string keyName = u"CLSID\\" + GuidToString(clsid) + u"\\InprocServer32";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and includes the terminating null: each UTF-16 unit is 2 bytes, so a
  // 10-character path writes 22 bytes.
  ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>(path.c_str()),
                           static_cast<DWORD>((path.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

class ComTest : public ::testing::Test {
 protected:
  // A failed CoInitialize is a fatal failure here, so the test body does not run without an
  // initialised apartment.
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
  void TearDown() override { CoUninitialize(); }
};

TEST_F(ComTest, RegisteredServerCreatesObjectsAndSharesTaskMemory) {
  ASSERT_EQ(Regsvr(TESTSERVER_PATH), 0);
  ASSERT_EQ(Regsvr(TESTSERVER_PATH), 0) << "registering twice is harmless";

  HKEY key = nullptr;
  std::u16string serverKey = u"CLSID\\" + GuidToString(CLSID_TestObject) + u"\\InprocServer32";
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, serverKey.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  // Room for 16 UTF-16 units; `size` is passed in bytes (32). "Both" plus its terminator fits, and
  // the zero fill keeps the string terminated.
  WCHAR model[16] = {};
  DWORD size = sizeof(model), type = 0;
  ASSERT_EQ(RegQueryValueExW(key, u"ThreadingModel", nullptr, &type, reinterpret_cast<BYTE *>(model), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(model), u"Both");
  RegCloseKey(key);

  CComPtr<ITestObject> object;
  ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_ITestObject,
                             reinterpret_cast<void **>(&object)),
            S_OK);
  // LiveObjects reads the server-wide object count, so 1 shows that the factory kept no extra
  // object and that this is the only one alive.
  EXPECT_EQ(object->LiveObjects(), 1);

  // Allocated in the server library, freed here.
  LPWSTR copy = nullptr;
  // The text mixes non-ASCII letters with a character outside the BMP (a surrogate pair), so the
  // copy must count UTF-16 code units, not characters.
  ASSERT_EQ(object->CopyText(u"grüße \U0001F3AC", &copy), S_OK);
  EXPECT_EQ(std::u16string(copy), u"grüße \U0001F3AC");
  CoTaskMemFree(copy);

  CComPtr<IUnknown> unknown;
  EXPECT_EQ(object.QueryInterface(IID_IUnknown, &unknown), S_OK);
  // A non-null sentinel, so the test can see that a failed QueryInterface clears the out pointer.
  void *none = reinterpret_cast<void *>(1);
  EXPECT_EQ(object->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  // Every reference is dropped before CoFreeUnusedLibraries, so the server's DllCanUnloadNow can
  // report that it may unload.
  unknown.Release();
  object.Release();
  CoFreeUnusedLibraries();

  // Once unregistered, the class key is gone and activation reports REGDB_E_CLASSNOTREG. `object`
  // is empty again after Release, so CoCreateInstance can write into it.
  ASSERT_EQ(Regsvr(std::string("-u ") + TESTSERVER_PATH), 0);
  EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_ITestObject,
                             reinterpret_cast<void **>(&object)),
            REGDB_E_CLASSNOTREG);
}

// A server may say it can unload until its first object exists; freeing unused
// libraries at that moment (here from inside the server, as another thread
// could) must not unload it under the activation.
TEST_F(ComTest, ActivationKeepsTheServerLoadedUntilTheObjectExists) {
  ASSERT_EQ(Regsvr(TESTSERVER_PATH), 0);
  for (int round = 0; round < 2; ++round) {  // first load, then a server already in the table
    CComPtr<ITestObject> object;
    ASSERT_EQ(CoCreateInstance(CLSID_TestObjectFreeing, nullptr, CLSCTX_INPROC_SERVER, IID_ITestObject,
                               reinterpret_cast<void **>(&object)),
              S_OK);
    EXPECT_EQ(object->LiveObjects(), 1);
    LPWSTR copy = nullptr;
    ASSERT_EQ(object->CopyText(u"still here", &copy), S_OK);
    CoTaskMemFree(copy);
    // A second trip through DllGetClassObject while an object is alive; for this class the server
    // calls CoFreeUnusedLibraries there too.
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_TestObjectFreeing, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void **>(&factory)),
              S_OK);
    factory.Release();
    object.Release();
  }
  // No object is alive at this point, so this call may unload the server before the threaded part
  // begins.
  CoFreeUnusedLibraries();

  // Activations on several threads against a thread that frees unused
  // libraries. The objects live until the freeing stops: returning from a
  // server's last Release while it is unloaded is the caller's problem, as on
  // the platform we replace.
  std::atomic<bool> done{false};
  // Spins on CoFreeUnusedLibraries until every creator has joined, so frees overlap activations as
  // much as possible.
  std::thread freer([&] {
    while (!done.load()) CoFreeUnusedLibraries();
  });
  std::vector<std::thread> creators;
  // Three threads making 100 objects each; the server count must reach 300.
  std::vector<std::vector<ITestObject *>> made(3);
  for (auto &objects : made) {
    // Each thread writes only its own vector, so the vectors need no locking. The HRESULT is not
    // checked here; a failed activation leaves a null pointer, which the ASSERT_NE below reports.
    creators.emplace_back([&objects] {
      for (int i = 0; i < 100; ++i) {
        ITestObject *object = nullptr;
        CoCreateInstance(CLSID_TestObjectFreeing, nullptr, CLSCTX_INPROC_SERVER, IID_ITestObject,
                         reinterpret_cast<void **>(&object));
        objects.push_back(object);
      }
    });
  }
  for (auto &c : creators) c.join();
  done = true;
  freer.join();
  for (auto &objects : made) {
    for (ITestObject *object : objects) {
      ASSERT_NE(object, nullptr);
      // All 300 objects are still alive, so each one reports the same shared count.
      EXPECT_EQ(object->LiveObjects(), 300);
    }
  }
  // The releases happen only after the freer has stopped.
  for (auto &objects : made)
    for (ITestObject *object : objects) object->Release();
  CoFreeUnusedLibraries();
  ASSERT_EQ(Regsvr(std::string("-u ") + TESTSERVER_PATH), 0);
}

TEST_F(ComTest, ActivationFailuresHaveTheirOwnErrors) {
  // Three classes the server does not register, differing only in their last bytes.
  const GUID missingLib = {0x5a1e0003, 0x7c11, 0x4e6b, {0x9f, 0x21, 0x3b, 0x44, 0x10, 0, 0, 3}};
  const GUID noExports = {0x5a1e0004, 0x7c11, 0x4e6b, {0x9f, 0x21, 0x3b, 0x44, 0x10, 0, 0, 4}};
  const GUID unregistered = {0x5a1e0005, 0x7c11, 0x4e6b, {0x9f, 0x21, 0x3b, 0x44, 0x10, 0, 0, 5}};
  // One class points at a path with no file; the other points at a library that loads but exports
  // no DllGetClassObject.
  RegisterPath(missingLib, u"/nonexistent/libmissing.so");
  RegisterPath(noExports, Utf8ToWide(NOEXPORTS_PATH));

  // A sentinel, so the test can see that the failed activation writes null into the out pointer.
  IUnknown *unknown = reinterpret_cast<IUnknown *>(1);
  EXPECT_EQ(CoCreateInstance(unregistered, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void **>(&unknown)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(unknown, nullptr);
  // A missing file and a library without the entry point give different codes, not the
  // REGDB_E_CLASSNOTREG of an unregistered class.
  EXPECT_EQ(CoCreateInstance(missingLib, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void **>(&unknown)),
            CO_E_DLLNOTFOUND);
  EXPECT_EQ(CoCreateInstance(noExports, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void **>(&unknown)),
            CO_E_ERRORINDLL);
  // A null out pointer is rejected with E_POINTER, even for a class that is not registered.
  EXPECT_EQ(CoCreateInstance(unregistered, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
}

// One failing library fails the whole run, even when an earlier one on the same command line
// registered; an empty argument list fails too.
TEST(RegsvrTool, FailsWhenAnyLibraryFails) {
  EXPECT_NE(Regsvr("/nonexistent/lib.so"), 0);
  EXPECT_NE(Regsvr(NOEXPORTS_PATH), 0);
  EXPECT_NE(Regsvr(std::string(TESTSERVER_PATH) + " " + NOEXPORTS_PATH), 0);
  EXPECT_NE(Regsvr(""), 0);
}

// Nested initialisation: the second call on the thread returns S_FALSE, even though it asks for
// the apartment-threaded model, and it still needs its own CoUninitialize. After two uninitialise
// calls, a fresh CoInitialize returns S_OK again, which shows the count went back to zero.
TEST(Apartment, NestedInitialiseIsBalanced) {
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
}

}  // namespace
