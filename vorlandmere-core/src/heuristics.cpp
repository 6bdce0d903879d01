/*
 * Inspects a raw buffer and returns findings about ELF binaries and script text. run_heuristics
 * chooses the path by content: the ELF magic leads to elf_checks, which mixes direct probes of the
 * header and bytes with the tables parsed by read_elf. Text leads to script_checks, which makes
 * one pass over the text with scan_text and walks the lines if that pass gives reason to. Other
 * content yields no findings. The functions keep no state between calls; findings are appended to
 * the vector passed along.
 */
#include "vorlandmere/core/heuristics.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/base/lines.hpp"

namespace vorlandmere::core {

namespace {

using namespace std::string_view_literals;

// Reads unsigned integers of up to 8 bytes in the byte order of the file, whatever the host uses.
// The bytes 01 02 give 0x0201 when big is false and 0x0102 when it is true. get does no bounds
// check, so callers must first establish that off + width lies within the buffer.
struct Fields {
    const unsigned char* p;
    std::size_t size;
    bool big;
    uint64_t get(std::size_t off, int width) const {
        uint64_t v = 0;
        for (int i = 0; i < width; ++i) {
            unsigned shift = big ? 8u * static_cast<unsigned>(width - 1 - i) : 8u * static_cast<unsigned>(i);
            v |= uint64_t(p[off + static_cast<std::size_t>(i)]) << shift;
        }
        return v;
    }
};

// Compares by subtraction because off + len could wrap: off = 2^64 - 1 with len = 2 would sum to
// 1. The first test keeps size - off from going below zero.
bool fits(uint64_t off, uint64_t len, std::size_t size) { return off <= size && len <= size - off; }

// Derives severity and category from the name alone. A name without a branch of its own ends up as
// Medium and "packed", so a new finding with other values needs a new branch.
records::Detection elf_finding(std::string_view name) {
    if (name == "Heuristic.ELF.Packed.UPX") return records::Detection{std::string(name), records::DetectionKind::Heuristic, records::Severity::Low, "packed", {}};
    if (name == "Heuristic.ELF.Packed.TamperedUPX")
        return records::Detection{std::string(name), records::DetectionKind::Heuristic, records::Severity::High, "malware", {}};
    if (name == "Heuristic.ELF.Malformed") return records::Detection{std::string(name), records::DetectionKind::Heuristic, records::Severity::Low, "suspicious", {}};
    if (name == "Heuristic.ELF.Suspicious.RWXNoSections")
        return records::Detection{std::string(name), records::DetectionKind::Heuristic, records::Severity::Medium, "suspicious", {}};
    return records::Detection{std::string(name), records::DetectionKind::Heuristic, records::Severity::Medium, "packed", {}};  // HighEntropy
}

// The result is in bits per byte, from 0 for one repeated byte to 8 when all 256 values are
// equally frequent. An empty buffer gives 0, since every count is skipped.
double shannon_entropy(std::string_view buf) {
    std::array<uint64_t, 256> counts{};
    for (unsigned char c : buf) ++counts[c];
    double h = 0;
    const double n = static_cast<double>(buf.size());
    for (uint64_t c : counts) {
        // log2(0) is minus infinity and its product with 0 would turn the whole sum into NaN.
        if (!c) continue;
        double p = static_cast<double>(c) / n;
        h -= p * std::log2(p);
    }
    return h;
}

// The UPX probes work on raw bytes and run before read_elf, so a file whose tables do not parse
// can still get a UPX finding, with Malformed possibly added to it.
void elf_checks(std::string_view buf, std::vector<records::Detection>& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    const unsigned char cls = buf.size() > 4 ? p[4] : 0;
    const unsigned char data = buf.size() > 5 ? p[5] : 0;
    bool section_less = false;
    if ((cls == 1 || cls == 2) && (data == 1 || data == 2)) {
        // Offset of the section count in the ELF header, 48 for 32-bit files and 60 for 64-bit
        // ones. If the buffer ends before it, section_less stays false.
        std::size_t off = cls == 1 ? 48 : 60;
        if (buf.size() >= off + 2) section_less = Fields{p, buf.size(), data == 2}.get(off, 2) == 0;
    }
    std::size_t first_upx = buf.find("UPX!");
    bool any_magic = first_upx != std::string_view::npos;
    std::size_t m = std::min<std::size_t>(buf.size(), 1024);
    // The four bytes of the magic must lie wholly within the first 1024: with m = 1024 the last
    // accepted start is 1020. Testing m >= 4 first keeps m - 3 from wrapping on tiny buffers.
    bool early_magic = any_magic && m >= 4 && first_upx < m - 3;
    bool banner = buf.size() >= 32 && buf.find("This file is packed with the UPX") != std::string_view::npos;

    // The banner text is present but the magic occurs nowhere in the buffer.
    if (banner && section_less && !any_magic) {
        out.push_back(elf_finding("Heuristic.ELF.Packed.TamperedUPX"));
    } else if (section_less && early_magic) {
        std::size_t u = first_upx;
        // Tests the eight bytes from 12 to 19 past the start of the magic. If the buffer ends
        // before them, zeroed is false and the plain UPX finding is used.
        bool zeroed = u + 20 <= buf.size() &&
                      std::all_of(buf.begin() + static_cast<std::ptrdiff_t>(u + 12),
                                  buf.begin() + static_cast<std::ptrdiff_t>(u + 20), [](char c) { return c == 0; });
        out.push_back(elf_finding(zeroed ? "Heuristic.ELF.Packed.TamperedUPX" : "Heuristic.ELF.Packed.UPX"));
    }
    // Holds back the generic RWX and entropy findings below for files that already show UPX
    // traces.
    const bool upx_marked = section_less && (banner || early_magic);

    auto elf = read_elf(buf);
    if (!elf) {
        bool relocatable = false;
        // A type field of 1 marks a relocatable object file. Those are not reported as malformed
        // when their tables fail to parse.
        if (buf.size() >= 18) relocatable = Fields{p, buf.size(), data == 2}.get(16, 2) == 1;
        if (!relocatable) out.push_back(elf_finding("Heuristic.ELF.Malformed"));
        return;
    }
    // Machine 62 is x86-64 and 3 is 32-bit x86. For other machines neither of the two generic
    // findings is made.
    bool native = elf->e_machine == 62 || elf->e_machine == 3;
    if (native) {
        for (const auto& ph : elf->program_headers) {
            // Segment type 4 is PT_NOTE. A note begins with three 4-byte words, so its name starts
            // at byte 12, and the minimum size of 16 covers the four bytes compared. The fits test
            // also keeps substr from throwing on an offset past the end. Just the first note of a
            // segment is looked at.
            if (ph.type != 4 || ph.file_size < 16 || !fits(ph.offset, ph.file_size, buf.size())) continue;
            // The explicit length keeps the trailing NUL in the comparison. A match clears native,
            // which switches off both generic findings.
            if (buf.substr(static_cast<std::size_t>(ph.offset) + 12, 4) == std::string_view("Xen\0", 4)) {
                native = false;
                break;
            }
        }
    }
    // Type 1 is a loadable segment; flag 2 is write and flag 1 is execute.
    bool rwx = std::any_of(elf->program_headers.begin(), elf->program_headers.end(),
                           [](const ElfProgramHeader& ph) { return ph.type == 1 && (ph.flags & 2) && (ph.flags & 1); });
    if (rwx) {
        if (native && !upx_marked && elf->section_headers == 0)
            out.push_back(elf_finding("Heuristic.ELF.Suspicious.RWXNoSections"));
        // Leaves even when nothing was reported, so a file with a writable and executable segment
        // does not reach the entropy check.
        return;
    }
    // The entropy is computed last in the condition because it walks the whole buffer; the cheaper
    // tests rule out most of the work first.
    if (native && section_less && !upx_marked && buf.size() > 4096 && shannon_entropy(buf) > 7.2)
        out.push_back(elf_finding("Heuristic.ELF.Packed.HighEntropy"));
}

// --- scripts ---------------------------------------------------------------

// Every pattern below is lower-case ASCII and matched blind to ASCII case,
// over the text's own bytes.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Needs at <= s.size(), otherwise the subtraction wraps and the length test passes. An empty
// pattern matches at any such position.
bool starts_at(std::string_view s, std::size_t at, std::string_view pat) {
    if (s.size() - at < pat.size()) return false;
    for (std::size_t i = 0; i < pat.size(); ++i)
        if (ascii_lower(s[at + i]) != pat[i]) return false;
    return true;
}

bool contains(std::string_view s, std::string_view pat) {
    if (pat.empty()) return true;
    if (pat.size() > s.size()) return false;
    // Candidates by their first byte in either case, found by the library's
    // byte search, before the full test.
    constexpr auto npos = std::string_view::npos;
    const char lo = pat[0];
    const char up = lo >= 'a' && lo <= 'z' ? static_cast<char>(lo - 32) : lo;
    // Last position where the pattern still fits; the size test above keeps this from wrapping.
    const std::size_t last = s.size() - pat.size();
    std::size_t next_lo = s.find(lo);
    std::size_t next_up = up != lo ? s.find(up) : npos;
    for (;;) {
        // The two searches are merged in ascending order, and npos, being the largest value, drops
        // out of the minimum. For "ab" in "xAaB" the candidates are 1 from the upper-case search,
        // which fails on "Aa", and then 2, which matches "aB".
        std::size_t at = std::min(next_lo, next_up);
        if (at == npos || at > last) return false;
        if (starts_at(s, at, pat)) return true;
        if (at == next_lo) next_lo = s.find(lo, at + 1);
        if (at == next_up) next_up = s.find(up, at + 1);
    }
}

// Tests the text after each '|' for a shell name, with an optional "sudo " in front.
bool shell_pipe(std::string_view line) {
    for (std::size_t bar = line.find('|'); bar != std::string_view::npos; bar = line.find('|', bar + 1)) {
        std::string_view rest = utf8::trim_start(line.substr(bar + 1));
        if (starts_at(rest, 0, "sudo ")) rest = utf8::trim_start(rest.substr(5));
        for (std::string_view shell : {"sh"sv, "bash"sv, "/bin/sh"sv, "/bin/bash"sv}) {
            if (!starts_at(rest, 0, shell)) continue;
            std::string_view after = rest.substr(shell.size());
            if (after.empty()) return true;
            // The name must end there: "| bash -x" counts, while "| shuf" and "| sh-x" do not.
            // Decoding a whole code point lets a non-ASCII letter continue the word too.
            char32_t c = utf8::decode_at(after, 0).cp;
            if (c != U'_' && c != U'-' && !utf8::is_alphanumeric(c)) return true;
        }
    }
    return false;
}

// What one pass over the whole text finds.
struct TextMarks {
    bool two_fences = false;  // "```" twice, not overlapping
    bool link = false;        // "](http"
    bool bar = false;
    bool powershell = false;
    bool html_in_head = false;
    bool eval = false;        // a decoding eval, assert or exec call
};

// Each mark has a rare byte of its own to look for ('`', ']', '|', '<' in
// the head, '(' of the eval calls), found by the library's byte search
// rather than by branching on every byte of the text.
TextMarks scan_text(std::string_view t, std::size_t head_size) {
    struct Call {
        std::string_view name;  // lower case, before the '('
        std::array<std::string_view, 5> argument_starts;  // after the '('; empty = none
    };
    // Names and arguments must be lower case because starts_at folds just the text. Shorter
    // argument lists are filled up with empty views, which the loop below has to skip since an
    // empty pattern would match everything.
    static constexpr std::array kEval = {
        Call{"eval"sv, {"base64_decode"sv, "gzinflate"sv, "gzuncompress"sv, "str_rot13"sv, "atob("sv}},
        Call{"assert"sv, {"base64_decode"sv, "gzinflate"sv}},
        Call{"exec"sv, {"base64.b64decode"sv, "base64.decodebytes"sv, "marshal.loads"sv, "zlib.decompress"sv}},
    };
    // Expects a byte already folded to lower case.
    auto word_byte = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
    TextMarks m;
    if (std::size_t first = t.find("```"); first != std::string_view::npos)
        m.two_fences = t.find("```", first + 3) != std::string_view::npos;
    for (std::size_t i = t.find(']'); !m.link && i != std::string_view::npos; i = t.find(']', i + 1))
        m.link = starts_at(t, i, "](http");
    m.bar = t.find('|') != std::string_view::npos;
    m.powershell = contains(t, "powershell");
    std::string_view head = t.substr(0, head_size);
    for (std::size_t i = head.find('<'); !m.html_in_head && i != std::string_view::npos; i = head.find('<', i + 1))
        m.html_in_head = starts_at(head, i, "<html");
    // Works backwards from the '(': in "eval(base64_decode(" the first one is at 4, so the name is
    // tested at 0 and the argument at 5. Name and argument must both touch the parenthesis.
    for (std::size_t paren = t.find('('); !m.eval && paren != std::string_view::npos; paren = t.find('(', paren + 1)) {
        for (const Call& call : kEval) {
            if (paren < call.name.size()) continue;
            std::size_t at = paren - call.name.size();
            // A word byte before the name means a longer identifier, so "my_eval(" is passed over.
            if (!starts_at(t, at, call.name) || (at > 0 && word_byte(ascii_lower(t[at - 1])))) continue;
            for (std::string_view arg : call.argument_starts)
                if (!arg.empty() && starts_at(t, paren + 1, arg)) m.eval = true;
        }
    }
    return m;
}

// Looks at no more than the first 524288 bytes. Line findings and the eval finding are gathered as
// names first and turned into detections at the end.
void script_checks(std::string_view buf, std::vector<records::Detection>& out) {
    // Only text that is not valid UTF-8 needs a decoded copy; either way the
    // matching is the same.
    std::string_view prefix = buf.substr(0, 524288);
    std::string decoded;
    if (!utf8::is_valid(prefix)) decoded = utf8::decode_lossy(prefix);
    // An empty decoded string serves as the sign that the prefix was valid UTF-8. The view may
    // point into decoded, which therefore has to live until the end of the function.
    std::string_view t = decoded.empty() ? prefix : std::string_view(decoded);
    std::string_view head = utf8::truncate_bytes(t, 4096);
    std::string_view lead = utf8::trim_start(head);
    TextMarks marks = scan_text(t, head.size());
    // HTML, and Markdown recognised by two fences plus a link, often quotes shell commands as
    // documentation, so such text skips the line tests. The eval mark is still reported for it.
    bool markup = starts_at(lead, 0, "<!doctype html") || marks.html_in_head || (marks.two_fences && marks.link);
    std::vector<std::string> names;
    // Every line test needs a '|' or "powershell" in the line: skip the walk
    // when the text has neither.
    if (!markup && (marks.bar || marks.powershell)) {
        for (std::string_view line : Lines(t)) {
            // Longer lines are left out of the line tests altogether.
            if (line.size() > 2048) continue;
            if (line.find('|') != std::string_view::npos) {
                bool download = contains(line, "curl ") || contains(line, "wget ") || contains(line, "fetch ");
                bool pipe = shell_pipe(line);
                bool decoder = contains(line, "base64 -d") || contains(line, "base64 --decode") ||
                               contains(line, "base64 -di") || contains(line, "openssl enc -d") ||
                               contains(line, "xxd -r");
                // Both halves must be on one line: "curl x | sudo bash" gives this finding, while
                // "curl x | less" does not.
                if (download && pipe) names.emplace_back("Heuristic.Script.Dropper.DownloadExec");
                // A decoder may feed Python as well as a shell, and shell_pipe knows just the
                // shells.
                if (decoder && (pipe || contains(line, "| python") || contains(line, "|python")))
                    names.emplace_back("Heuristic.Script.Obfuscated.DecodePipe");
            }
            // The whole-text pass saw every "powershell" there is.
            if (marks.powershell && contains(line, "powershell") &&
                (contains(line, "-enc ") || contains(line, "-encodedcommand") || contains(line, "-windowstyle hidden") ||
                 contains(line, "frombase64string")))
                names.emplace_back("Heuristic.Script.PowerShell.Encoded");
        }
    }
    if (marks.eval) names.emplace_back("Heuristic.Script.Obfuscated.EvalDecoded");
    // Several lines can add the same name. Sorting brings equal names together for unique, and it
    // makes the order of the findings independent of the order of the lines.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (auto& n : names) out.push_back(records::Detection{std::move(n), records::DetectionKind::Heuristic, records::Severity::High, "suspicious", {}});
}

// Needs a non-empty buffer, because n is the divisor at the end; run_heuristics returns early on
// an empty one. A single NUL in the first 4096 bytes rules text out.
bool is_text_head(std::string_view buf) {
    std::size_t n = std::min<std::size_t>(buf.size(), 4096);
    std::size_t text = 0;
    for (std::size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(buf[i]);
        if (c == 0) return false;
        // Bytes from 0x80 up count as text, so UTF-8 and 8-bit encodings are accepted.
        if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E) || c >= 0x80) ++text;
    }
    // The percentage is rounded down: of 4096 bytes, 3892 text bytes give 95 and pass, 3891 give
    // 94 and fail.
    return text * 100 / n >= 95;
}

}  // namespace

