/*
 * Holds either a value or an Error in one variant. ok() and the bool conversion test which one is
 * held; value(), ->, * and error() read one alternative, and std::get throws
 * std::bad_variant_access when the other is held.
 */
#pragma once
// A value or a message text: how errors leave this library.

#include <string>
#include <utility>
#include <variant>

namespace afsk {

struct Error {
    std::string message;
};

template <typename T>
class Result {
  public:
    // Both constructors are implicit, so a function returning Result<T> can return a plain T or an
    // Error directly.
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    const std::string& error() const { return std::get<1>(v_).message; }

  private:
    std::variant<T, Error> v_;
};

}  // namespace afsk
