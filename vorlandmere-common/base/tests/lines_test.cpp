/*
 * Checks how Lines cuts a text into borrowed views, including the empty pieces and the byte offset
 * of each line.
 */
#include "vorlandmere/base/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlandmere {
namespace {

std::vector<std::string> collect(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view l : Lines(text)) out.emplace_back(l);
    return out;
}

TEST(Lines, SplitsAtLfDropsOneCrAndKeepsTheLastPiece) {
    using V = std::vector<std::string>;
    EXPECT_EQ(collect(""), V{""});
    EXPECT_EQ(collect("a"), V{"a"});
    EXPECT_EQ(collect("a\n"), (V{"a", ""}));
    // Just the CR next to the LF goes, so "b\r\r\n" keeps one; the last piece loses its CR even
    // without an LF.
    EXPECT_EQ(collect("a\r\nb\r\r\nc\r"), (V{"a", "b\r", "c"}));
    EXPECT_EQ(collect("\n\n"), (V{"", "", ""}));
    std::string text = "x\ny";
    auto it = Lines(text).begin();
    ++it;
    EXPECT_EQ(it.offset(), 2u);
    EXPECT_EQ((*it).data(), text.data() + 2);  // borrowed
}

}  // namespace
}  // namespace vorlandmere
