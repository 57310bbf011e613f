// The counts that tell whether an in-process server may be unloaded: live objects and
// outstanding LockServer locks of the module.
#pragma once

#include <atomic>

#include "platform/com.h"

namespace platform::com {

class ModuleCounts {
 public:
  void lock() { ++locks_; }
  void unlock() { --locks_; }
  long locks() const { return locks_; }
  // DllCanUnloadNow's answer: S_OK when nothing is outstanding, otherwise S_FALSE.
  HRESULT canUnload() const { return locks_ == 0 ? S_OK : S_FALSE; }

 private:
  std::atomic<long> locks_{0};
};

// The class factory of one class: plain creation only (no aggregation). create makes a
// new object with a count of 0 that answers riid, or null when memory ran out; the
// factory's own references and LockServer count on the module.
class ClassFactory final : public IClassFactory {
 public:
  using CreateFn = IUnknown* (*)();
  ClassFactory(ModuleCounts& module, CreateFn create);
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override;
  HRESULT LockServer(BOOL lock) override;

 private:
  ModuleCounts& module_;
  CreateFn create_;
  ULONG refs_ = 0;
};

// DllGetClassObject for one class: a new factory for clsid, CLASS_E_CLASSNOTAVAILABLE for
// any other.
HRESULT getClassObject(REFCLSID wanted, REFCLSID clsid, ModuleCounts& module, ClassFactory::CreateFn create,
                       REFIID riid, void** object);

}  // namespace platform::com
