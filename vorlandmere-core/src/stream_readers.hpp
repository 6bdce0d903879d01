// Pull readers over compressed bytes held in memory: each read(buf) yields
// the next decompressed bytes, 0 at the end, or an IoError of kind Other with
// a fixed text. Output is produced only as it is asked for, so the caller's
// size cap bounds memory whatever the input claims.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <bzlib.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "vorlandmere/core/deadline_io.hpp"
#include "inflate64.hpp"
#include "tar_archive.hpp"

namespace vorlandmere::core {

// gzip members one after the other as one stream (zero padding after the
// last member is allowed). Each member's CRC-32 and length are checked.
class GzipReader {
public:
    explicit GzipReader(std::string_view data);
    ~GzipReader();
    GzipReader(GzipReader&&) noexcept;
    Result<std::size_t, IoError> read(std::span<char> buf);

private:
    std::string_view data_;
    std::size_t pos_ = 0;
    std::unique_ptr<z_stream> zs_;
    bool in_member_ = false;
    bool done_ = false;
    unsigned members_ = 0;
    uint32_t crc_ = 0;
    uint32_t isize_ = 0;
    std::optional<IoError> pending_;  // a fault found after the bytes it follows
};

// bzip2 streams one after the other (as the bzip2 tool reads them).
class Bzip2Reader {
public:
    explicit Bzip2Reader(std::string_view data);
    ~Bzip2Reader();
    Bzip2Reader(Bzip2Reader&&) noexcept;
    Result<std::size_t, IoError> read(std::span<char> buf);

private:
    std::string_view data_;
    std::size_t pos_ = 0;
    std::unique_ptr<bz_stream> bz_;
    bool open_ = false;
    bool done_ = false;
    std::optional<IoError> pending_;  // a fault found after the bytes it follows
};

// Every zstd frame of the input in turn, to the end of the input. A frame
// whose window (or whole content, when smaller) is above 2^window_log bytes
// gives its first 2^window_log bytes, exact, and then fails with the memory
// limit: the decoder's buffer is only ever filled that far.
class ZstdReader {
public:
    ZstdReader(std::string_view data, int window_log);
    ~ZstdReader();
    ZstdReader(ZstdReader&&) noexcept;
    Result<std::size_t, IoError> read(std::span<char> buf);

private:
    std::string_view data_;
    std::size_t pos_ = 0;
    ZSTD_DCtx* dctx_ = nullptr;
    std::size_t last_ = 1;  // what the decoder returned last; 0 = frame complete
    bool done_ = false;
    int window_log_;
    uint64_t frame_left_ = UINT64_MAX;  // what the budget still lets out of this frame
};

// Checks the first zstd frame header; the decoder's message on failure.
Result<void, std::string> check_zstd_frame_header(std::string_view data);
// The window one zstd frame decodes through, for an output cap of `cap`
// bytes: never more than the engine's window budget.
int zstd_window_log_for(uint64_t cap);

// The most memory one xz or zstd stream's window may take (128 MiB). A
// stream that declares more is decoded through a window of this size: its
// output is exact up to here, and past it whatever refers back further
// ends the stream with the memory-limit cause.
inline constexpr uint64_t kWindowBudget = uint64_t(1) << 27;

// Decodes concatenated xz streams into the sink, block by block, each
// dictionary at most `dict_max` bytes. On failure: the decoder's message,
// or the sink's refusal (which the caller tells apart by the sink's flags).
Result<void, std::string> decode_xz(std::string_view data, BoundedSink& sink, uint64_t dict_max = kWindowBudget);

// A zip entry's compressed bytes through its method (0 stored, 8 deflate,
// 9 deflate64, 12 bzip2), with its CRC-32 checked when the data ends.
class ZipEntryReader {
public:
    ZipEntryReader(std::string_view compressed, uint16_t method, uint32_t expected_crc);
    ~ZipEntryReader();
    ZipEntryReader(ZipEntryReader&&) noexcept;
    Result<std::size_t, IoError> read(std::span<char> buf);

private:
    Result<std::size_t, IoError> read_raw(std::span<char> buf);
    std::string_view in_;
    std::size_t pos_ = 0;
    uint16_t method_;
    uint32_t expected_crc_;
    uint32_t crc_ = 0;
    bool ended_ = false;
    std::unique_ptr<z_stream> zs_;
    std::unique_ptr<Inflater> inflater_;
    std::unique_ptr<Bzip2Reader> bzip2_;
};

// Whether ZipEntryReader reads the method.
bool zip_method_supported(uint16_t method);

// The bytes of a tar entry; `truncated` when the archive ended before the
// recorded size, which fails the read at the end of what is there.
class SliceReader {
public:
    SliceReader(std::string_view bytes, bool truncated) : bytes_(bytes), truncated_(truncated) {}
    Result<std::size_t, IoError> read(std::span<char> buf);

private:
    std::string_view bytes_;
    bool truncated_;
};

// A sparse tar member as the extractor writes it: its stored segments at
// their offsets, zeros in the holes, `real_size` bytes in all. A segment
// the archive ends inside fails the read there.
class SparseReader {
public:
    SparseReader(std::string_view stored, const std::vector<SparseSegment>& map, uint64_t real_size)
        : stored_(stored), map_(&map), real_size_(real_size) {}
    Result<std::size_t, IoError> read(std::span<char> buf);

private:
    std::string_view stored_;
    const std::vector<SparseSegment>* map_;
    uint64_t real_size_;
    uint64_t pos_ = 0;         // in the real file
    uint64_t stored_pos_ = 0;  // start of the current segment in `stored_`
    std::size_t segment_ = 0;
};

}  // namespace vorlandmere::core
