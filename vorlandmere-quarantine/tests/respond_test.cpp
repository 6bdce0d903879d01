// The response decision and the response actions with factory settings and
// real files.
#include "vorlandmere/quarantine/respond.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::quarantine {
namespace {

using testing::TempDir;
using M = config::ResponseMode;

// The name is "D-" plus the category, so two detections of one category share a name whatever
// their kind. Braces evaluate their elements from left to right, so the category is copied into
// the name before std::move hands it over; swapping those fields would need a second look.
records::Detection det(records::DetectionKind kind, records::Severity severity, std::string category) {
    return {"D-" + category, kind, severity, std::move(category), {}};
}
// This one and the next carry the same name, severity and category and differ only in kind. Where
// a case gives them different answers, the kind is the cause.
const records::Detection kHighMalwareHash = det(records::DetectionKind::Hash, records::Severity::High, "malware");
const records::Detection kHighMalwareRule = det(records::DetectionKind::Rule, records::Severity::High, "malware");

// Two real files for the decision to look into: Spanish prose as plain text, and a file with an
// ELF signature. The descriptor matters because the same detections can lead to different modes
// depending on the content.
struct Files {
    TempDir tmp;
    std::string text, elf;
    Files() {
        text = tmp / "notes.txt";
        testing::write_file(text, "Querida Ana,\nte escribo para contarte las novedades de la semana.\n");
        elf = tmp / "prog";
        // The literal is split after \x7f because E is a hexadecimal digit and would otherwise be
        // read as part of the escape. The file is 7 + 120 = 127 bytes long.
        testing::write_file(elf, std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(120, '\0'));
    }
};

// A nullopt prefix or category leaves that condition out. RuleLookup shows the effect: a rule with
// only a prefix matches "malware" without naming it.
config::ResponseRule rule(std::optional<std::string> prefix, std::optional<std::string> category, M mode) {
    return config::ResponseRule{std::move(prefix), std::move(category), mode};
}

TEST(DecideResponseMode, FactorySettings) {
    Files f;
    const config::Config factory = config::config_default();
    struct Case {
        const char* what;
        std::vector<records::Detection> ds;
        // A reference into Files, so f has to outlive the table of cases.
        const std::string& file;
        bool executing;
        M want;
    };
    // The highest severity decides first: a critical "pua" pushes a high "malware" aside and gives
    // Alert. Among equals one "malware" is enough, even listed after "packed". Plain text hit by
    // rules alone is lowered to Alert, unless it is being executed or a hash detection, even a low
    // one, stands beside the rule.
    const Case cases[] = {
        {"one high malware hit", {kHighMalwareHash}, f.elf, false, M::BlockAndQuarantine},
        {"one high malware rule hit on an executable", {kHighMalwareRule}, f.elf, false, M::BlockAndQuarantine},
        {"a medium packed hit", {det(records::DetectionKind::Heuristic, records::Severity::Medium, "packed")}, f.elf, false, M::Alert},
        {"packed then malware, both high",
         {det(records::DetectionKind::Heuristic, records::Severity::High, "packed"), kHighMalwareHash}, f.elf, false,
         M::BlockAndQuarantine},
        {"only the critical pua counts",
         {kHighMalwareHash, det(records::DetectionKind::Hash, records::Severity::Critical, "pua")}, f.elf, false, M::Alert},
        {"rule-only hit on plain text", {kHighMalwareRule}, f.text, false, M::Alert},
        {"rule-only hit on plain text being run", {kHighMalwareRule}, f.text, true, M::BlockAndQuarantine},
        {"plain text with a low hash hit too",
         {kHighMalwareRule, det(records::DetectionKind::Hash, records::Severity::Low, "pua")}, f.text, false, M::BlockAndQuarantine},
        {"no detections", {}, f.elf, false, M::BlockAndQuarantine},
    };
    for (const auto& c : cases) {
        // A new descriptor for each case, so that no read position carries over from one decision
        // to the next.
        auto fd = testing::open_read(c.file);
        EXPECT_EQ(decide_response_mode(factory, c.file, c.ds, fd.get(), c.executing), c.want) << c.what;
    }
}

TEST(DecideResponseMode, RuleLookup) {
    config::ResponseConfig r = config::config_default().response;
    // Put in front because the first matching rule wins; the factory rules stay behind it and
    // answer for paths it does not cover.
    r.rules.insert(r.rules.begin(), rule("/home/ana", std::nullopt, M::Alert));
    EXPECT_EQ(lookup_response_rule(r, "/home/ana/x", "malware"), M::Alert);
    // The path is normalised before comparing: "/home//ana/./x" counts as "/home/ana/x".
    EXPECT_EQ(lookup_response_rule(r, "/home//ana/./x", "malware"), M::Alert);
    // A prefix matches whole path components, so "/home/ana" does not cover "/home/anabel".
    EXPECT_EQ(lookup_response_rule(r, "/home/anabel/x", "malware"), M::BlockAndQuarantine);

    config::ResponseConfig caps = config::config_default().response;
    // Categories compare case-sensitively. The only rule misses "malware", and what comes back is
    // the default mode.
    caps.rules = {rule(std::nullopt, "Malware", M::Alert)};
    EXPECT_EQ(lookup_response_rule(caps, "/x", "malware"), M::BlockAndQuarantine);

    config::ResponseConfig first = config::config_default().response;
    // Both rules fit the path and category. Order beats precision: the shorter "/srv" comes first,
    // so its Block is taken and the Alert is not reached.
    first.rules = {rule("/srv", std::nullopt, M::Block), rule("/srv/www", "malware", M::Alert)};
    EXPECT_EQ(lookup_response_rule(first, "/srv/www/a.php", "malware"), M::Block);

    config::ResponseConfig relative = config::config_default().response;
    // A prefix without a leading slash does not match an absolute path, so the default mode
    // answers here too.
    relative.rules = {rule("srv", std::nullopt, M::Alert)};
    EXPECT_EQ(lookup_response_rule(relative, "/srv/a", "malware"), M::BlockAndQuarantine);
}

TEST(DecideResponseMode, EmptyListUsesMalware) {
    Files f;
    config::Config c = config::config_default();
    c.response.rules = {rule("/srv", std::nullopt, M::Block)};
    auto fd = testing::open_read(f.text);
    // The rule is looked up by the path passed in, not by the file behind the descriptor, which is
    // notes.txt in a temporary folder.
    EXPECT_EQ(decide_response_mode(c, "/srv/data/x", {}, fd.get(), false), M::Block);
    // An empty list is treated as "malware", so a rule for "pua" is passed over. Rule and default
    // are given different modes to tell which of them answered.
    c.response.rules = {rule("/srv", "pua", M::Block)};
    c.response.default_mode = M::Alert;
    EXPECT_EQ(decide_response_mode(c, "/srv/data/x", {}, fd.get(), false), M::Alert);
}

struct Respond : ::testing::Test {
    TempDir tmp;
    config::Config config = config::config_default();
    QuarantineStore store;
    std::unique_ptr<EventLog> events;

