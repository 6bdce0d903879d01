// Pull readers over compressed bytes held in memory: each read(buf) yields
// the next decompressed bytes, 0 at the end, or an IoError of kind Other with
// a fixed text. Output is produced only as it is asked for, so the caller's
// size cap bounds memory whatever the input claims.
#pragma once

#include <cstdint>
#include <memory>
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

namespace vorlandmere::core {

// gzip members one after the other as one stream (zero padding after the
// last member is allowed). Each member's CRC-32 and length are checked.
class GzipReader {
public:
    explicit GzipReader(std::string_view data);
    ~GzipReader();
    GzipReader(GzipReader&&) noexcept;
    Result<std::size_t, IoError> read(std::span<char> buf);
    // Bytes returned so far that belong to members whose trailer checked
    // out: after a failed read, what of the output is known good.
    uint64_t verified_output() const { return verified_; }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
    std::unique_ptr<z_stream> zs_;
    bool in_member_ = false;
    bool done_ = false;
    unsigned members_ = 0;
    uint32_t crc_ = 0;
    uint32_t isize_ = 0;
    uint64_t returned_ = 0;
    uint64_t verified_ = 0;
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
};

// Every zstd frame of the input in turn, to the end of the input.
class ZstdReader {
public:
    // Windows above 2^window_log_max bytes are refused by the decoder.
    ZstdReader(std::string_view data, int window_log_max);
    ~ZstdReader();
    ZstdReader(ZstdReader&&) noexcept;
    Result<std::size_t, IoError> read(std::span<char> buf);

private:
    std::string_view data_;
    std::size_t pos_ = 0;
    ZSTD_DCtx* dctx_ = nullptr;
    std::size_t last_ = 1;  // what the decoder returned last; 0 = frame complete
    bool done_ = false;
};

// Checks the first zstd frame header; the decoder's message on failure.
Result<void, std::string> check_zstd_frame_header(std::string_view data);
// The largest window a zstd frame may use for an output cap of `cap` bytes.
int zstd_window_log_for(uint64_t cap);

// Decodes concatenated xz streams into the sink. On failure: the decoder's
// message, or the sink's refusal (which the caller tells apart by the
// sink's flags).
Result<void, std::string> decode_xz(std::string_view data, BoundedSink& sink, uint64_t memlimit);
uint64_t xz_memlimit_for(uint64_t cap);

// A zip entry's compressed bytes through its method (0 stored, 8 deflate,
// 9 deflate64), with its CRC-32 checked when the data ends.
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
};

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

}  // namespace vorlandmere::core
