// The kernel's taint mask (forced or unsigned module loads) and network
// interfaces in promiscuous mode.
#include <sys/stat.h>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/rootkit/rootkit.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::rootkit {

namespace {

using i18n::t;
using i18n::t_plural;

// The trailing letters are the marks check_kernel_alterado searches for in the modules list, so
// bit and letter must stay paired.
constexpr uint64_t kTaintForced = 1u << 1;     // F
constexpr uint64_t kTaintUnsigned = 1u << 13;  // E
constexpr uint32_t kIffPromisc = 0x100;

// Unsigned 32-bit hexadecimal: an optional "+", hex digits, no overflow.
std::optional<uint32_t> parse_hex_u32(std::string_view s) {
    // A lone "+" leaves nothing behind and is refused by the next test, like empty input.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v * 16 + static_cast<uint64_t>(d);
        // Testing after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit sum cannot wrap. "100000000" fails at its ninth digit, while leading zeros cost
        // nothing.
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

// The mask alone decides whether there is a finding; the modules list only adds evidence naming
// the modules that carry a mark.
CheckResult check_kernel_alterado(const RootkitOptions& o) {
    VL_TRY(auto text, read_text(join_path(o.proc_root, "sys/kernel/tainted")));
    if (!text) return std::vector<Finding>{};
    const std::string_view trimmed = utf8::trim(*text);
    const auto mask = parse_u64(trimmed);
    if (!mask) return err(i18n::t("rk.taint.unexpected_value", {{"value", std::string(trimmed)}}));
    // Other taint bits are ignored: 4096 (bit 12) ends here, while 12288 (bits 12 and 13) goes on
    // as unsigned.
    if (!(*mask & (kTaintForced | kTaintUnsigned))) return std::vector<Finding>{};

    std::vector<std::string> evidence;
    if (*mask & kTaintForced) evidence.push_back(t("rk.taint.ev_forced"));
    if (*mask & kTaintUnsigned) evidence.push_back(t("rk.taint.ev_unsigned"));

    VL_TRY(auto modules, read_text(join_path(o.proc_root, "modules")));
    if (modules) {
        for (std::string_view line : text_lines(*modules)) {
            // The marks sit between the last "(" and a final ")": "(OE)".
            if (line.empty() || line.back() != ')') continue;
            const auto open = line.rfind('(');
            if (open == std::string_view::npos || open + 1 >= line.size()) continue;
            // The length leaves out both brackets: in "foo (OE)" open is 4 and the size 8, so two
            // characters from index 5 are taken, "OE".
            const std::string_view marks = line.substr(open + 1, line.size() - open - 2);
            std::string why;
            if (marks.find('E') != std::string_view::npos) why = t("rk.taint.why_unsigned");
            if (marks.find('F') != std::string_view::npos) {
                if (!why.empty()) why += ", ";
                why += t("rk.taint.why_forced");
            }
            if (why.empty()) continue;
            // The line ends in ")", so it holds at least one word and front() is valid; the first
            // field is the module's name.
            const auto words = utf8::split_whitespace(line);
            evidence.push_back(t("rk.taint.ev_module", {{"name", std::string(words.front())}, {"why", why}}));
        }
    }
    return std::vector<Finding>{
        new_finding("kernel_alterado", records::Severity::High, t("rk.taint.title"), t("rk.taint.detail"), std::move(evidence))};
}

CheckResult check_interfaces_promiscuas(const RootkitOptions& o) {
    const std::string net = join_path(o.sys_root, "class/net");
    auto names = list_dir_names(net);
    // When the interfaces cannot be listed, the result is no findings rather than an error.
    if (names.is_err()) return std::vector<Finding>{};

    std::vector<std::string> promiscuous;
    for (const auto& name : *names) {
        const std::string dir = join_path(net, name);
        // A bridge sets its ports promiscuous; that is not a sniffer.
        struct stat st;
        if (::stat(join_path(dir, "brport").c_str(), &st) == 0) continue;
        VL_TRY(auto flags, read_text(join_path(dir, "flags")));
        if (!flags) continue;
        std::string_view v = utf8::trim(*flags);
        while (v.substr(0, 2) == "0x") v.remove_prefix(2);
        // "0x1103" arrives here as "1103" and has bit 0x100 set, so it is reported; "0x1003" does
        // not. A value that fails to parse leaves the interface out.
        const auto bits = parse_hex_u32(v);
        if (bits && (*bits & kIffPromisc)) promiscuous.push_back(name);
    }
    if (promiscuous.empty()) return std::vector<Finding>{};
    // Counted before the call below, because arguments are evaluated in no fixed order and the
    // vector may already be moved from.
    const auto n = static_cast<int64_t>(promiscuous.size());
    return std::vector<Finding>{new_finding("interfaces_promiscuas", records::Severity::Low, t_plural("rk.promiscuous.title", n),
                                            t("rk.promiscuous.detail"), std::move(promiscuous))};
}

}  // namespace vorlandmere::rootkit