records::Detection heuristic_detection(std::string name, records::Severity severity) {
    return records::Detection{std::move(name), records::DetectionKind::Heuristic, severity, "suspicious", {}};
}

// Returns nullopt for a bad or short header and for a program or section table that does not fit
// in the buffer; elf_checks then considers the file malformed. A count of zero skips the check of
// that table.
std::optional<ElfInfo> read_elf(std::string_view buf) {
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    // The literal is split because E is a hex digit and "\x7fE" would be read as one escape.
    if (buf.size() < 16 || buf.substr(0, 4) != "\x7f" "ELF"sv) return std::nullopt;
    const unsigned char cls = p[4], data = p[5];
    if ((cls != 1 && cls != 2) || (data != 1 && data != 2)) return std::nullopt;
    const bool wide = cls == 2;
    const std::size_t ehsize = wide ? 64 : 52;
    // Covers the fixed-offset header reads below, as Fields::get does not check bounds.
    if (buf.size() < ehsize) return std::nullopt;
    Fields f{p, buf.size(), data == 2};
    ElfInfo info;
    info.e_type = static_cast<uint16_t>(f.get(16, 2));
    info.e_machine = static_cast<uint16_t>(f.get(18, 2));
    const uint64_t phoff = wide ? f.get(32, 8) : f.get(28, 4);
    const uint64_t shoff = wide ? f.get(40, 8) : f.get(32, 4);
    const uint64_t phentsize = f.get(wide ? 54 : 42, 2);
    const uint64_t phnum = f.get(wide ? 56 : 44, 2);
    const uint64_t shentsize = f.get(wide ? 58 : 46, 2);
    const uint64_t shnum = f.get(wide ? 60 : 48, 2);
    if (phnum > 0) {
        const uint64_t need = wide ? 56 : 32;
        // Entries may be larger than needed but not smaller. Both factors are 16-bit fields, so
        // the product cannot overflow 64 bits, and this one test covers the reads in the loop.
        if (phentsize < need || !fits(phoff, phnum * phentsize, buf.size())) return std::nullopt;
        for (uint64_t i = 0; i < phnum; ++i) {
            const std::size_t at = static_cast<std::size_t>(phoff + i * phentsize);
            ElfProgramHeader ph;
            ph.type = static_cast<uint32_t>(f.get(at, 4));
            // The flags sit directly after the type in 64-bit entries but at offset 24 in 32-bit
            // ones, so the two layouts are read separately.
            if (wide) {
                ph.flags = static_cast<uint32_t>(f.get(at + 4, 4));
                ph.offset = f.get(at + 8, 8);
                ph.file_size = f.get(at + 32, 8);
            } else {
                ph.offset = f.get(at + 4, 4);
                ph.file_size = f.get(at + 16, 4);
                ph.flags = static_cast<uint32_t>(f.get(at + 24, 4));
            }
            info.program_headers.push_back(ph);
        }
    }
    if (shnum > 0) {
        const uint64_t need = wide ? 64 : 40;
        // Section entries are not read; the table just has to fit before its count is accepted.
        if (shentsize < need || !fits(shoff, shnum * shentsize, buf.size())) return std::nullopt;
        info.section_headers = static_cast<std::size_t>(shnum);
    }
    return info;
}

std::vector<records::Detection> run_heuristics(std::string_view buffer) {
    std::vector<records::Detection> out;
    if (buffer.empty()) return out;
    if (buffer.size() >= 4 && buffer.substr(0, 4) == "\x7f" "ELF"sv) {
        // The magic alone decides, so a file with a broken header also gets here and can be
        // reported as malformed instead of being tried as text.
        elf_checks(buffer, out);
    } else if (is_text_head(buffer)) {
        script_checks(buffer, out);
    }
    return out;
}

}  // namespace vorlandmere::core
