/*
 * Checks how a scan engine is put together from signature bundles and local rule files, and what
 * it reports when some of them are faulty. Most tests fill temporary folders through EngineDirs,
 * adjust its settings and then call load(), so files and settings have to be in place before that
 * call. Faulty hash lines and faulty local rules end as warnings on a working engine, while faulty
 * rules in a bundle fail the load. The slow-rule test skips the folders, builds an engine from
 * rule text in memory and runs a scan with it.
 */
#include "vorlandmere/core/engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixtures.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/core/scan.hpp"
#include "vorlandmere/base/sha256.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::core {
namespace {

using testing::BundleSpec;
using testing::make_bundle;
using testing::test_key;

// Owns the folders a load reads from; `tmp` has to live as long as they are needed.
struct EngineDirs {
    testing::TempDir tmp;
    config::Engine settings;
    EngineDirs() {
        settings.signatures_dir = tmp / "signatures";
        settings.local_rules_dir = tmp / "rules.d";
        // mkdir's mode is reduced by the umask, so the chmod after it makes the mode exactly 0755
        // on every machine.
        for (const auto& d : {settings.signatures_dir, settings.local_rules_dir}) {
            ::mkdir(d.c_str(), 0755);
            ::chmod(d.c_str(), 0755);
        }
    }
    void put_sig(const std::string& name, const std::string& data) {
        testing::write_file(settings.signatures_dir + "/" + name, data);
    }
    // Unlike put_sig, this also fixes the file's mode, so what the loader sees does not depend on
    // the umask of the test run.
    void put_local(const std::string& name, const std::string& data) {
        std::string p = settings.local_rules_dir + "/" + name;
        testing::write_file(p, data);
        ::chmod(p.c_str(), 0644);
    }
    Result<ScanEngine, records::EngineError> load() {
        // The public half of test_key() is the only key the loader is given to check bundles with.
        std::vector<Ed25519PublicKey> keys{test_key().pub};
        return load_engine(settings, keys);
    }
};

TEST(LoadEngine, HashListsFromABundleWithInvalidLines) {
    EngineDirs s;
    // Two of the four lines are valid: the second has no digest and the third has a digest but no
    // name. The last also carries the optional category and severity.
    std::string list = sha256_hex("evil") + "\tEvil.A\n" + "not a digest\tX\n" + sha256_hex("x") + "\n" +
                       sha256_hex("evil2") + "\tEvil.B\tpua\tlow\n";
    s.put_sig("v.esig", make_bundle(BundleSpec{9, 90, {{"main.hdb", list}, {"one.hdb", "bad\tline\n"}}, {}}));
    // Has to exist before load(), or the warnings logged there would not be captured.
    log::Capture capture;
    auto e = s.load();
    ASSERT_TRUE(e.is_ok()) << engine_error_text(e.error());
    EXPECT_EQ(e->hash_signatures(), 2u);
    // Bad lines are counted per list and summed up in one warning each; they do not stop the valid
    // lines around them from loading.
    EXPECT_EQ(e->warnings,
              (std::vector<std::string>{"v.esig:main.hdb: 2 invalid hash lines", "v.esig:one.hdb: 1 invalid hash line"}));
    // The list holds digests in hexadecimal, while the lookup takes the raw digest.
    EXPECT_EQ(*e->hashes.lookup(sha256("evil2")),
              (records::Detection{"Evil.B", records::DetectionKind::Hash, records::Severity::Low, "pua", {}}));
    EXPECT_EQ(e->bundles, (std::vector<BundleStatus>{{"v.esig", 9, 90}}));
    EXPECT_EQ(e->installed_serial(), 9u);
    // Each warning is logged once, as the message and nothing else.
    auto logged = capture.records();
    ASSERT_EQ(logged.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(logged[i].level, log::Level::Warn);
        EXPECT_EQ(logged[i].target, "vorlandmere_core::engine");
        EXPECT_EQ(logged[i].message, e->warnings[i]);
        EXPECT_TRUE(logged[i].fields.empty());
    }
}

TEST(LoadEngine, NoSourcesGivesAnEmptyRuleSet) {
    EngineDirs s;
    auto e = s.load();
    ASSERT_TRUE(e.is_ok());
    // With no sources there is still a rule set, an empty one, not a null pointer.
    ASSERT_NE(e->rules, nullptr);
    EXPECT_EQ(e->rule_count(), 0u);
    EXPECT_EQ(e->hash_signatures(), 0u);
    // An engine that can detect nothing says so, naming where it looked.
    EXPECT_EQ(e->warnings, std::vector<std::string>{i18n::t("engine.no_signatures", {{"dir", s.settings.signatures_dir}})});
    EXPECT_EQ(e->installed_serial(), 0u);
}

TEST(LoadEngine, BrokenLocalRulesAreDiscardedWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "the custom rules folder must be owned by root";
    EngineDirs s;
    s.put_sig("v.esig", make_bundle(BundleSpec{1, 1, {{"vendor.yar", "rule vendor { condition: true }"}}, {}}));
    s.put_local("a_good.yar", "rule local_good { condition: true }");
    s.put_local("b_bad.yar", "rule local_bad { condition: undefined_thing }");
    auto e = s.load();
    ASSERT_TRUE(e.is_ok()) << engine_error_text(e.error());
    // a_good.yar compiles on its own but is dropped together with b_bad.yar, leaving only the
    // bundle's rule.
    ASSERT_EQ(e->rule_count(), 1u);
    EXPECT_EQ(e->rules->list_rules()[0].identifier, "vendor");
    ASSERT_EQ(e->warnings.size(), 1u);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // compiler's own wording open.
    EXPECT_EQ(e->warnings[0].rfind("local rules discarded due to errors: error in the rules: local:b_bad.yar(1): ", 0),
              0u)
        << e->warnings[0];
    EXPECT_NE(e->warnings[0].find("undefined_thing"), std::string::npos);
}

TEST(LoadEngine, BrokenVendorRulesFailTheLoad) {
    if (::geteuid() != 0) GTEST_SKIP() << "the custom rules folder must be owned by root";
    // The second round adds a valid local file, since dropping local rules must not turn a
    // bundle's error into a successful load.
    for (bool with_local : {false, true}) {
        SCOPED_TRACE(with_local);
        EngineDirs s;
        s.put_sig("v.esig", make_bundle(BundleSpec{1, 1, {{"bad.yar", "rule broken { condition: nope }"}}, {}}));
        if (with_local) s.put_local("mine.yar", "rule mine { condition: true }");
        auto e = s.load();
        ASSERT_TRUE(e.is_err());
        EXPECT_EQ(e.error().kind, records::EngineError::Kind::Rules);
        EXPECT_EQ(engine_error_text(e.error()).rfind("error in the rules: v.esig:bad.yar(1): ", 0), 0u)
            << engine_error_text(e.error());
    }
}

TEST(LoadEngine, DocumentSafeNamesAndNamespaces) {
    EngineDirs s;
    // All conditions are false because only the metadata read at load time matters here; nothing
    // is scanned.
    const std::string rules = R"(
        rule trusted { meta: documentos = true threat = "Doc.Trusted" condition: false }
        rule by_identifier { meta: documentos = true condition: false }
        rule text_true { meta: documentos = "true" threat = "Doc.Text" condition: false }
        rule off { meta: documentos = false threat = "Doc.Off" condition: false }
        rule two_threats { meta: threat = "Doc.First" documentos = true threat = "Doc.Last" condition: false }
        rule late_flag { meta: threat = 3 threat = "Doc.Late" documentos = false documentos = true condition: false }
    )";
    // The same identifier in two sources: each source has its own namespace.
    s.put_sig("v.esig", make_bundle(BundleSpec{1, 1, {{"a.yar", rules}, {"b.yar", "rule trusted { condition: false }"}}, {}}));
    auto e = s.load();
    ASSERT_TRUE(e.is_ok()) << engine_error_text(e.error());
    // Six rules from a.yar and one from b.yar; the second `trusted` would clash if both sources
    // shared a namespace.
    EXPECT_EQ(e->rule_count(), 7u);
    // The flag must be a boolean, so the text "true" does not count, and in late_flag a true after
    // a false does. The name is the first textual threat: two_threats gives Doc.First, and
    // late_flag passes over the number 3 to reach Doc.Late. Without a threat, the rule's
    // identifier is used.
    EXPECT_EQ(e->document_safe_names,
              (std::set<std::string, std::less<>>{"Doc.First", "Doc.Late", "Doc.Trusted", "by_identifier"}));
}

