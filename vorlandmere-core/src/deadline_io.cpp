// Deadline tests and the time-budgeted readers.
#include "vorlandmere/core/deadline_io.hpp"

#include <cerrno>
#include <ctime>
#include <limits>
#include <unistd.h>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::core {

// The monotonic clock does not jump when the wall clock is set, so deadlines keep their length.
Instant monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Instant{int64_t(ts.tv_sec), uint32_t(ts.tv_nsec)};
}

// Negative seconds count as zero, and a sum too large becomes the latest Instant instead of
// wrapping. For example, 5 s 900,000,000 ns plus 2 s 300,000,000 ns carries one second and gives 8
// s 200,000,000 ns.
Instant instant_after(Instant at, int64_t secs, uint32_t nanos) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    uint64_t ns = uint64_t(at.nanos) + nanos;
    int64_t carry = int64_t(ns / 1'000'000'000);
    ns %= 1'000'000'000;
    if (secs < 0) secs = 0;
    if (at.secs > kMax - secs || at.secs + secs > kMax - carry) return Instant{kMax, 999'999'999};
    return Instant{at.secs + secs + carry, uint32_t(ns)};
}

bool deadline_passed(Instant deadline, Instant now) {
    if (now.secs != deadline.secs) return now.secs > deadline.secs;
    // An instant equal to the deadline has not passed it.
    return now.nanos > deadline.nanos;
}

IoError os_io_error(int code) {
    return IoError{code == EINTR ? IoErrorKind::Interrupted : IoErrorKind::Os, code, os_error_text(code)};
}

IoError other_io_error(std::string text) { return IoError{IoErrorKind::Other, 0, std::move(text)}; }

IoError time_exhausted_error() { return IoError{IoErrorKind::TimedOut, 0, i18n::t("engine.time_exhausted")}; }

Result<std::size_t, IoError> DeadlineFileReader::read(std::span<char> buf) {
    if (deadline_ && deadline_passed(*deadline_)) return err(time_exhausted_error());
    std::size_t n = std::min(buf.size(), kMaxRead);
    // Reads at its own position and leaves the descriptor's offset alone. A failed read does not
    // advance, so an interrupted one can be repeated.
    ssize_t got = pread64(fd_, buf.data(), n, off64_t(position_));
    if (got < 0) return err(os_io_error(errno));
    position_ += uint64_t(got);
    return std::size_t(got);
}

Result<std::size_t, IoError> BoundedSink::write(std::string_view bytes) {
    if (deadline_passed(deadline_)) {
        // The error returned has the kind Other, so this flag is what lets read_xz_stream
        // recognise a timeout.
        timed_out_ = true;
        return err(other_io_error(i18n::t("engine.time_exhausted")));
    }
    // A write that would cross the cap is refused whole and not counted; landing exactly on the
    // cap is allowed.
    if (size_ + bytes.size() > cap_) {
        over_cap_ = true;
        return err(other_io_error(i18n::t("engine.container.extraction_limit")));
    }
    if (held_all() && size_ + bytes.size() <= hold_) buffer_.append(bytes);
    else if (held_all()) std::string().swap(buffer_);  // the stream is only counted from here on
    size_ += bytes.size();
    return bytes.size();
}

}  // namespace vorlandmere::core
