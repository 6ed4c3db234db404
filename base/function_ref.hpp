#pragma once
// FunctionRef: a non-owning, type-erased reference to a callable, two pointers wide and trivially
// copyable. Code that only calls a callable while its owner is alive takes one of these instead of
// a template parameter: a coroutine written that way is compiled once per signature, not once per
// caller's lambda, and its frame holds no type of the caller's.
//
// Only named callables bind (an lvalue), so a temporary cannot end before the reference is used;
// the callable must outlive every call made through the reference.

#include <memory>
#include <type_traits>
#include <utility>

namespace tavrel::base {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cv_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F& fn) noexcept  // NOLINT(google-explicit-constructor): stands in for the callable itself
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(fn)))), call_(&call<F>) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  template <class F>
  static R call(void* object, Args... args) {
    if constexpr (std::is_void_v<R>) {
      (*static_cast<F*>(object))(std::forward<Args>(args)...);
    } else {
      return (*static_cast<F*>(object))(std::forward<Args>(args)...);
    }
  }

  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace tavrel::base
