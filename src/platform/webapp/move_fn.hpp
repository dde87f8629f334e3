// A move-only type-erased callable, so tasks can own move-only state (responders, buffers).
// std::function needs copyable targets and move_only_function is not in C++20.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace tesk::webapp {

template <typename Sig>
class MoveFn;

template <typename R, typename... A>
class MoveFn<R(A...)> {
 public:
  MoveFn() = default;
  template <typename F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, MoveFn>, int> = 0>
  MoveFn(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  MoveFn(MoveFn&&) noexcept = default;
  MoveFn& operator=(MoveFn&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }
  R operator()(A... a) { return impl_->call(std::forward<A>(a)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(A... a) = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F&& f) : fn(std::move(f)) {}
    explicit Impl(const F& f) : fn(f) {}
    R call(A... a) override { return fn(std::forward<A>(a)...); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace tesk::webapp
