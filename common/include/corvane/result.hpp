#pragma once
// A value or one message text: how failures travel inside the host and across
// the command boundary.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane {

struct Error {
    std::string message;
};

inline Error fail(std::string message) {
    return Error{std::move(message)};
}

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
    // A result of a convertible value type (JSON of one key order to another, say).
    template <class U>
    requires(!std::is_same_v<U, T> && std::is_constructible_v<T, U&&>) Result(Result<U>&& other)
        : v_(other.ok()
                 ? std::variant<T, Error>(std::in_place_index<0>, T(std::move(other).value()))
                 : std::variant<T, Error>(std::in_place_index<1>, std::move(other).take_error())) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(v_).message; }
    Error take_error() && { return std::get<1>(std::move(v_)); }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : ok_(false), error_(std::move(error.message)) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const std::string& error() const { return error_; }
    Error take_error() && { return Error{std::move(error_)}; }

  private:
    bool ok_ = true;
    std::string error_;
};

inline Result<void> ok() {
    return {};
}

}  // namespace corvane

// Returns the failure of an expression that yields a Result, else goes on.
#define CORVANE_TRY_VOID(expr)                                                        \
    do {                                                                              \
        auto corvane_try_result_ = (expr);                                            \
        if (!corvane_try_result_) return std::move(corvane_try_result_).take_error(); \
    } while (0)
