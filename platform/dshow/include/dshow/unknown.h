// CBaseObject and CUnknown: object counting and the non-delegating IUnknown
// that every base class builds on.
//
// A COM object here is a CUnknown subclass that also derives from one or more
// interfaces. Its interface methods QueryInterface/AddRef/Release delegate to
// the owner (DECLARE_IUNKNOWN): the outer object when it is aggregated, else
// its own non-delegating IUnknown. A subclass adds interfaces by overriding
// NonDelegatingQueryInterface and answering with GetInterface(), then passing
// other IIDs to its base:
//
//   STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void **ppv) override {
//     if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet *>(this), ppv);
//     return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
//   }
//
// Lifetime: the object deletes itself when its non-delegating count reaches
// zero. Reference counts are atomic; everything else is the subclass's.
#pragma once

#include "com/com.h"

// Debug names of objects are plain ASCII literals.
#define NAME(x) (x)

#define CheckPointer(p, ret) \
  do {                       \
    if ((p) == nullptr) return (ret); \
  } while (0)
#define ValidateReadPtr(p, cb) ((void)0)
#define ValidateWritePtr(p, cb) ((void)0)
#define ValidateReadWritePtr(p, cb) ((void)0)

// Counts live objects of all servers of the process; a server may unload when
// no base-class object and no server lock exists.
class CBaseObject {
 public:
  explicit CBaseObject(LPCSTR name);
  CBaseObject(const CBaseObject &) = delete;
  CBaseObject &operator=(const CBaseObject &) = delete;
  virtual ~CBaseObject();
  static LONG ObjectsActive();
  LPCSTR ObjectName() const { return m_pName; }

 protected:
  LPCSTR m_pName;  // not copied; a literal
};

// The non-delegating half of an aggregatable object.
struct INonDelegatingUnknown {
  virtual HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) = 0;
  virtual ULONG NonDelegatingAddRef() = 0;
  virtual ULONG NonDelegatingRelease() = 0;

 protected:
  ~INonDelegatingUnknown() = default;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
 public:
  // outer: the controlling unknown when aggregated (not AddRef'ed), else null.
  CUnknown(LPCSTR name, LPUNKNOWN outer, HRESULT *phr = nullptr);
  ~CUnknown() override;

  // Answers IID_IUnknown with the non-delegating IUnknown; E_NOINTERFACE otherwise.
  HRESULT NonDelegatingQueryInterface(REFIID riid, void **ppv) override;
  ULONG NonDelegatingAddRef() override;
  // Deletes the object at zero.
  ULONG NonDelegatingRelease() override;

  // The IUnknown that interface methods delegate to.
  LPUNKNOWN GetOwner() const { return m_pUnknown; }
  // The object's own (non-delegating) IUnknown, what an aggregator holds.
  LPUNKNOWN GetInner() { return &m_inner; }

 protected:
  volatile LONG m_cRef = 0;

 private:
  // A real IUnknown whose methods are the object's non-delegating ones.
  struct Inner final : public IUnknown {
    CUnknown *object;
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override { return object->NonDelegatingQueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return object->NonDelegatingAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return object->NonDelegatingRelease(); }
  };
  Inner m_inner;
  LPUNKNOWN const m_pUnknown;
};

// Hands out an interface pointer with one reference added (through the object's owner).
HRESULT GetInterface(LPUNKNOWN unk, void **ppv);

// Put into the public part of every CUnknown subclass that derives from interfaces.
#define DECLARE_IUNKNOWN                                                                            \
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override { return GetOwner()->QueryInterface(riid, ppv); } \
  STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }                          \
  STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }
