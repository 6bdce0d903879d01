// The local time's offset from UTC, taken once.
#include "vorlandmere/gui/desfase.hpp"

#include <ctime>
#include <mutex>

namespace vorlandmere::gui {

namespace {

std::once_flag g_once;
int32_t g_desfase = 0;

std::optional<long> read_gmtoff() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (!localtime_r(&now, &tm)) return std::nullopt;
    return tm.tm_gmtoff;
}

}  // namespace

int32_t acotar_desfase(std::optional<long> gmtoff) {
    // A missing offset or one outside the limits counts as 0, which is UTC; the limits themselves
    // pass.
    if (!gmtoff || *gmtoff < -kMaxDesfase || *gmtoff > kMaxDesfase) return 0;
    return static_cast<int32_t>(*gmtoff);
}

int32_t fijar_desfase_local() {
    // Threads arriving during the first call wait until the value is stored, so reading it needs
    // no lock. Later zone changes go unnoticed.
    std::call_once(g_once, [] { g_desfase = acotar_desfase(read_gmtoff()); });
    return g_desfase;
}

int32_t desfase_local() { return fijar_desfase_local(); }

}  // namespace vorlandmere::gui
