// The strict decimal reader: what each set of rules lets through.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorlandmere/base/decimal.hpp"

namespace vorlandmere {
namespace {

// The compiler evaluates this, so parse_decimal has to stay usable in constant expressions: a
// change that makes it work only at run time stops this file from compiling.
static_assert(parse_decimal<int>("42") == 42);

TEST(Decimal, UnsignedDigitsOnly) {
    // The texts are std::string because the last row holds a NUL byte: passed as a plain C string
    // it would end after the "1" and be accepted. The two rows above UINT64_MAX overflow at
    // different steps: 1844674407370955161 * 10 still fits and adding 6 does not, while
    // 9999999999999999999 * 10 is already too large.
    const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1_000", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
        {std::string("1\0", 2), std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_decimal<uint64_t>(text), want) << text;
}

TEST(Decimal, SignsOnlyWhereAllowed) {
    // No maximum is given here, so the limits that the rows meet are those of int32_t itself.
    const DecimalRules<int32_t> both{.plus = true, .minus = true};
    const std::vector<std::pair<std::string, std::optional<int32_t>>> cases = {
        {"+7", 7},
        {"-0", 0},
        {"-2147483648", INT32_MIN},
        {"2147483647", INT32_MAX},
        {"+2147483647", INT32_MAX},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"-+1", std::nullopt},
        {"--1", std::nullopt},
        {"- 1", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_decimal<int32_t>(text, both), want) << text;

    EXPECT_EQ(parse_decimal<int32_t>("-5"), std::nullopt) << "no minus unless allowed";
    EXPECT_EQ(parse_decimal<int32_t>("-5", {.minus = true}), -5);
    EXPECT_EQ(parse_decimal<int32_t>("+5", {.minus = true}), std::nullopt) << "minus allowed, plus not";
    EXPECT_EQ(parse_decimal<uint32_t>("-5", {.minus = true}), std::nullopt) << "an unsigned type takes no minus";
    // The magnitude 9223372036854775808 is one more than INT64_MAX, so it is valid behind a minus
    // and refused without one. Building the positive value in int64_t first and negating it later
    // would overflow.
    EXPECT_EQ(parse_decimal<int64_t>("-9223372036854775808", {.minus = true}), INT64_MIN);
    EXPECT_EQ(parse_decimal<int64_t>("9223372036854775808", {.minus = true}), std::nullopt);
}

TEST(Decimal, CallersMaximumAndSmallTypes) {
    EXPECT_EQ(parse_decimal<uint64_t>("255", {.max = 255}), 255u);
    EXPECT_EQ(parse_decimal<uint64_t>("256", {.max = 255}), std::nullopt);
    EXPECT_EQ(parse_decimal<uint64_t>("0000000000000000000000255", {.max = 255}), 255u) << "leading zeros do not overflow";
    // With unsigned arithmetic 5 - 9 wraps to a huge number, so a range check that subtracts the
    // digit from the maximum must compare the two first.
    EXPECT_EQ(parse_decimal<uint64_t>("9", {.max = 5}), std::nullopt) << "a single digit above the maximum";
    EXPECT_EQ(parse_decimal<uint64_t>("65535", {.max = 65535, .plus = true}), 65535u);
    EXPECT_EQ(parse_decimal<uint64_t>("+65536", {.max = 65535, .plus = true}), std::nullopt);
    EXPECT_EQ(parse_decimal<uint8_t>("255"), uint8_t{255});
    // Arithmetic on uint8_t is done in int, where 25 * 10 + 6 = 256 does not overflow; narrowed
    // without a range check it would come out as 0.
    EXPECT_EQ(parse_decimal<uint8_t>("256"), std::nullopt);
    EXPECT_EQ(parse_decimal<int8_t>("-128", {.minus = true}), int8_t{-128});
    EXPECT_EQ(parse_decimal<int8_t>("-129", {.minus = true}), std::nullopt);
    EXPECT_EQ(parse_decimal<int8_t>("128"), std::nullopt);
}

}  // namespace
}  // namespace vorlandmere
