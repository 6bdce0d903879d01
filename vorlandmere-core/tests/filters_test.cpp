/*
 * Feeds ready-made detections through filter_findings and checks which come back as kept and which
 * as held back, depending on what the scanned content looks like: prose, data file, tar archive,
 * script or binary. engine_with compiles rule text into a ScanEngine, a Level describes the buffer
 * with its names and deadline, and run classifies the head of that buffer and calls the filter.
 * The engine still matters although the findings are handed in, because the filter looks up rule
 * metadata and matches stripped prose against the rules again. Names are compared in order, so the
 * order of the kept findings is part of the contract.
 */
#include "vorlandmere/core/filters.hpp"

#include <gtest/gtest.h>

#include "vorlandmere/content/contenido.hpp"

namespace vorlandmere::core {
namespace {

ScanEngine engine_with(const std::string& rules) {
    RuleSources src;
    src.rules.push_back(RuleSource{"vendor.yar", rules});
    auto e = build_engine(std::move(src), config::Engine{});
    EXPECT_TRUE(e.is_ok());
    return std::move(e).value();
}

// evil_cmd matches only where its string occurs, so a second pass can confirm it or not. doc_safe
// carries the documentos flag that lets its finding survive in data files. shell_thing matches
// everywhere but lacks that flag. The findings in the tests refer to these rules by their threat
// text, not by the rule name.
const std::string kRules = R"(
    rule evil_cmd { meta: threat = "Evil.Cmd" strings: $a = "rm -rf /victim" condition: $a }
    rule doc_safe { meta: threat = "Doc.Safe" documentos = true condition: true }
    rule shell_thing { meta: threat = "Shell.Thing" condition: true }
)";

// The defaults give an ordinary rule finding that the filters may doubt. Kind Hash or category
// "test" turns it into one that is kept without further proof.
records::Detection det(std::string name, records::DetectionKind kind = records::DetectionKind::Rule, std::string category = "malware") {
    return records::Detection{std::move(name), kind, records::Severity::High, std::move(category), {}};
}

std::vector<std::string> names(const std::vector<records::Detection>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds) out.push_back(d.name);
    return out;
}
using Names = std::vector<std::string>;

// The last two members have defaults, so the tables can brace-initialise a level with just its
// buffer and name.
struct Level {
    std::string buffer;
    std::string name;
    std::optional<std::string> outer = std::nullopt;  // the outermost name; the level's own when unset
    int64_t deadline_secs = 30;
};

FilteredFindings run(const ScanEngine& e, const Level& l, std::vector<records::Detection> findings) {
    ScanState state;
    state.name = l.outer ? l.outer : std::optional<std::string>(l.name);
    state.deadline = instant_after(monotonic_now(), l.deadline_secs, 0);
    // A negative value stands for a deadline already passed, and the zero instant replaces
    // whatever was computed from it.
    if (l.deadline_secs < 0) state.deadline = Instant{0, 0};
    std::string_view head = std::string_view(l.buffer).substr(0, content::kClassifyHead);
    return filter_findings(e, l.buffer, head, l.name, content::classify_content(head, l.name), state, std::move(findings));
}

const std::string kProse = "Please read the installation guide before you continue with it.\n"
                           "The program keeps your files safe while you work on them.\n"
                           "Questions and answers are collected at the end of this guide.\n";

TEST(ContentFilters, ProseIsRescannedWithoutItsProse) {
    const ScanEngine e = engine_with(kRules);
    // The match lies in a prose sentence: held back at this level.
    Level in_prose{kProse + "Never run the command rm -rf /victim on your own machine please.\n", "README"};
    auto r = run(e, in_prose, {det("Evil.Cmd"), det("H", records::DetectionKind::Hash)});
    EXPECT_EQ(names(r.kept), Names{"H"});
    EXPECT_EQ(names(r.held_back), Names{"Evil.Cmd"});
    // The match lies in a code line, which the stripped text keeps.
    Level in_code{kProse + "rm -rf /victim\n", "README"};
    // Evil.Cmd goes in first but comes out last: it has to wait for the second pass, while T is
    // kept at once.
    r = run(e, in_code, {det("Evil.Cmd"), det("T", records::DetectionKind::Heuristic, "test")});
    EXPECT_EQ(names(r.kept), (Names{"T", "Evil.Cmd"}));  // confirmed ones first
    EXPECT_TRUE(r.held_back.empty());
    // Hash and "test" findings need no second pass.
    r = run(e, in_prose, {det("H", records::DetectionKind::Hash), det("T", records::DetectionKind::Rule, "test")});
    EXPECT_EQ(names(r.kept), (Names{"H", "T"}));
    // With the deadline passed, every suspect is held back.
    Level late = in_code;
    // The buffer is the one whose finding was confirmed above, so only the deadline can explain
    // the different result.
    late.deadline_secs = -1;
    r = run(e, late, {det("Evil.Cmd")});
    EXPECT_TRUE(r.kept.empty());
    EXPECT_EQ(names(r.held_back), Names{"Evil.Cmd"});
}

