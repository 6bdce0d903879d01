// Test-only packer: builds UPX-style packed ELF and PE files with libucl's
// compressors and liblzma, so the unpackers can be checked without the upx
// program (which Debian does not ship). Never linked into a program.
#pragma once

#include <lzma.h>
#include <ucl/ucl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "upx.hpp"

namespace vorlandmere::core::upx::fixtures {

struct MethodInfo {
    std::uint8_t method;
    Algo algo;
    int width;
    bool lzma;
};

inline const std::vector<MethodInfo>& all_methods() {
    static const std::vector<MethodInfo> m = {
        {2, Algo::Nrv2b, 32, false}, {3, Algo::Nrv2b, 8, false},  {4, Algo::Nrv2b, 16, false},
        {5, Algo::Nrv2d, 32, false}, {6, Algo::Nrv2d, 8, false},  {7, Algo::Nrv2d, 16, false},
        {8, Algo::Nrv2e, 32, false}, {9, Algo::Nrv2e, 8, false},  {10, Algo::Nrv2e, 16, false},
        {14, Algo::Nrv2b, 0, true},
    };
    return m;
}

inline const MethodInfo& method_info(std::uint8_t method) {
    for (const auto& m : all_methods()) {
        if (m.method == method) return m;
    }
    throw std::invalid_argument("method");
}

inline void ucl_ready() {
    static const bool done = [] {
        if (ucl_init() != UCL_E_OK) throw std::runtime_error("ucl_init");
        return true;
    }();
    (void)done;
}

inline Bytes ucl_compress(Algo algo, int width, const Bytes& in, int level = 10) {
    ucl_ready();
    ucl_compress_config_t conf;
    std::memset(&conf, 0xff, sizeof conf);
    conf.bb_endian = 0;
    conf.bb_size = width;
    Bytes out(in.size() + in.size() / 8 + 256);
    ucl_uint out_len = static_cast<ucl_uint>(out.size());
    const ucl_bytep src = const_cast<ucl_bytep>(in.data());
    int r = UCL_E_ERROR;
    switch (algo) {
        case Algo::Nrv2b:
            r = ucl_nrv2b_99_compress(src, static_cast<ucl_uint>(in.size()), out.data(), &out_len, nullptr, level, &conf, nullptr);
            break;
        case Algo::Nrv2d:
            r = ucl_nrv2d_99_compress(src, static_cast<ucl_uint>(in.size()), out.data(), &out_len, nullptr, level, &conf, nullptr);
            break;
        case Algo::Nrv2e:
            r = ucl_nrv2e_99_compress(src, static_cast<ucl_uint>(in.size()), out.data(), &out_len, nullptr, level, &conf, nullptr);
            break;
    }
    if (r != UCL_E_OK) throw std::runtime_error("ucl compress failed");
    out.resize(out_len);
    return out;
}

// libucl's own (bounds-checked) decoder, as the reference.
inline std::optional<Bytes> ucl_decompress(Algo algo, int width, const Bytes& in, std::size_t expected) {
    ucl_ready();
    Bytes out(expected + 1);
    ucl_uint out_len = static_cast<ucl_uint>(out.size());
    const ucl_bytep src = const_cast<ucl_bytep>(in.data());
    const auto n = static_cast<ucl_uint>(in.size());
    int r = UCL_E_ERROR;
#define VL_UCL_D(a, w) ucl_##a##_decompress_safe_##w(src, n, out.data(), &out_len, nullptr)
    if (algo == Algo::Nrv2b) r = width == 8 ? VL_UCL_D(nrv2b, 8) : width == 16 ? VL_UCL_D(nrv2b, le16) : VL_UCL_D(nrv2b, le32);
    if (algo == Algo::Nrv2d) r = width == 8 ? VL_UCL_D(nrv2d, 8) : width == 16 ? VL_UCL_D(nrv2d, le16) : VL_UCL_D(nrv2d, le32);
    if (algo == Algo::Nrv2e) r = width == 8 ? VL_UCL_D(nrv2e, 8) : width == 16 ? VL_UCL_D(nrv2e, le16) : VL_UCL_D(nrv2e, le32);
#undef VL_UCL_D
    if (r != UCL_E_OK) return std::nullopt;
    out.resize(out_len);
    return out;
}

// An LZMA block as the packer stores it: the 2-byte lc/lp/pb header, then a
// raw LZMA1 stream.
inline Bytes lzma_packed(const Bytes& in, std::uint32_t lc = 3, std::uint32_t lp = 0, std::uint32_t pb = 2) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, 6)) throw std::runtime_error("preset");
    opt.lc = lc;
    opt.lp = lp;
    opt.pb = pb;
    opt.dict_size = std::max<std::uint32_t>(4096, static_cast<std::uint32_t>(in.size()));
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out(in.size() + in.size() / 2 + 1024);
    std::size_t pos = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, in.data(), in.size(), out.data(), &pos, out.size()) != LZMA_OK) {
        throw std::runtime_error("lzma encode");
    }
    out.resize(pos);
    Bytes block = {static_cast<std::uint8_t>(((lc + lp) << 3) | pb), static_cast<std::uint8_t>((lp << 4) | lc)};
    block.insert(block.end(), out.begin(), out.end());
    return block;
}

