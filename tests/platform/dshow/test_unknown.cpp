// CUnknown: reference counts, QueryInterface rules, aggregation, no leaks.
#include <gtest/gtest.h>

#include "dshow/streams.h"

namespace {

DEFINE_GUID(IID_ITestInner, 0x1A2B3C4D, 0x0001, 0x0002, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A);
DEFINE_GUID(IID_ITestOuter, 0x1A2B3C4D, 0x0001, 0x0002, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0B);

struct ITestInner : IUnknown {
  virtual int Value() = 0;
};
struct ITestOuter : IUnknown {
  virtual int Outer() = 0;
};

int g_innerAlive = 0;

class CInner : public CUnknown, public ITestInner {
 public:
  // Each CInner adds one to g_innerAlive here and takes it off in its destructor, so a test can
  // see every inner object deleted.
  CInner(LPUNKNOWN outer) : CUnknown("inner", outer) { ++g_innerAlive; }
  ~CInner() override { --g_innerAlive; }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_ITestInner) return GetInterface(static_cast<ITestInner *>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  int Value() override { return 42; }
  // Returns the non-delegating count. When the object is aggregated, the delegating AddRef and
  // Release go to the outer object, so this count stays as it was.
  LONG Refs() const { return m_cRef; }
};

class COuter : public CUnknown, public ITestOuter {
 public:
  COuter() : CUnknown("outer", nullptr) {
    // The inner object gets the outer's owner, so its delegating QueryInterface, AddRef and
    // Release all land on COuter.
    auto *inner = new CInner(GetOwner());
    // An aggregator holds the inner object's own IUnknown.
    inner->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void **>(&m_inner));
  }
  // This drops the only reference on the inner's own IUnknown, which was taken in the constructor.
  // The inner object then deletes itself, and g_innerAlive returns to 0.
  ~COuter() override { m_inner->Release(); }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
    if (riid == IID_ITestOuter) return GetInterface(static_cast<ITestOuter *>(this), ppv);
    // m_inner is the inner's own IUnknown. The ITestInner it hands out still counts on the outer
    // object, which is why the outer's count reaches 2.
    if (riid == IID_ITestInner) return m_inner->QueryInterface(riid, ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  int Outer() override { return 1; }
  LONG Refs() const { return m_cRef; }

 private:
  IUnknown *m_inner = nullptr;
};

TEST(CUnknown, CountsAndDeletesItself) {
  LONG before = CBaseObject::ObjectsActive();
  // The new object starts with a count of 0.
  auto *obj = new CInner(nullptr);
  EXPECT_EQ(before + 1, CBaseObject::ObjectsActive());
  // This takes the first reference, so the QueryInterface below brings the count to 2.
  obj->NonDelegatingAddRef();
  ITestInner *i = nullptr;
  ASSERT_EQ(S_OK, obj->QueryInterface(IID_ITestInner, reinterpret_cast<void **>(&i)));
  EXPECT_EQ(2, obj->Refs());
  EXPECT_EQ(42, i->Value());
  // IUnknown identity: every path gives the same IUnknown.
  IUnknown *u1 = nullptr, *u2 = nullptr;
  i->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&u1));
  u1->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&u2));
  EXPECT_EQ(u1, u2);
  u1->Release();
  u2->Release();
  // A non-null start value lets the test see that a failed QueryInterface clears the out pointer.
  void *none = reinterpret_cast<void *>(1);
  EXPECT_EQ(E_NOINTERFACE, i->QueryInterface(IID_ITestOuter, &none));
  EXPECT_EQ(nullptr, none);
  // Release returns the new count: 2 becomes 1 here. The next Release reaches 0, the object
  // deletes itself, and ObjectsActive returns to its value before the test.
  EXPECT_EQ(1u, i->Release());
  EXPECT_EQ(0u, obj->Release());
  EXPECT_EQ(before, CBaseObject::ObjectsActive());
}

TEST(CUnknown, AggregatedObjectDelegatesToItsOuter) {
  LONG before = CBaseObject::ObjectsActive();
  auto *outer = new COuter();
  // The outer starts at 0, so this gives it its first reference.
  outer->NonDelegatingAddRef();
  EXPECT_EQ(1, g_innerAlive);
  ITestInner *inner = nullptr;
  ASSERT_EQ(S_OK, outer->QueryInterface(IID_ITestInner, reinterpret_cast<void **>(&inner)));
  EXPECT_EQ(2, outer->Refs());  // the inner interface counts on the outer object
  // From the inner interface the outer's interfaces are reachable.
  ITestOuter *back = nullptr;
  ASSERT_EQ(S_OK, inner->QueryInterface(IID_ITestOuter, reinterpret_cast<void **>(&back)));
  EXPECT_EQ(1, back->Outer());
  // And IUnknown is the outer's identity.
  IUnknown *u1 = nullptr, *u2 = nullptr;
  inner->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&u1));
  back->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&u2));
  EXPECT_EQ(u1, u2);
  u1->Release();
  u2->Release();
  back->Release();
  inner->Release();
  // Every interface taken from the outer has been released, so only the reference from
  // NonDelegatingAddRef is left.
  EXPECT_EQ(1, outer->Refs());
  outer->Release();
  EXPECT_EQ(0, g_innerAlive);
  EXPECT_EQ(before, CBaseObject::ObjectsActive());
}

// The class factory of the server helpers honours the aggregation rule.
CUnknown *NewInner(LPUNKNOWN outer, HRESULT *phr) {
  (void)phr;
  return new CInner(outer);
}
// A single entry, looked up by its class id &IID_ITestInner.
const CFactoryTemplate kTemplates[] = {{u"Inner", &IID_ITestInner, NewInner, nullptr, nullptr}};

TEST(ClassFactory, CreatesCountsAndRefusesBadAggregation) {
  IClassFactory *cf = nullptr;
  ASSERT_EQ(S_OK, DShowDllGetClassObject(kTemplates, 1, IID_ITestInner, IID_IClassFactory,
                                         reinterpret_cast<void **>(&cf)));
  void *p = nullptr;
  // IID_ITestOuter has no entry in the table, so no factory is made.
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, DShowDllGetClassObject(kTemplates, 1, IID_ITestOuter, IID_IClassFactory, &p));
  EXPECT_EQ(S_FALSE, DShowDllCanUnloadNow());  // the factory is alive
  ITestInner *obj = nullptr;
  ASSERT_EQ(S_OK, cf->CreateInstance(nullptr, IID_ITestInner, reinterpret_cast<void **>(&obj)));
  EXPECT_EQ(42, obj->Value());
  // Aggregation asks for IUnknown only; an unknown interface leaves nothing behind.
  EXPECT_EQ(E_NOINTERFACE, cf->CreateInstance(reinterpret_cast<IUnknown *>(cf), IID_ITestInner, &p));
  EXPECT_EQ(E_NOINTERFACE, cf->CreateInstance(nullptr, IID_ITestOuter, &p));
  // Only obj is alive, so the refused creations left no CInner behind.
  EXPECT_EQ(1, g_innerAlive);
  obj->Release();
  // The factory is released after the object it made. After this, g_innerAlive is 0.
  cf->Release();
  EXPECT_EQ(0, g_innerAlive);
}

}  // namespace
