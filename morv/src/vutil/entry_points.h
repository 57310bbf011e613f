// The look-up table of a token module's entry points: one row per function, its exported
// name and where the address goes in the module's function record.
#pragma once

#include <type_traits>

#include "platform/module.h"

namespace vutil {

template <class Funcs>
struct EntryPoint {
  const char* name;
  void (*assign)(Funcs& funcs, FARPROC address);
};

template <auto Member, class Funcs>
void assignEntryPoint(Funcs& funcs, FARPROC address) {
  using Pointer = std::remove_reference_t<decltype(funcs.*Member)>;
  funcs.*Member = reinterpret_cast<Pointer>(address);
}

}  // namespace vutil

// A row for the member of Funcs named like the exported function.
#define VUTIL_ENTRY_POINT(Funcs, name) \
  vutil::EntryPoint<Funcs> { #name, &vutil::assignEntryPoint<&Funcs::name, Funcs> }