inline Bytes compress(std::uint8_t method, const Bytes& in) {
    const MethodInfo& m = method_info(method);
    return m.lzma ? lzma_packed(in) : ucl_compress(m.algo, m.width, in);
}

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// Compressible data with matches at every distance and of every length:
// pieces copied from random earlier places, mixed with fresh bytes.
inline Bytes repetitive_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    b.reserve(n);
    while (b.size() < n) {
        const unsigned kind = rng() % 4;
        if (kind == 0 || b.size() < 16) {
            for (unsigned i = 0, k = 1 + rng() % 40; i < k; ++i) b.push_back(static_cast<std::uint8_t>('a' + rng() % 26));
        } else {
            const std::size_t dist = 1 + rng() % std::min<std::size_t>(b.size(), kind == 1 ? 64 : kind == 2 ? 4096 : 200000);
            const std::size_t len = 2 + rng() % (kind == 3 ? 3000 : 30);
            for (std::size_t i = 0; i < len; ++i) b.push_back(b[b.size() - dist]);
        }
    }
    b.resize(n);
    return b;
}

// A small ELF program image that carries `marker` among its bytes.
inline Bytes payload_elf(std::string_view marker, std::size_t size = 100'000) {
    Bytes p = repetitive_bytes(size, 7);
    const std::uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    std::memcpy(p.data(), ident, sizeof ident);
    std::memcpy(p.data() + size / 2, marker.data(), marker.size());
    return p;
}

inline void put32(Bytes& b, std::size_t at, std::uint32_t v, bool big = false) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(big ? v >> (8 * (3 - i)) : v >> (8 * i));
}
inline void append32(Bytes& b, std::uint32_t v, bool big = false) {
    b.resize(b.size() + 4);
    put32(b, b.size() - 4, v, big);
}

struct ElfPack {
    Bytes file;
    std::size_t header = 0;                 // offset of the packer header
    std::vector<std::size_t> block_headers;  // offsets of each block header
    std::vector<std::size_t> block_ends;     // offsets just past each block's data
};

// Packs `payload` as the packer lays out an ELF file: a loader stub, the
// 24-byte packer header (magic at +4, version at +10), blocks of `block_size`
// bytes each with a 12-byte header, the end block (size 0) and a trailer that
// carries the magic again.
inline ElfPack pack_elf(const Bytes& payload, std::uint8_t method, std::size_t block_size = 32768,
                        bool big = false) {
    ElfPack r;
    Bytes& f = r.file;
    f.assign(0x100, 0);
    const std::uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2, static_cast<std::uint8_t>(big ? 2 : 1), 1, 0};
    std::memcpy(f.data(), ident, sizeof ident);
    r.header = f.size();
    append32(f, 0x12345678, big);              // checksum
    f.insert(f.end(), {'U', 'P', 'X', '!'});   // magic
    f.insert(f.end(), {0x00, 0x00, 13, 22});    // loader size, version, format
    append32(f, 0, big);                       // program id
    append32(f, static_cast<std::uint32_t>(payload.size()), big);
    append32(f, static_cast<std::uint32_t>(block_size), big);
    for (std::size_t off = 0; off < payload.size(); off += block_size) {
        const Bytes chunk(payload.begin() + off, payload.begin() + std::min(payload.size(), off + block_size));
        Bytes packed = compress(method, chunk);
        const bool stored = packed.size() >= chunk.size();
        if (stored) packed = chunk;
        r.block_headers.push_back(f.size());
        append32(f, static_cast<std::uint32_t>(chunk.size()), big);
        append32(f, static_cast<std::uint32_t>(packed.size()), big);
        f.insert(f.end(), {method, 0, 0, 0});
        f.insert(f.end(), packed.begin(), packed.end());
        r.block_ends.push_back(f.size());
    }
    append32(f, 0, big);
    f.insert(f.end(), {'U', 'P', 'X', '!'});
    append32(f, 0, big);
    f.insert(f.end(), {'U', 'P', 'X', '!', 13, 22, method, 0});
    f.resize(f.size() + 24, 0);
    return r;
}

