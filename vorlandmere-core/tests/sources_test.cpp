/*
 * Checks how collect_rule_sources gathers rule texts and hash lists from a signature folder and a
 * custom rules folder, and which entries it refuses with a warning. Most tests build a Folders
 * fixture, fill it through put and make_bundle, run collect and compare names, texts and warnings
 * in their exact order. The public half of the test key is the only key passed in, so bundles have
 * to verify against it. Several tests skip themselves without root, because they need files owned
 * by root next to files owned by others.
 */
#include "vorlandmere/core/sources.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "fixtures.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::core {
namespace {

using testing::BundleSpec;
using testing::make_bundle;
using testing::test_key;
using testing::write_file;

// A signature folder and a custom rules folder, both root-owned 0755.
struct Folders {
    // Must stay the first member: sig and local are initialised from it, and members are built in
    // the order they are declared.
    testing::TempDir tmp;
    std::string sig = tmp / "signatures";
    std::string local = tmp / "rules.d";
    // The chmod calls repeat the modes because mkdir applies the process umask: under umask 077
    // the folders would end up 0700 instead of 0755. The temporary directory itself is set to 0755
    // as well.
    Folders() {
        ::mkdir(sig.c_str(), 0755);
        ::mkdir(local.c_str(), 0755);
        ::chmod(sig.c_str(), 0755);
        ::chmod(local.c_str(), 0755);
        ::chmod(tmp.path().c_str(), 0755);
    }
    // Static, so a test can pass a folder other than the fixture's own, such as a symbolic link or
    // a path that does not exist.
    static config::Engine settings(std::string sig, std::string local, bool allow_unsigned) {
        config::Engine e;
        e.signatures_dir = std::move(sig);
        e.local_rules_dir = std::move(local);
        e.allow_unsigned_signatures = allow_unsigned;
        return e;
    }
    // Plain files in the signature folder are refused unless the caller passes true here. The
    // custom rules folder gives its rules either way.
    RuleSources collect(bool allow_unsigned = false) const {
        std::vector<Ed25519PublicKey> keys{test_key().pub};
        return collect_rule_sources(settings(sig, local, allow_unsigned), keys);
    }
};

// The mode is set after writing, so it does not depend on the umask. Otherwise a 0664 file could
// come out as 0644 and the group-writable cases would check nothing.
void put(const std::string& path, std::string_view text, mode_t mode = 0644) {
    write_file(path, text);
    ::chmod(path.c_str(), mode);
}

// Keeps the order of the sources, so comparing the result checks the order as well as the content.
std::vector<std::string> names(const std::vector<RuleSource>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.name);
    return out;
}

// The effective user id is what decides whether the chown calls in these tests may succeed.
bool is_root() { return ::geteuid() == 0; }

TEST(PathExtension, Table) {
    // The extension is the text after the last dot of the last path part, with its case kept:
    // "b.tar.GZ" gives "GZ", while the dot in "dir.d/file" belongs to the folder and gives
    // nothing. A leading dot alone, as in ".bashrc", starts a name and not an extension. The last
    // entry is malformed UTF-8, since 0xC3 must be followed by a continuation byte and "(" is
    // none.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b.yar", "yar"},  {"b.tar.GZ", "GZ"},  {".bashrc", ""}, {"..", ""},   {"/x/..", ""},
        {"noext", ""},        {"a.", ""},          {"dir.d/file", ""}, {"a..b.yara", "yara"},
        {"a.\xC3(", ""},
    };
    for (const auto& [path, ext] : cases) EXPECT_EQ(path_extension(path), ext) << path;
}

TEST(RuleSources, UnsignedPlainFilesAreIgnoredByDefault) {
    Folders f;
    put(f.sig + "/a.yar", "rule a { condition: true }");
    put(f.sig + "/b.hdb", "");
    put(f.sig + "/notes.txt", "ignored silently");
    RuleSources s = f.collect();
    EXPECT_TRUE(s.rules.empty());
    EXPECT_TRUE(s.hash_lists.empty());
    // The whole list is compared, which also shows that notes.txt left no warning. The empty b.hdb
    // is refused with the same text as a.yar, whatever it contains.
    EXPECT_EQ(s.warnings, (std::vector<std::string>{
                              f.sig + "/a.yar ignored: vendor signatures must come in signed .esig bundles",
                              f.sig + "/b.hdb ignored: vendor signatures must come in signed .esig bundles"}));
}

