// Result: a value or an error, returned by every fallible operation; VM_TRY passes errors up.
#pragma once

#include <expected>
#include <utility>

namespace base {

// Dropping a Result unread is a warning (an error in CI): every failure is handled or passed on.
template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Result(const std::expected<T, E>& other) : std::expected<T, E>(other) {}
  Result(std::expected<T, E>&& other) : std::expected<T, E>(std::move(other)) {}
};

}  // namespace base

// Evaluates `call`; on failure returns its error from the enclosing function, else yields the
// value.
#define VM_TRY(call)                                             \
  __extension__({                                                \
    auto&& vm_try_result_ = (call);                              \
    if (!vm_try_result_) [[unlikely]]                            \
      return std::unexpected(std::move(vm_try_result_).error()); \
    std::move(vm_try_result_).value();                           \
  })