TEST(LoadEngine, LimitsAndSwitches) {
    EngineDirs s;
    s.settings.max_scan_size_mb = 1;
    s.settings.max_extracted_mb = UINT64_MAX / 1000;  // saturates instead of wrapping
    s.settings.max_archive_files = 7;
    s.settings.max_compression_ratio = 99;
    s.settings.max_archive_depth = 3;
    s.settings.heuristics = false;
    s.settings.detect_pua = false;
    auto e = s.load();
    ASSERT_TRUE(e.is_ok());
    // The 120 seconds are not set above, so they come from the default settings; 1 MB becomes
    // 1048576 bytes.
    EXPECT_EQ(e->limits, (ScanLimits{std::chrono::seconds(120), 1048576, 7, UINT64_MAX, 99, UINT64_MAX, 3}));
    EXPECT_FALSE(e->heuristics);
    EXPECT_FALSE(e->detect_pua);
    EXPECT_EQ(config::mb_to_bytes(0), 0u);
    EXPECT_EQ(config::mb_to_bytes(17592186044415), 17592186044415ull * 1048576);  // the largest that fits
    // 17592186044416 is 2^44, and times 2^20 that is 2^64, one more than UINT64_MAX. Plain
    // multiplication would wrap to 0, turning a huge limit into none at all.
    EXPECT_EQ(config::mb_to_bytes(17592186044416), UINT64_MAX);
}

