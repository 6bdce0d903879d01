#include "tar_archive.hpp"

#include <algorithm>

#include "decoder_texts.hpp"
#include "vorlandmere/base/decimal.hpp"

namespace vorlandmere::core {
namespace {

constexpr uint64_t kBlock = 512;

std::string_view field(std::string_view hdr, std::size_t off, std::size_t len) {
    std::string_view f = hdr.substr(off, len);
    auto z = f.find('\0');
    return z == std::string_view::npos ? f : f.substr(0, z);
}

// Octal (with leading blanks or NULs, ended by a blank or NUL) or, when the
// first byte has its high bit set, GNU base-256.
std::optional<uint64_t> parse_number(std::string_view f) {
    if (!f.empty() && (uint8_t(f[0]) & 0x80)) {
        if (uint8_t(f[0]) == 0xff) return std::nullopt;  // negative
        uint64_t v = uint8_t(f[0]) & 0x7f;
        for (std::size_t i = 1; i < f.size(); ++i) {
            if (v >> 56) return std::nullopt;
            v = (v << 8) | uint8_t(f[i]);
        }
        return v;
    }
    std::size_t i = 0;
    while (i < f.size() && (f[i] == ' ' || f[i] == '\0')) ++i;
    uint64_t v = 0;
    for (; i < f.size() && f[i] != ' ' && f[i] != '\0'; ++i) {
        if (f[i] < '0' || f[i] > '7' || (v >> 61)) return std::nullopt;
        v = v * 8 + uint64_t(f[i] - '0');
    }
    for (; i < f.size(); ++i)
        if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
    return v;
}

bool checksum_ok(std::string_view hdr) {
    auto stored = parse_number(hdr.substr(148, 8));
    if (!stored) return false;
    uint64_t usum = 0;
    int64_t ssum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        char c = (i >= 148 && i < 156) ? ' ' : hdr[i];
        usum += uint8_t(c);
        ssum += int8_t(c);
    }
    return *stored == usum || int64_t(*stored) == ssum;
}

struct Pax {
    std::optional<std::string> path;
    std::optional<uint64_t> size;
};

// Records "<length> <key>=<value>\n", the length counting the whole record.
bool parse_pax(std::string_view d, Pax& pax) {
    while (!d.empty()) {
        auto sp = d.find(' ');
        if (sp == std::string_view::npos || sp == 0 || sp > 20) return false;
        const auto parsed_len = parse_decimal<uint64_t>(d.substr(0, sp));
        if (!parsed_len) return false;
        const uint64_t len = *parsed_len;
        if (len <= sp + 1 || len > d.size() || d[len - 1] != '\n') return false;
        std::string_view rec = d.substr(sp + 1, len - sp - 2);
        auto eq = rec.find('=');
        if (eq == std::string_view::npos) return false;
        std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
        if (key == "path") {
            pax.path = std::string(value);
        } else if (key == "size") {
            // At most 19 digits, whatever their value.
            const auto v = value.size() > 19 ? std::nullopt : parse_decimal<uint64_t>(value);
            if (!v) return false;
            pax.size = *v;
        }
        d.remove_prefix(len);
    }
    return true;
}

}  // namespace

Result<std::optional<TarEntry>, std::string> TarArchive::next() {
    std::optional<std::string> long_name;
    Pax pax;
    const uint64_t size = data_.size();
    for (;;) {
        if (pos_ >= size || size - pos_ < kBlock) return std::optional<TarEntry>{};
        std::string_view hdr = data_.substr(pos_, kBlock);
        if (std::all_of(hdr.begin(), hdr.end(), [](char c) { return c == 0; })) return std::optional<TarEntry>{};
        if (!checksum_ok(hdr)) return err(std::string(decoder_text::kTarChecksum));
        auto recorded = parse_number(hdr.substr(124, 12));
        if (!recorded) return err(std::string(decoder_text::kTarSizeField));
        char type = hdr[156];
        uint64_t entry_size = (pax.size && type != 'x' && type != 'L' && type != 'K') ? *pax.size : *recorded;

        uint64_t data_off = pos_ + kBlock;
        uint64_t avail = size - data_off;
        bool truncated = entry_size > avail;
        std::string_view payload = data_.substr(data_off, std::min(entry_size, avail));
        uint64_t padded = entry_size > avail ? avail : (entry_size + kBlock - 1) / kBlock * kBlock;
        uint64_t next_pos = std::min(size, data_off + padded);

        if (type == 'L' || type == 'K' || type == 'x') {
            if (truncated) return err(std::string(decoder_text::kTarUnexpectedEnd));
            if (type == 'L') {
                auto z = payload.find('\0');
                long_name = std::string(z == std::string_view::npos ? payload : payload.substr(0, z));
            } else if (type == 'x') {
                if (!parse_pax(payload, pax)) return err(std::string(decoder_text::kTarPax));
            }
            pos_ = next_pos;
            continue;
        }

        TarEntry e;
        if (pax.path) {
            e.path = *pax.path;
        } else if (long_name) {
            e.path = *long_name;
        } else {
            std::string_view name = field(hdr, 0, 100);
            std::string_view prefix = field(hdr, 345, 155);
            bool ustar = hdr.substr(257, 6) == std::string_view("ustar\0", 6);
            if (ustar && !prefix.empty())
                e.path = std::string(prefix) + "/" + std::string(name);
            else
                e.path = std::string(name);
        }
        e.type = type;
        e.size = entry_size;
        e.data = payload;
        e.truncated = truncated;
        pos_ = next_pos;
        return std::optional<TarEntry>(std::move(e));
    }
}

}  // namespace vorlandmere::core