TEST(RuleSources, AllowedPlainFilesPassTheOwnerChecks) {
    if (!is_root()) GTEST_SKIP() << "needs root to own test files as root and others";
    Folders f;
    put(f.sig + "/a.yar", "rule a { condition: true }");
    put(f.sig + "/b.hdb", "list");
    put(f.sig + "/c.yara", "rule c { condition: true }", 0664);  // group-writable
    put(f.sig + "/d.yar", "rule d { condition: true }");
    // User 65534 stands for any owner other than root; the group stays 0, so only the owner can
    // cause the refusal.
    ASSERT_EQ(::chown((f.sig + "/d.yar").c_str(), 65534, 0), 0);
    // The link points to a.yar, which is itself accepted, so the refusal must come from the link
    // and not from its target.
    ASSERT_EQ(::symlink((f.sig + "/a.yar").c_str(), (f.sig + "/e.yar").c_str()), 0);
    // The bytes 0xff and 0xfe cannot occur in UTF-8. This file passes the owner check and fails
    // later, on reading, which is why its warning carries the text of EILSEQ.
    put(f.sig + "/f.yar", "\xff\xfe not text");
    RuleSources s = f.collect(true);
    EXPECT_EQ(names(s.rules), (std::vector<std::string>{"a.yar"}));
    EXPECT_EQ(names(s.hash_lists), (std::vector<std::string>{"b.hdb"}));
    EXPECT_EQ(s.rules[0].text, "rule a { condition: true }");
    const std::string unsafe = " ignored: it must be owned by root and not writable by others";
    EXPECT_EQ(s.warnings, (std::vector<std::string>{
                              f.sig + "/c.yara" + unsafe, f.sig + "/d.yar" + unsafe, f.sig + "/e.yar" + unsafe,
                              f.sig + "/f.yar ignored: it could not be read (" + os_error_text(EILSEQ) + ")"}));
}

TEST(RuleSources, MissingSignatureFolderStillReadsLocalRules) {
    Folders f;
    ::rmdir(f.sig.c_str());
    put(f.local + "/mine.yar", "rule m { condition: true }");
    RuleSources s = f.collect();
    // A missing signature folder is reported through dir_error and not as a warning, and
    // collecting goes on with the custom rules.
    ASSERT_TRUE(s.dir_error.has_value());
    EXPECT_EQ(*s.dir_error, os_error_text(ENOENT));
    EXPECT_TRUE(s.warnings.empty());
    EXPECT_EQ(names(s.local_rules), (std::vector<std::string>{"local:mine.yar"}));
}

TEST(RuleSources, BundlesMergeByHighestSerial) {
    Folders f;
    // a.esig sorts first but has the lower serial.
    put(f.sig + "/a.esig", make_bundle(BundleSpec{3, 30, {{"x.yar", "from a"}, {"only-a.hdb", "a"}, {"x.yar", "dup"}}, {}}));
    put(f.sig + "/b.esig", make_bundle(BundleSpec{5, 50, {{"y.yar", "from b"}, {"x.yar", "from b"}}, {}}));
    // Neither NOEXT nor z.YAR appears in the results below, so extensions inside a bundle are
    // matched with their case, and entries that do not match are dropped without a warning.
    put(f.sig + "/c.esig", make_bundle(BundleSpec{5, 51, {{"y.yar", "from c"}, {"NOEXT", "n"}, {"z.YAR", "z"}}, {}}));
    RuleSources s = f.collect();
    EXPECT_TRUE(s.warnings.empty());
    EXPECT_EQ(s.bundles, (std::vector<BundleStatus>{{"a.esig", 3, 30}, {"b.esig", 5, 50}, {"c.esig", 5, 51}}));
    // x.yar keeps its place but comes from b; y.yar from b (equal serial, first in folder order).
    EXPECT_EQ(names(s.rules), (std::vector<std::string>{"b.esig:x.yar", "b.esig:y.yar"}));
    EXPECT_EQ(s.rules[0].text, "from b");
    // The merge works per entry and not per bundle: only-a.hdb survives although its bundle has
    // the lowest serial.
    EXPECT_EQ(names(s.hash_lists), (std::vector<std::string>{"a.esig:only-a.hdb"}));
}

TEST(RuleSources, RefusedBundlesAndBadEntries) {
    Folders f;
    // One entry is malformed UTF-8 and the other is fine, to show that a bad entry costs only
    // itself and not the bundle.
    std::string good = make_bundle(BundleSpec{1, 1, {{"bin.yar", "\xC3("}, {"ok.hdb", "h"}}, {}});
    std::string bad = good;
    // The bit is flipped after signing. The expected message is the one about the signature, so
    // the change must leave the bundle recognisable as a bundle.
    bad[20] ^= 1;
    put(f.sig + "/bad.esig", bad);
    put(f.sig + "/good.esig", good);
    ::mkdir((f.sig + "/dir.esig").c_str(), 0755);
    RuleSources s = f.collect();
    // This list holds bare file names, while the REJECTED warnings carry the full path. The folder
    // dir.esig lands here too, because reading it fails with EISDIR.
    EXPECT_EQ(s.rejected, (std::vector<std::string>{"bad.esig", "dir.esig"}));
    EXPECT_EQ(s.warnings,
              (std::vector<std::string>{
                  f.sig + "/bad.esig REJECTED: the digital signature is not valid: the bundle was tampered with or "
                          "does not come from the vendor",
                  f.sig + "/dir.esig REJECTED: " + os_error_text(EISDIR),
                  "good.esig: bin.yar is not UTF-8 text"}));
    EXPECT_EQ(names(s.hash_lists), (std::vector<std::string>{"good.esig:ok.hdb"}));
    EXPECT_EQ(s.bundles.size(), 1u);
}