// A rule pass cut by its time limit is a note and makes the result worth
// retrying; the scan still returns a report.
TEST(LoadEngine, SlowRuleTimesOutIntoANote) {
    RuleSources src;
    // Two bytes add up to at most 510, so the comparison always holds and neither loop can stop
    // early. On 200,000 bytes that means 4 * 10^10 steps, far more than the time allowed.
    src.rules.push_back(RuleSource{"slow.yar", R"(
        rule slow { condition: for all i in (0..filesize - 1) : (
                                   for all j in (0..filesize - 1) : (uint8(i) + uint8(j) < 1000)) })"});
    auto e = build_engine(std::move(src), config::Engine{});
    ASSERT_TRUE(e.is_ok());
    // 50 ms left: the pass still gets its 100 ms minimum.
    auto start = std::chrono::steady_clock::now();
    records::ScanReport r = scan_bytes(*e, std::string(200000, 'a'), instant_after(monotonic_now(), 0, 50000000), e->limits,
                              std::nullopt);
    // A wide margin over the 100 ms minimum, so a busy machine passes while a pass that ignores
    // its limit does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(r.reintentable);
    EXPECT_TRUE(r.detections.empty());
    // Stops the test here if there is no note, since the next line reads the first element.
    ASSERT_FALSE(r.incomplete.empty());
    EXPECT_EQ(r.incomplete[0], "rules: scan timed out");
}

TEST(EngineError, Texts) {
    // The expected text is built with os_error_text, so the test does not depend on the system's
    // wording for ENOENT.
    EXPECT_EQ(engine_error_text(records::EngineError::io("/x/file", ENOENT)), "/x/file: " + os_error_text(ENOENT));
    EXPECT_EQ(engine_error_text(records::EngineError::rules("boom")), "error in the rules: boom");
    EXPECT_EQ(engine_error_text(records::EngineError::not_regular("/dev/null")), "/dev/null: not a regular file");
}

}  // namespace
}  // namespace vorlandmere::core