    void SetUp() override {
        // No extra protected paths and a size cap of 0, meaning none, so no item is pruned during
        // these tests.
        store = store_open(tmp / "q", {}, 0).value();
        events = std::make_unique<EventLog>(tmp / "events.jsonl");
        ::mkdir((tmp / "files").c_str(), 0755);
    }
    std::string file(const std::string& name, std::string_view content) {
        const std::string path = tmp / "files" + "/" + name;
        testing::write_file(path, content);
        return path;
    }
    // Applies the given mode directly, without decide_response_mode, so each test chooses it
    // freely. The descriptor stays open until the response is done. Passing with_store as false
    // hands over a null store, which stands for a quarantine that could not be opened.
    records::Action respond(const std::string& path, M mode, std::vector<records::Detection> ds, bool block_possible,
                   bool with_store = true, std::string sha = "ab") {
        records::ScanReport report;
        report.sha256 = std::move(sha);
        report.detections = std::move(ds);
        auto fd = testing::open_read(path);
        return apply_response(with_store ? &store : nullptr, *events, config, mode, fd.get(), path, report,
                              records::Source::Realtime, ResponseContext{"/usr/bin/cat", 77, false}, block_possible);
    }
    // Needs at least one logged event, since back() on an empty container is undefined.
    records::SecurityEvent last_event() { return events->events_after(0, 0).events.back().second; }
};

TEST_F(Respond, AlertAndBlock) {
    const std::string elf = file("prog", std::string("\x7f" "ELF", 4) + std::string(60, '\0'));
    EXPECT_EQ(respond(elf, M::Alert, {kHighMalwareHash}, true), records::Action::alerted());
    // Block falls back to Alert when the access can no longer be stopped; the action reports what
    // was done, not what was asked.
    EXPECT_EQ(respond(elf, M::Block, {kHighMalwareHash}, false), records::Action::alerted());
    EXPECT_EQ(respond(elf, M::Block, {kHighMalwareHash}, true), records::Action::blocked());
    EXPECT_TRUE(testing::exists(elf));
}

TEST_F(Respond, QuarantineWithEvent) {
    const std::string elf = file("prog", std::string("\x7f" "ELF", 4) + std::string(60, '\0'));
    // Read now, because the file is gone once it is quarantined. The last check uses this uid to
    // confirm that the event is visible to the file's owner.
    const uid_t owner = testing::lstat_of(elf).st_uid;
    records::Action a = respond(elf, M::BlockAndQuarantine, {kHighMalwareHash}, true);
    ASSERT_EQ(a.kind, records::ActionKind::Quarantined) << a.reason;
    EXPECT_FALSE(testing::exists(elf));
    EXPECT_TRUE(testing::exists(item_paths(store.dir, a.id).first));
    EXPECT_TRUE(testing::exists(item_paths(store.dir, a.id).second));
    const auto e = last_event();
    EXPECT_EQ(e.action, a);
    EXPECT_EQ(e.path, elf);
    EXPECT_EQ(e.sha256, "ab");
    EXPECT_EQ(e.pid, 77);
    EXPECT_EQ(e.exe, "/usr/bin/cat");
    EXPECT_EQ(e.source, records::Source::Realtime);
    EXPECT_EQ(e.detections, std::vector<records::Detection>{kHighMalwareHash});
    EXPECT_EQ(events->events_after(0, owner).events.size(), 1u);
}

TEST_F(Respond, ProtectedAndUnavailable) {
    EXPECT_EQ(respond("/usr/bin/true", M::BlockAndQuarantine, {kHighMalwareHash}, true), records::Action::protected_blocked());
    // Protection is checked before the store: without one the answer is still protected_blocked,
    // not a failed quarantine.
    EXPECT_EQ(respond("/usr/bin/true", M::BlockAndQuarantine, {kHighMalwareHash}, true, false),
              records::Action::protected_blocked());
    EXPECT_TRUE(testing::exists("/usr/bin/true"));

    const std::string listed = file("keep.bin", "x");
    // A listed folder protects the files below it. The list is taken from the configuration at the
    // time of the response; the store was opened without any.
    config.response.extra_protected_paths = {tmp / "files"};
    EXPECT_EQ(respond(listed, M::BlockAndQuarantine, {kHighMalwareHash}, true), records::Action::protected_blocked());
    config.response.extra_protected_paths.clear();

    EXPECT_EQ(respond(listed, M::BlockAndQuarantine, {kHighMalwareHash}, false, false),
              records::Action::quarantine_failed(i18n::t("quar.unavailable")));
    EXPECT_TRUE(testing::exists(listed));
}

TEST_F(Respond, StoreFailuresBecomeQuarantineFailed) {
    const std::string busy = file("busy.bin", "x");
    // Has to stay open across the response: the open writer is what makes the store refuse, and
    // the store's error text becomes the reason in the action.
    UniqueFd writer(::open(busy.c_str(), O_RDWR | O_CLOEXEC));
    const records::Action a = respond(busy, M::BlockAndQuarantine, {kHighMalwareHash}, true);
    EXPECT_EQ(a, records::Action::quarantine_failed(i18n::t("quar.error.in_use", {{"path", busy}})));
    EXPECT_TRUE(testing::exists(busy));
}

TEST_F(Respond, TextDemotionAndEmptyDigest) {
    const std::string text = file("notes.txt", "Querida Ana,\nte escribo para contarte las novedades.\n");
    // The demotion of plain text is applied here as well, although quarantine was asked for: it
    // becomes a block if one is possible and an alert if not.
    EXPECT_EQ(respond(text, M::BlockAndQuarantine, {kHighMalwareRule}, true, true, ""), records::Action::blocked());
    EXPECT_FALSE(last_event().sha256);
    EXPECT_EQ(respond(text, M::BlockAndQuarantine, {kHighMalwareRule}, false), records::Action::alerted());
    EXPECT_TRUE(testing::exists(text));
    // Must come last, since it takes the file away. The added hash detection lifts the demotion,
    // and quarantine works even where blocking is not possible.
    EXPECT_EQ(respond(text, M::BlockAndQuarantine, {kHighMalwareRule, kHighMalwareHash}, false).kind,
              records::ActionKind::Quarantined);
}

}  // namespace
}  // namespace vorlandmere::quarantine
