// What the page's bindings of both roads share. Duktape raises script errors with longjmp,
// which skips C++ destructors, so every binding is split in two: an inner function that does
// the C++ work and leaves either its result or an Error object on the value stack, and an
// outer one, holding no C++ object, that returns or throws.
#pragma once

#include <duktape.h>

#include <string>

namespace plugin_host {

// A binding whose inner function left its result (true) or an Error object (false) on top.
#define VELMO_DUK_BINDING(name, inner)     \
  duk_ret_t name(duk_context* ctx) {       \
    if (!inner(ctx)) return duk_throw(ctx); \
    return 1;                              \
  }

inline void pushError(duk_context* ctx, const std::string& message) {
  duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", message.c_str());
}

// The traps of a wrapper; a null one is left to the target.
struct ProxyTraps {
  duk_c_function get = nullptr;  // (target, key, receiver)
  duk_c_function has = nullptr;  // (target, key)
  duk_c_function set = nullptr;  // (target, key, value, receiver)
  duk_c_function ownKeys = nullptr;  // (target)
};

// Replaces the target on top of the stack with a proxy of it that has the traps.
inline void pushProxy(duk_context* ctx, const ProxyTraps& traps) {
  duk_push_object(ctx);
  const struct {
    duk_c_function fn;
    duk_idx_t args;
    const char* name;
  } entries[] = {{traps.get, 3, "get"}, {traps.has, 2, "has"}, {traps.set, 4, "set"}, {traps.ownKeys, 1, "ownKeys"}};
  for (const auto& e : entries) {
    if (e.fn == nullptr) continue;
    duk_push_c_function(ctx, e.fn, e.args);
    duk_put_prop_string(ctx, -2, e.name);
  }
  duk_push_proxy(ctx, 0);
}

}  // namespace plugin_host
