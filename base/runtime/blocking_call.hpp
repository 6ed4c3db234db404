#pragma once
// BlockingCall<R>: a job for the blocking pool that owns its callable, `R()`, with the callable's
// type erased. spawn_blocking moves a caller's callable into one before any coroutine starts, so
// the coroutine and the pool's hand-back are compiled once per result type, not once per lambda.
//
// A callable that moves without throwing and fits kInlineSize bytes lives inside the object (the
// usual lambda capturing a few references or values); a larger one on the heap. A moved-from
// BlockingCall still holds the moved-from callable, destroyed with it.

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace tavrel::base::detail {

template <class R>
class BlockingCall {
 public:
  static constexpr std::size_t kInlineSize = 64;

  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, BlockingCall> && std::is_invocable_r_v<R, std::decay_t<F>&>)
  explicit BlockingCall(F&& fn) : ops_(&kOps<std::decay_t<F>>) {
    using Fn = std::decay_t<F>;
    if constexpr (kInline<Fn>) {
      ::new (static_cast<void*>(storage_)) Fn(std::forward<F>(fn));
    } else {
      ::new (static_cast<void*>(storage_)) std::unique_ptr<Fn>(std::make_unique<Fn>(std::forward<F>(fn)));
    }
  }
  BlockingCall(BlockingCall&& other) noexcept : ops_(other.ops_) { ops_->move(other.storage_, storage_); }
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;
  BlockingCall& operator=(BlockingCall&&) = delete;
  ~BlockingCall() { ops_->destroy(storage_); }

  R operator()() { return ops_->call(storage_); }

 private:
  struct Ops {
    R (*call)(void* storage);
    void (*move)(void* from, void* to) noexcept;
    void (*destroy)(void* storage) noexcept;
  };

  template <class Fn>
  static constexpr bool kInline = sizeof(Fn) <= kInlineSize && alignof(Fn) <= alignof(std::max_align_t) &&
                                  std::is_nothrow_move_constructible_v<Fn>;
  // What the storage holds for a callable of type Fn: the callable, or the pointer that owns it.
  template <class Fn>
  using Held = std::conditional_t<kInline<Fn>, Fn, std::unique_ptr<Fn>>;

  template <class Fn>
  static Held<Fn>& held(void* storage) noexcept {
    return *std::launder(static_cast<Held<Fn>*>(storage));
  }
  template <class Fn>
  static R call(void* storage) {
    if constexpr (kInline<Fn>) {
      return held<Fn>(storage)();
    } else {
      return (*held<Fn>(storage))();
    }
  }
  template <class Fn>
  static void move(void* from, void* to) noexcept {
    ::new (to) Held<Fn>(std::move(held<Fn>(from)));
  }
  template <class Fn>
  static void destroy(void* storage) noexcept {
    std::destroy_at(&held<Fn>(storage));
  }
  template <class Fn>
  static constexpr Ops kOps{&call<Fn>, &move<Fn>, &destroy<Fn>};

  alignas(std::max_align_t) std::byte storage_[kInlineSize];
  const Ops* ops_;
};

}  // namespace tavrel::base::detail
