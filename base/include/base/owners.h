// Owners for C objects with a free function: every object the code creates lives in one of
// these until it is handed over at a C boundary (release(), on success only).
#pragma once

#include <memory>

namespace base {

template <auto FreeFn>
struct CFree {
  template <class T>
  void operator()(T* p) const noexcept {
    FreeFn(p);
  }
};
template <class T, auto FreeFn>
using COwned = std::unique_ptr<T, CFree<FreeFn>>;

}  // namespace base
