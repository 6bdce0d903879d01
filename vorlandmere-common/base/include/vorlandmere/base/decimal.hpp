// The one strict reader of decimal integers: ASCII digits only, no spaces,
// no sign unless the caller allows one, and a value above the caller's
// maximum (or beyond the type) refused rather than wrapped. Leading zeros
// are digits like any other.
#pragma once

#include <concepts>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace vorlandmere {

template <std::integral T>
struct DecimalRules {
    T max = std::numeric_limits<T>::max();
    bool plus = false;   // a single leading '+'
    bool minus = false;  // a single leading '-' (signed types only)
};

// `s` as a T: at least one digit after the optional sign, nothing else.
template <std::integral T>
constexpr std::optional<T> parse_decimal(std::string_view s, DecimalRules<std::type_identity_t<T>> rules = {}) {
    static_assert(!std::is_same_v<T, bool>);
    bool negative = false;
    if (!s.empty() && ((rules.plus && s[0] == '+') || (rules.minus && std::is_signed_v<T> && s[0] == '-'))) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate towards the sign so that the most negative value fits.
    constexpr T min = std::numeric_limits<T>::min();
    T v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const T d = static_cast<T>(c - '0');
        if (negative) {
            if (v < (min + d) / 10) return std::nullopt;
            v = static_cast<T>(v * 10 - d);
        } else {
            if (d > rules.max || v > (rules.max - d) / 10) return std::nullopt;
            v = static_cast<T>(v * 10 + d);
        }
    }
    if (v > rules.max) return std::nullopt;
    return v;
}

}  // namespace vorlandmere
