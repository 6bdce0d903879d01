// Reading under a time budget. Every reader here tests the scan's deadline
// before each read, so a scan that runs out of time stops at its next read
// instead of finishing a large file or a large decompression.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorlandmere/base/result.hpp"

namespace vorlandmere::core {

// A CLOCK_MONOTONIC instant.
struct Instant {
    int64_t secs = 0;
    uint32_t nanos = 0;  // below 1,000,000,000
    auto operator<=>(const Instant&) const = default;
};

Instant monotonic_now();
// `at` plus a duration, saturating at the largest instant.
Instant instant_after(Instant at, int64_t secs, uint32_t nanos);
// Strictly later than the deadline; equal instants are not late.
bool deadline_passed(Instant deadline, Instant now);
inline bool deadline_passed(Instant deadline) { return deadline_passed(deadline, monotonic_now()); }

enum class IoErrorKind : uint8_t {
    TimedOut,     // the deadline passed
    Interrupted,  // EINTR: read again
    Other,        // decoder, archive or sink failures
    Os,           // another operating-system error (os_code)
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    int os_code = 0;
    std::string text;
    bool operator==(const IoError&) const = default;
};

IoError os_io_error(int code);
IoError other_io_error(std::string text);
// Kind TimedOut, text of `engine.time_exhausted` in the process language.
IoError time_exhausted_error();

// Reads a file through a borrowed descriptor with positioned reads from
// offset 0, never moving the descriptor's own offset; at most 1 MiB a call.
class DeadlineFileReader {
public:
    static constexpr std::size_t kMaxRead = 1 << 20;
    DeadlineFileReader(int fd, std::optional<Instant> deadline) : fd_(fd), deadline_(deadline) {}
    Result<std::size_t, IoError> read(std::span<char> buf);
    uint64_t position() const { return position_; }

private:
    int fd_;
    std::optional<Instant> deadline_;
    uint64_t position_ = 0;
};

// Wraps any reader with read(std::span<char>) -> Result<size_t, IoError>
// and refuses to call it once the deadline has passed.
template <class R>
class DeadlineReader {
public:
    DeadlineReader(R inner, Instant deadline) : inner_(std::move(inner)), deadline_(deadline) {}
    Result<std::size_t, IoError> read(std::span<char> buf) {
        if (deadline_passed(deadline_)) return err(time_exhausted_error());
        return inner_.read(buf);
    }
    R& inner() { return inner_; }

private:
    R inner_;
    Instant deadline_;
};

// Output of a decoder that pushes its bytes: refuses writes after the
// deadline or beyond the cap, and records which of the two stopped it.
// Bytes past `hold` are counted but not kept (held_all() turns false), so a
// stream that overruns its cap never costs more memory than `hold`.
class BoundedSink {
public:
    BoundedSink(Instant deadline, uint64_t cap, uint64_t hold = UINT64_MAX)
        : deadline_(deadline), cap_(cap), hold_(hold) {}
    // Keeps room for `n` bytes, for a stream whose size is known.
    void reserve(uint64_t n) { buffer_.reserve(std::size_t(std::min(n, hold_))); }
    Result<std::size_t, IoError> write(std::string_view bytes);
    bool over_cap() const { return over_cap_; }
    bool timed_out() const { return timed_out_; }
    // Every byte written so far, kept or not.
    uint64_t size() const { return size_; }
    bool held_all() const { return size_ == buffer_.size(); }
    const std::string& buffer() const { return buffer_; }
    std::string take() { return std::move(buffer_); }

private:
    std::string buffer_;
    Instant deadline_;
    uint64_t cap_;
    uint64_t hold_;
    uint64_t size_ = 0;
    bool over_cap_ = false;
    bool timed_out_ = false;
};

// The read-to-end loop over one of these readers: reads into `out` until
// end of input or until `limit` bytes are held, retrying interrupted reads;
// any other error ends it and is returned, `out` keeping what came before.
// Capacity the caller reserved (a chunk or more) is filled before the
// string grows, so an exact reservation is never outgrown by a read's slack.
template <class R>
Result<void, IoError> read_to_end_into(R& reader, uint64_t limit, std::string& out) {
    constexpr std::size_t kChunk = 64 * 1024;
    const std::size_t reserved = out.capacity() >= kChunk ? out.capacity() : 0;
    while (out.size() < limit) {
        std::size_t want = std::size_t(std::min<uint64_t>(kChunk, limit - out.size()));
        if (out.size() < reserved) want = std::min(want, reserved - out.size());
        std::size_t old = out.size();
        out.resize(old + want);
        auto r = reader.read(std::span<char>(out.data() + old, want));
        if (r.is_err()) {
            out.resize(old);
            if (r.error().kind == IoErrorKind::Interrupted) continue;
            return err(std::move(r).error());
        }
        out.resize(old + *r);
        if (*r == 0) break;
    }
    return {};
}

// The same loop, for callers that drop the bytes read before an error.
template <class R>
Result<std::string, IoError> read_to_end(R& reader, uint64_t limit) {
    std::string out;
    VL_TRY_VOID(read_to_end_into(reader, limit, out));
    return out;
}

}  // namespace vorlandmere::core
