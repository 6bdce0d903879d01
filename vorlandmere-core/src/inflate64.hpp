// A streaming decoder of raw Deflate and of Deflate64 (zip method 9), which
// zlib does not read. The whole compressed input is in memory; output is
// pulled in pieces so a caller can stop at any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/result.hpp"

namespace vorlandmere::core {

class Inflater {
public:
    // deflate64: 64 KiB window, length code 285 with 16 extra bits and
    // distance codes 30 and 31; otherwise plain Deflate.
    Inflater(std::string_view input, bool deflate64);

    // Fills `out` as far as it can; 0 means the last block has ended.
    // Errors are fixed texts ("corrupt deflate stream", ...).
    Result<std::size_t, std::string> read(std::span<char> out);

    // Input bytes consumed so far (whole bytes, after the final block).
    std::size_t consumed() const { return (bitpos_ + 7) / 8; }

private:
    struct Huffman {
        // Canonical code: count of codes per length, symbols in code order,
        // and a fast table indexed by the next kFastBits input bits.
        uint16_t count[16] = {};
        std::vector<uint16_t> symbol;
        std::vector<uint16_t> fast;  // (symbol << 4) | length, 0 when longer
    };
    enum class Mode { Header, Stored, Codes, Done };

    bool need(unsigned n) const { return bitpos_ + n <= input_.size() * 8; }
    uint32_t peek(unsigned n) const;
    uint32_t bits(unsigned n);
    Result<void, std::string> header();
    Result<void, std::string> dynamic_tables();
    Result<void, std::string> build(Huffman& h, const uint8_t* lengths, unsigned n);
    Result<int, std::string> decode(const Huffman& h);
    void put(char c);

    std::string_view input_;
    std::size_t bitpos_ = 0;
    bool deflate64_;
    bool last_ = false;
    Mode mode_ = Mode::Header;
    std::size_t stored_left_ = 0;
    std::size_t copy_left_ = 0;
    std::size_t copy_dist_ = 0;
    std::size_t written_ = 0;  // total output, to refuse distances before it
    std::vector<char> window_;
    std::size_t wpos_ = 0;
    Huffman lit_, dist_;
};

}  // namespace vorlandmere::core
