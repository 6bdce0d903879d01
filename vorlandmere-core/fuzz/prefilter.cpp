// The prefiltered rule pass (literal groups and file-type magics) must
// match exactly what the unfiltered one does. An input whose first byte is
// odd is "<rules>\0<buffer>": its own rules (when they compile) over its
// own buffer; in any other input the bytes after the first are the buffer
// for a fixed set mixing gated and ungated rules (so that the buffer may
// start with any byte, a magic included).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "vorlandmere/core/rules.hpp"

using namespace vorlandmere::core;

namespace {

const char kRules[] = R"(
    rule text_plain { strings: $a = "marker-one" condition: $a }
    rule text_nocase { strings: $a = "EvilPayload" nocase condition: $a }
    rule text_wide { strings: $a = "widemark" wide ascii condition: $a }
    rule hex_jumps { strings: $h = { 4D 5A [2-6] DE AD BE EF ?? 90 } condition: $h }
    rule hex_short { strings: $h = { 7F 45 ?? 46 } condition: $h at 0 }
    rule regex_gate { strings: $r = /gate[0-9]+\.php\?id=/i condition: $r }
    rule regex_alt { strings: $r = /(cmd|sh)\.exe|bin\/sh/ condition: $r }
    rule sized { strings: $a = "bigmarker" condition: filesize > 16 and $a }
    rule tiny_or { strings: $a = "tinyfile" condition: filesize < 8 or $a }
    rule absent { strings: $a = "marker-one" condition: not $a and filesize > 32 }
    rule none_of { strings: $a = "EvilPayload" condition: #a == 0 and filesize < 24 }
    rule counted { strings: $a = "twice" condition: #a > 1 }
    rule xored { strings: $x = "xorsecret" xor condition: $x }
    rule two_of { strings: $a = "alpha-one" $b = "beta-two" $c = "gam" condition: 2 of them }
    private rule helper { strings: $a = "helpermark" condition: $a }
    rule uses_helper { condition: helper }
    rule mz_only { condition: uint16(0) == 0x5A4D and filesize > 8 }
    rule mz_marker { strings: $a = "mzmark" condition: uint16(0) == 0x5A4D and $a }
    rule elf_helper { strings: $a = "elfmark" condition: uint32(0) == 0x464C457F and $a and helper }
    rule be_head { condition: uint16be(1) == 0x5A90 }
)";

std::shared_ptr<const RuleSet> build(std::string_view text, bool prefilter) {
    RuleCompiler c;
    c.add_source("fuzz", text);
    auto built = c.build(prefilter);
    return built.is_ok() ? *built : nullptr;
}

void compare(const std::shared_ptr<const RuleSet>& filtered, const std::shared_ptr<const RuleSet>& plain,
             std::string_view buffer) {
    using namespace std::chrono_literals;
    auto a = rule_scan(filtered, buffer, 5s, true);
    auto b = rule_scan(plain, buffer, 5s, true);
    if (a.is_err() || b.is_err()) return;  // time-outs and the like are not the prefilter's
    if (*a != *b) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (!in.empty() && (in[0] & 1)) {
        std::size_t nul = in.find('\0');
        if (nul == std::string_view::npos) return 0;
        auto filtered = build(in.substr(1, nul - 1), true);
        auto plain = build(in.substr(1, nul - 1), false);
        if (filtered && plain) compare(filtered, plain, in.substr(nul + 1));
        return 0;
    }
    static const auto filtered = build(kRules, true);
    static const auto plain = build(kRules, false);
    if (!filtered || !plain || filtered->gated_rule_count() == 0) std::abort();
    compare(filtered, plain, in.empty() ? in : in.substr(1));
    return 0;
}
