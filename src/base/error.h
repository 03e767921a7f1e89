#pragma once
// Errors are values: an empty Error means success. An error has a text and may wrap a cause,
// so callers can add context while the cause stays testable with Is().

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace brae::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text);

  // An error whose text is `text` and whose cause is `cause`; Is() sees through it.
  static Error Wrap(std::string text, Error cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty when there is no error.
  const std::string& Text() const;
  // The wrapped cause; empty when there is none.
  Error Cause() const;
  // Identity, not text: a fresh error with the same text is a different error.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
};

// Whether `err` or any error in its chain of causes is `target` itself.
bool Is(const Error& err, const Error& target);

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  const T& value() const& { return std::get<T>(state_); }
  T& value() & { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  // The error; empty when the result holds a value.
  Error error() const { return ok() ? Error{} : std::get<Error>(state_); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace brae::base
