/*
 * Supplies the class factory for one COM class, plus the class-object lookup that creates it.
 * getClassObject builds a factory only when the requested CLSID is the module's own, and the
 * factory's CreateInstance makes objects through the supplied create function. Factory lifetime
 * feeds ModuleCounts: the first reference locks the module, the last release deletes the factory
 * and then unlocks it, and LockServer moves the same count.
 */
#include "platform/com_module.h"

#include <new>

namespace platform::com {

ClassFactory::ClassFactory(ModuleCounts& module, CreateFn create) : module_(module), create_(create) {}

HRESULT ClassFactory::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  *object = static_cast<IClassFactory*>(this);
  AddRef();
  return S_OK;
}

ULONG ClassFactory::AddRef() {
  // The module is locked once per factory, on its first reference rather than on every AddRef, and
  // Release unlocks it once when the count reaches zero.
  if (refs_++ == 0) module_.lock();
  return refs_;
}

ULONG ClassFactory::Release() {
  const ULONG left = --refs_;
  if (left == 0) {
    // module_ is a member and is gone after delete this, so the reference is copied out first to
    // unlock afterwards.
    ModuleCounts& module = module_;
    delete this;
    module.unlock();
  }
  return left;
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  IUnknown* created = create_();
  if (created == nullptr) return E_OUTOFMEMORY;
  // The new object counts 0: one reference held across QueryInterface ends it on failure.
  created->AddRef();
  const HRESULT hr = created->QueryInterface(riid, object);
  created->Release();
  return hr;
}

HRESULT ClassFactory::LockServer(BOOL lock) {
  if (lock) {
    module_.lock();
  } else {
    module_.unlock();
  }
  return S_OK;
}

HRESULT getClassObject(REFCLSID wanted, REFCLSID clsid, ModuleCounts& module, ClassFactory::CreateFn create,
                       REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (wanted != clsid) return CLASS_E_CLASSNOTAVAILABLE;
  // As in CreateInstance, one reference is held across QueryInterface, so a refused interface
  // brings the count back to zero, which deletes the factory and unlocks the module again.
  auto* factory = new (std::nothrow) ClassFactory(module, create);
  if (factory == nullptr) return E_OUTOFMEMORY;
  factory->AddRef();
  const HRESULT hr = factory->QueryInterface(riid, object);
  factory->Release();
  return hr;
}

}  // namespace platform::com