TEST(RuleSources, UnsafeCustomRulesFolderIsRefusedWhole) {
    if (!is_root()) GTEST_SKIP() << "needs root to own test folders as root and others";
    struct Case {
        const char* what;
        // Must return void, because ASSERT_EQ needs that. A failed assertion inside leaves only
        // this function, not the test around it.
        std::function<void(const std::string&)> spoil;
    };
    const Case cases[] = {
        {"mode 0775", [](const std::string& d) { ::chmod(d.c_str(), 0775); }},
        {"mode 0757", [](const std::string& d) { ::chmod(d.c_str(), 0757); }},
        {"owned by nobody", [](const std::string& d) { ASSERT_EQ(::chown(d.c_str(), 65534, 0), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets new folders, so the mode or owner spoilt by one case cannot affect the
        // next.
        Folders f;
        put(f.local + "/mine.yar", "rule m { condition: true }");
        c.spoil(f.local);
        RuleSources s = f.collect();
        EXPECT_TRUE(s.local_rules.empty());
        // Exactly one warning, for the folder: its files are not judged one by one.
        EXPECT_EQ(s.warnings, (std::vector<std::string>{
                                  f.local + " ignored: it must be owned by root and not writable by others"}));
    }
    // A symbolic link to a good folder is refused as well.
    Folders f;
    put(f.local + "/mine.yar", "rule m { condition: true }");
    std::string link = f.tmp / "link.d";
    ASSERT_EQ(::symlink(f.local.c_str(), link.c_str()), 0);
    std::vector<Ed25519PublicKey> keys{test_key().pub};
    // Calls the collector directly, since collect would pass the real folder instead of the link.
    RuleSources s = collect_rule_sources(Folders::settings(f.sig, link, false), keys);
    EXPECT_TRUE(s.local_rules.empty());
    EXPECT_EQ(s.warnings.size(), 1u);
    // A folder that does not exist is no problem at all.
    RuleSources none = collect_rule_sources(Folders::settings(f.sig, f.tmp / "absent", false), keys);
    EXPECT_TRUE(none.warnings.empty());
}

TEST(RuleSources, CustomRulesFolderFiles) {
    if (!is_root()) GTEST_SKIP() << "needs root to own test files as root and others";
    Folders f;
    put(f.local + "/a.yar", "rule a { condition: true }");
    put(f.local + "/b.hdb", "list");
    // Mode 0620 lets the group write, which is enough for a refusal.
    put(f.local + "/c.yara", "rule c { condition: true }", 0620);
    put(f.local + "/d.yar", "rule d { condition: true }");
    ASSERT_EQ(::chown((f.local + "/d.yar").c_str(), 1000, 0), 0);
    ASSERT_EQ(::symlink((f.local + "/a.yar").c_str(), (f.local + "/e.yar").c_str()), 0);
    put(f.local + "/f.esig", make_bundle(BundleSpec{}));
    ::mkdir((f.local + "/g.yar").c_str(), 0755);
    // Unsigned files are not allowed in this call, yet a.yar and b.hdb are taken: that setting
    // governs the signature folder only.
    RuleSources s = f.collect();
    EXPECT_EQ(names(s.local_rules), (std::vector<std::string>{"local:a.yar"}));
    EXPECT_EQ(names(s.hash_lists), (std::vector<std::string>{"local:b.hdb"}));
    // The bundle f.esig is skipped here without a warning, since bundles are read from the
    // signature folder only.
    EXPECT_TRUE(s.bundles.empty());
    const std::string unsafe = " ignored: it must be owned by root and not writable by others";
    EXPECT_EQ(s.warnings, (std::vector<std::string>{
                              f.local + "/c.yara" + unsafe, f.local + "/d.yar" + unsafe, f.local + "/e.yar" + unsafe,
                              f.local + "/g.yar ignored: it could not be read (" + os_error_text(EISDIR) + ")"}));
}

TEST(RuleSources, HashListOrderIsPlainThenBundlesThenLocal) {
    if (!is_root()) GTEST_SKIP() << "needs root-owned files";
    Folders f;
    put(f.sig + "/p.hdb", "plain");
    put(f.sig + "/v.esig", make_bundle(BundleSpec{1, 1, {{"b.hdb", "bundled"}}, {}}));
    put(f.local + "/l.hdb", "local");
    RuleSources s = f.collect(true);
    // The names are chosen so that this order differs from the alphabetical one, where the local
    // list would come first.
    EXPECT_EQ(names(s.hash_lists), (std::vector<std::string>{"p.hdb", "v.esig:b.hdb", "local:l.hdb"}));
}

}  // namespace
}  // namespace vorlandmere::core
