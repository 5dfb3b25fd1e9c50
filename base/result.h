// Failures as values: a Result holds either the value or the error text.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/fatal.h"

namespace tovali {

struct Error {
  std::string text;
};

inline Error err(std::string text) { return Error{std::move(text)}; }

// Holds the value in variant index 0 and the error in index 1. The converting constructors let a
// function return either a T or err(...).
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  // Excluding Error and Result keeps an Error on the error constructor and leaves copies and moves
  // to the implicit ones.
  template <class U = T,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                                     !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Reading the value of an error aborts through fatal, with the error text in the message.
  T& value() & {
    if (!ok()) fatal("Result::value() on an error: " + error());
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!ok()) fatal("Result::value() on an error: " + error());
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!ok()) fatal("Result::value() on an error: " + error());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const {
    if (ok()) fatal("Result::error() on a value");
    return std::get<1>(v_).text;
  }
  // Copies the text into a new Error, so a failure can be returned from a function of another
  // Result type, as base64::decode does.
  Error take_error() && { return Error{error()}; }

 private:
  std::variant<T, Error> v_;
};

// An empty optional means success, so a default-constructed Result<void> is ok.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    if (ok()) fatal("Result::error() on a value");
    return e_->text;
  }
  Error take_error() && { return Error{error()}; }

 private:
  std::optional<Error> e_;
};

inline Result<void> ok() { return {}; }

}  // namespace tovali