// Findings dropped for a data file are gone for good: they do not show up in held_back, unlike the
// suspects in prose.
TEST(ContentFilters, DataFilesKeepOnlyDocumentSafeFindings) {
    const ScanEngine e = engine_with(kRules);
    const std::vector<records::Detection> all = {det("Evil.Cmd"), det("Doc.Safe"), det("H", records::DetectionKind::Hash),
                                        det("T", records::DetectionKind::Rule, "test"),
                                        det("Heuristic.Script.Obfuscated.EvalDecoded", records::DetectionKind::Heuristic)};
    // The explicit length 16 keeps the zero byte that ends the SQLite header; without a count the
    // string would stop before it.
    std::string sqlite = std::string("SQLite format 3\0", 16) + std::string(100, '\x01');
    struct Case {
        Level level;
        Names kept;
    };
    // The cases reach the data-file treatment by different routes. In the fourth one the buffer is
    // just "text" and the level is called "f", so only the outer path through cache2/entries can
    // make it a data file. The fifth has a similar path, but its ELF bytes outweigh it and nothing
    // is dropped.
    const Case cases[] = {
        {{sqlite, "any.name"}, {"Doc.Safe", "H", "T"}},
        {{std::string("\x37\x7f\x06\x82", 4) + "wal", "x-wal"}, {"Doc.Safe", "H", "T"}},
        {{"{\"cmd\": \"eval(atob(x))\"}", "data.json"}, {"Doc.Safe", "H", "T"}},
        {{"text", "f", std::string("/home/u/.cache/mozilla/firefox/p/cache2/entries/F")}, {"Doc.Safe", "H", "T"}},
        // A cache entry that is an executable is not a data file.
        {{std::string("\x7f" "ELF\x02\x01\x01", 7), "f", std::string("/home/u/.cache/x/cache2/entries/F")},
         {"Evil.Cmd", "Doc.Safe", "H", "T", "Heuristic.Script.Obfuscated.EvalDecoded"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level.name);
        auto r = run(e, c.level, all);
        EXPECT_EQ(names(r.kept), c.kept);
        EXPECT_TRUE(r.held_back.empty());
    }
    // Without any document-safe rule, rule findings are never trusted.
    const ScanEngine plain = engine_with("rule x { condition: false }");
    // The name Doc.Safe is not enough: this engine has no rule with that threat text and flag, so
    // only the hash finding stays.
    auto r = run(plain, {sqlite, "db"}, {det("Doc.Safe"), det("H", records::DetectionKind::Hash)});
    EXPECT_EQ(names(r.kept), Names{"H"});
}

TEST(ContentFilters, TarScriptsAndOthers) {
    const ScanEngine e = engine_with(kRules);
    std::string tar(600, '\0');
    // The tar magic stands at offset 257 of the header block.
    tar.replace(257, 5, "ustar");
    // Tar archives are stricter than data files: even Doc.Safe is dropped here.
    auto r = run(e, {tar, "a.tar"}, {det("Evil.Cmd"), det("Doc.Safe"), det("H", records::DetectionKind::Hash),
                                      det("T", records::DetectionKind::Heuristic, "test")});
    EXPECT_EQ(names(r.kept), (Names{"H", "T"}));

    const std::vector<records::Detection> script = {det("Shell.Thing"), det("Heuristic.Script.Obfuscated.DecodePipe"),
                                           det("Heuristic.Script.Dropper.DownloadExec"), det("Evil.Cmd")};
    const std::string body = "import os\nos.system('echo x | base64 -d | sh')\n";
    // The same bytes give opposite results under .py and .sh. The pipe inside the Python string
    // looks like a shell command, so shell-specific findings count only when the file is a shell
    // script.
    EXPECT_EQ(names(run(e, {body, "tool.py"}, script).kept), Names{"Evil.Cmd"});
    EXPECT_EQ(names(run(e, {body, "tool.sh"}, script).kept), names(script));
    // With no extension to go by, the shebang line marks the file as shell.
    EXPECT_EQ(names(run(e, {"#!/usr/bin/env bash\n" + body, "tool"}, script).kept), names(script));
    // Binary content: nothing is filtered.
    EXPECT_EQ(names(run(e, {std::string("\x01\x02\x03", 3), "blob"}, script).kept), names(script));
}

TEST(ContentFilters, DocumentSafety) {
    const ScanEngine e = engine_with(kRules);
    EXPECT_TRUE(is_document_safe(e, det("Doc.Safe")));
    // The rule's flag covers rule findings only; a heuristic finding that shares the name gains
    // nothing from it.
    EXPECT_FALSE(is_document_safe(e, det("Doc.Safe", records::DetectionKind::Heuristic)));
    EXPECT_TRUE(is_document_safe(e, det("Any", records::DetectionKind::Heuristic, "test")));
    EXPECT_TRUE(is_document_safe(e, det("Any", records::DetectionKind::Hash)));
    EXPECT_FALSE(is_document_safe(e, det("Evil.Cmd")));
    // A deadline in the past still yields 100 ms, not zero or a negative limit.
    EXPECT_EQ(rule_pass_limit(Instant{0, 0}), std::chrono::milliseconds(100));
    // The bound is 4 seconds and not 5 because some time passes between taking the instant and
    // computing the limit.
    EXPECT_GT(rule_pass_limit(instant_after(monotonic_now(), 5, 0)), std::chrono::seconds(4));
    // INT64_MAX seconds times 1,000 does not fit in 64 bits; a wrapped product could come out
    // negative or tiny.
    EXPECT_GT(rule_pass_limit(Instant{INT64_MAX, 999999999}), std::chrono::hours(1));  // saturates
}

}  // namespace
}  // namespace vorlandmere::core
