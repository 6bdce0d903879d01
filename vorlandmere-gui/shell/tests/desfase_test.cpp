// The local time's offset, taken once at start-up.
#include <gtest/gtest.h>

#include "vorlandmere/gui/desfase.hpp"

namespace vorlandmere::gui {
namespace {

TEST(DesfaseLocal, KeepsOnlyBelievableValues) {
    EXPECT_EQ(acotar_desfase(std::nullopt), 0);
    EXPECT_EQ(acotar_desfase(3600), 3600);
    // The range is symmetric and 93'599 is the last value kept on either side.
    EXPECT_EQ(acotar_desfase(-93'599), -93'599);
    EXPECT_EQ(acotar_desfase(93'599), 93'599);
    // One step further falls back to 0, as a missing offset does, instead of being clamped to
    // 93'599.
    EXPECT_EQ(acotar_desfase(93'600), 0);
    EXPECT_EQ(acotar_desfase(-93'600), 0);
}

TEST(DesfaseLocal, TakenOnce) {
    // No fixed number is expected, since the offset depends on the machine's time zone; later
    // calls are compared with this first result.
    const int32_t first = fijar_desfase_local();
    EXPECT_EQ(fijar_desfase_local(), first);
    EXPECT_EQ(desfase_local(), first);
}

}  // namespace
}  // namespace vorlandmere::gui
