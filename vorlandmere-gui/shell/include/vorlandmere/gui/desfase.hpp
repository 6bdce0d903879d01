// The local time's offset from UTC, taken once at start-up before any other
// thread exists, and read afterwards where a moment cannot be converted to
// local time on its own.
#pragma once

#include <cstdint>
#include <optional>

namespace vorlandmere::gui {

// Offsets beyond ±25:59:59 are not believed.
inline constexpr int32_t kMaxDesfase = 93'599;

// The offset to keep for a reading of the C library's local-time
// conversion: none (the conversion failed) or one out of range gives 0.
int32_t acotar_desfase(std::optional<long> gmtoff);

// Takes the offset now and keeps it, unless one is kept already; returns the
// value kept.
int32_t fijar_desfase_local();

// The offset kept; takes it first when nobody has.
int32_t desfase_local();

}  // namespace vorlandmere::gui