struct PeLayout {
    std::uint16_t machine = 0x14C;
    std::uint16_t sections = 3;
    std::uint32_t s0_raw_size = 0;
    std::uint32_t s0_vsize = 0;  // 0: half the payload, in whole pages
    std::uint32_t s1_vsize = 0x10000;
    std::uint32_t s1_raw_size = 0;  // 0: the data's size
    std::uint32_t s1_raw_ptr = 0x400;
};

// A PE file whose second section holds `data` at its raw start.
inline Bytes pe_file(const Bytes& data, std::size_t payload_size, const PeLayout& l = {}) {
    Bytes f(0x400, 0);
    f[0] = 'M';
    f[1] = 'Z';
    const std::uint32_t e = 0x80;
    put32(f, 60, e);
    f[e] = 'P';
    f[e + 1] = 'E';
    f[e + 4] = static_cast<std::uint8_t>(l.machine);
    f[e + 5] = static_cast<std::uint8_t>(l.machine >> 8);
    f[e + 6] = static_cast<std::uint8_t>(l.sections);
    const std::uint16_t opt = l.machine == 0x8664 ? 0xF0 : 0xE0;
    f[e + 20] = static_cast<std::uint8_t>(opt);
    const std::size_t table = e + 24 + opt;
    const char* names[] = {"UPX0", "UPX1", ".rsrc"};
    const std::uint32_t s0v = l.s0_vsize ? l.s0_vsize
                                         : std::max<std::uint32_t>(4096, static_cast<std::uint32_t>(payload_size / 2 / 4096 * 4096));
    for (int i = 0; i < 3; ++i) {
        const std::size_t s = table + 40 * i;
        std::memcpy(f.data() + s, names[i], std::strlen(names[i]));
    }
    put32(f, table + 8, s0v);
    put32(f, table + 12, 0x1000);
    put32(f, table + 16, l.s0_raw_size);
    put32(f, table + 20, 0);
    const std::uint32_t raw_size = l.s1_raw_size ? l.s1_raw_size : static_cast<std::uint32_t>((data.size() + 511) / 512 * 512);
    put32(f, table + 40 + 8, l.s1_vsize);
    put32(f, table + 40 + 12, 0x1000 + s0v);
    put32(f, table + 40 + 16, raw_size);
    put32(f, table + 40 + 20, l.s1_raw_ptr);
    f.resize(std::max<std::size_t>(f.size(), l.s1_raw_ptr));
    f.resize(l.s1_raw_ptr);
    f.insert(f.end(), data.begin(), data.end());
    f.resize(std::max<std::size_t>(l.s1_raw_ptr + raw_size, 1024), 0);
    return f;
}

// Section data that starts with the pack header and then the packed bytes.
inline Bytes pe_section_with_header(const Bytes& payload, std::uint8_t method) {
    const Bytes packed = compress(method, payload);
    Bytes s(32, 0);
    std::memcpy(s.data(), "UPX!", 4);
    s[4] = 13;
    s[5] = 9;
    s[6] = method;
    put32(s, 16, static_cast<std::uint32_t>(payload.size()));
    put32(s, 20, static_cast<std::uint32_t>(packed.size()));
    s.insert(s.end(), packed.begin(), packed.end());
    return s;
}

inline bool contains(const Bytes& hay, std::string_view needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Writes NRV streams bit by bit for hand-made 8-bit-buffer cases: a control
// byte is reserved where its first bit is written, as the compressor does.
class NrvWriter8 {
public:
    void bit(int b) {
        if (left_ == 0) {
            at_ = out_.size();
            out_.push_back(0);
            left_ = 8;
        }
        --left_;
        if (b) out_[at_] |= static_cast<std::uint8_t>(1u << left_);
    }
    void byte(std::uint8_t b) { out_.push_back(b); }
    // NRV2B prefix code of v >= 2: the bits after the leading 1, each followed
    // by 0 (more) or 1 (last).
    void gamma_b(std::uint64_t v) {
        int top = 63;
        while (!((v >> top) & 1)) --top;
        for (int i = top - 1; i >= 0; --i) {
            bit((v >> i) & 1);
            bit(i == 0 ? 1 : 0);
        }
    }
    const Bytes& bytes() const { return out_; }

private:
    Bytes out_;
    std::size_t at_ = 0;
    int left_ = 0;
};

}  // namespace vorlandmere::core::upx::fixtures
