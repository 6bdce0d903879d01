// Result<T, E>: a value or an error, the way every operation of the suite
// reports failure. Nothing is thrown across component boundaries.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorlandmere {

// Marks a value as a failure by its type, so a Result can tell an error from a success even when
// both hold the same type, such as int.
template <class E>
struct Err {
    E error;
};

// Decaying the argument type makes the wrapper own its error: err(e) with a const int e gives
// Err<int>, not a wrapper around a reference.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

struct OkTag {};
inline constexpr OkTag ok() { return {}; }

// The index of the variant, 0 for the value and 1 for the error, is what tells the two apart.
// Construction and access both go by index, so Result<int, int> is well formed.
template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    // Lets a function return something T can be built from, such as a string literal where T is
    // std::string. The conditions leave T and Result themselves to their own constructors.
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, Result> &&
                                                !std::is_same_v<std::decay_t<U>, T>>>
    Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}
    // Converts the error while moving it, so an Err<E2> fits each Result whose E can be built from
    // E2. The propagation macros below rely on this.
    template <class E2>
    Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool is_ok() const { return v_.index() == 0; }
    bool is_err() const { return v_.index() == 1; }
    explicit operator bool() const { return is_ok(); }

    // Precondition: is_ok(). With assertions compiled out, std::get still throws
    // std::bad_variant_access when the other side is held.
    T& value() & { assert(is_ok()); return std::get<0>(v_); }
    const T& value() const& { assert(is_ok()); return std::get<0>(v_); }
    // The returned reference points into this Result, so move from it before a temporary Result
    // ends instead of binding a reference to it.
    T&& value() && { assert(is_ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { assert(is_err()); return std::get<1>(v_); }
    const E& error() const& { assert(is_err()); return std::get<1>(v_); }
    E&& error() && { assert(is_err()); return std::get<1>(std::move(v_)); }

    // Copies the value, even from a temporary. The fallback argument is evaluated by the caller in
    // both cases.
    template <class U>
    T value_or(U&& fallback) const& {
        return is_ok() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

    // Applies f to the value, keeping an error as it is.
    template <class F>
    auto map(F&& f) && -> Result<std::invoke_result_t<F, T&&>, E> {
        // f must return a value. If it returns a Result, that one is nested as the new value, not
        // flattened.
        if (is_ok()) return std::forward<F>(f)(std::move(*this).value());
        return Err<E>{std::move(*this).error()};
    }
    template <class F>
    auto map_err(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
        if (is_ok()) return std::move(*this).value();
        return err(std::forward<F>(f)(std::move(*this).error()));
    }

    bool operator==(const Result& o) const = default;

private:
    std::variant<T, E> v_;
};

// std::monostate stands in for the missing value at index 0. A default-constructed variant holds
// it, so `return {};` means success just as `return ok();` does.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(OkTag) {}
    template <class E2>
    Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool is_ok() const { return v_.index() == 0; }
    bool is_err() const { return v_.index() == 1; }
    explicit operator bool() const { return is_ok(); }

    E& error() & { assert(is_err()); return std::get<1>(v_); }
    const E& error() const& { assert(is_err()); return std::get<1>(v_); }
    E&& error() && { assert(is_err()); return std::get<1>(std::move(v_)); }

    bool operator==(const Result& o) const = default;

private:
    std::variant<std::monostate, E> v_;
};

}  // namespace vorlandmere

// Propagates an error from an expression returning Result, like a `?`.
#define VL_TRY_VOID(expr)                                               \
    do {                                                                \
        auto vl_try_r_ = (expr);                                        \
        if (vl_try_r_.is_err()) return ::vorlandmere::err(std::move(vl_try_r_).error()); \
    } while (0)

#define VL_CONCAT_INNER_(a, b) a##b
#define VL_CONCAT_(a, b) VL_CONCAT_INNER_(a, b)
// Expands to several statements, because decl must stay visible afterwards. It therefore needs a
// braced block, and two uses on one source line would declare the same temporary twice.
#define VL_TRY_ASSIGN_IMPL_(tmp, decl, expr)                              \
    auto tmp = (expr);                                                    \
    if (tmp.is_err()) return ::vorlandmere::err(std::move(tmp).error());  \
    decl = std::move(tmp).value()
// VL_TRY(auto x, f());  declares x from the value or returns the error.
#define VL_TRY(decl, expr) VL_TRY_ASSIGN_IMPL_(VL_CONCAT_(vl_try_tmp_, __LINE__), decl, expr)
