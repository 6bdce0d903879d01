/*
 * Checks how the client settles who it is from two files in its directory, a 32-byte key seed and
 * an agent id, and how it describes its host. The id decides what a bad key means: without one a
 * new key is made, with one the client refuses to go on, since a new key would not be the one it
 * enrolled with. Each identity case gets a directory of its own and compares the log, the result
 * and the files left behind. The host tests give the reader a root directory of their own instead
 * of the machine's.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "console_test_util.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/console/host_info.hpp"
#include "vorlandmere/console/identity.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace vorlandmere;
using namespace vorlandmere::console;
using vorlandmere::console::testing::console_records;
using vorlandmere::console::testing::Logged;
using vorlandmere::testing::TempDir;
using vorlandmere::testing::write_file;

namespace {

std::string slurp(const std::string& p) { return vorlandmere::testing::read_file(p); }

// Keeps the permission bits and drops the file type. A failed stat gives 0, which cannot pass for
// the 0600 expected below.
mode_t mode_of(const std::string& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace

TEST(ConsoleIdentity, KeyAndAgentIdTable) {
    struct Case {
        const char* name;
        std::optional<std::string> key;       // identity.key's bytes
        std::optional<std::string> agent_id;  // agent.id's bytes
        bool goes_on;
        bool new_key;
        // A function and not a list, because the records name the directory, which exists only
        // once the case runs.
        std::function<std::vector<Logged>(const std::string& dir)> logged;
    };
    // The error is captured by value: the returned function is called long after this one has
    // ended.
    const auto lost = [](std::string error) {
        return [error](const std::string& dir) {
            return std::vector<Logged>{{log::Level::Error,
                                        i18n::t("svc.console.identity_lost", {{"error", error}, {"dir", dir}}),
                                        {{"archivo", dir + "/identity.key"}}}};
        };
    };
    const auto regenerated = [](std::size_t n) {
        return [n](const std::string& dir) {
            const std::string why = i18n::t("svc.console.identity_bad_size", {{"n", std::to_string(n)}});
            return std::vector<Logged>{{log::Level::Warn, i18n::t("svc.console.identity_regenerated", {{"error", why}}),
                                        {{"archivo", dir + "/identity.key"}}}};
        };
    };
    const auto nothing = [](const std::string&) { return std::vector<Logged>{}; };
    const std::string seed(32, 'k');
    // A key of 31, 33 or 0 bytes is replaced only when there is no agent id, and an id of nothing
    // but blanks counts as none. With an id, a wrong size and a missing file both stop the client;
    // " abc\n" is reported as abc.
    const Case cases[] = {
        {"nothing there", std::nullopt, std::nullopt, true, true, nothing},
        {"usable, enrolled", seed, "A1", true, false, nothing},
        {"usable, not enrolled", seed, std::nullopt, true, false, nothing},
        {"31 bytes, not enrolled", std::string(31, 'k'), std::nullopt, true, true, regenerated(31)},
        {"33 bytes, not enrolled", std::string(33, 'k'), std::nullopt, true, true, regenerated(33)},
        {"empty key, blank agent id", std::string(), " \n\t", true, true, regenerated(0)},
        {"31 bytes, enrolled", std::string(31, 'k'), "A1", false, false,
         lost(i18n::t("svc.console.identity_bad_size", {{"n", "31"}}))},
        {"missing, enrolled", std::nullopt, " abc\n", false, false,
         lost(i18n::t("svc.console.identity_missing", {{"agent", "abc"}}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string dir = tmp.path();
        const std::string key_path = dir + "/identity.key";
        if (c.key) write_file(key_path, *c.key);
        if (c.agent_id) write_file(dir + "/agent.id", *c.agent_id);
        log::Capture cap;
        auto id = establish_identity(dir);
        EXPECT_EQ(console_records(cap), c.logged(dir));
        ASSERT_EQ(id.has_value(), c.goes_on);
        if (!c.goes_on) {
            // Untouched, and no request could be signed.
            EXPECT_EQ(std::filesystem::exists(key_path), c.key.has_value());
            if (c.key) {
                EXPECT_EQ(slurp(key_path), *c.key);
            }
            continue;
        }
        const std::string stored = slurp(key_path);
        ASSERT_EQ(stored.size(), 32u);
        // Permissions are checked only for a key the client wrote itself; the usable one was put
        // there by the test.
        if (c.new_key) {
            EXPECT_NE(stored, seed);
            EXPECT_EQ(mode_of(key_path), 0600u);
        } else {
            EXPECT_EQ(stored, seed);
        }
        // The key in use must be the one on disk, or the next start would sign as somebody else.
        // The public key is derived again from the stored bytes to compare.
        auto again = SigningKey::from_seed(std::span(reinterpret_cast<const uint8_t*>(stored.data()), 32));
        EXPECT_EQ(id->key.public_key(), again->public_key());
        EXPECT_EQ(id->agent_id, read_agent_id(dir));
        EXPECT_FALSE(std::filesystem::exists(config::temp_sibling_path(key_path))) << "a temporary was left";
    }
}

TEST(ConsoleIdentity, AgentIdIsTrimmed) {
    TempDir tmp;
    EXPECT_EQ(read_agent_id(tmp.path()), std::nullopt);
    // Only the ends are trimmed, so "a b" keeps its inner blank; an empty or blank file reads the
    // same as a missing one.
    for (const auto& [text, want] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"A1", "A1"}, {" abc\n", "abc"}, {"\t \n", std::nullopt}, {"", std::nullopt}, {"a b", "a b"}}) {
        write_file(tmp / "agent.id", text);
        EXPECT_EQ(read_agent_id(tmp.path()), want) << text;
    }
}

TEST(ConsoleIdentity, UnreadableKeyIsUnusable) {
    TempDir tmp;
    // A directory in the key's place makes reading fail even for root, whom permission bits would
    // not stop.
    ASSERT_EQ(::mkdir((tmp / "identity.key").c_str(), 0700), 0);
    KeyFile k = read_key_file(tmp / "identity.key");
    EXPECT_EQ(k.state, KeyFile::State::Unusable);
    EXPECT_NE(k.reason.find("os error"), std::string::npos) << k.reason;
}

TEST(ConsoleHost, PrettyName) {
    // The first line that starts exactly with the key wins, so the indented one is passed over.
    // Double quotes are stripped from both ends, however many, while single quotes stay and
    // escapes are not decoded: the value "a \"b\"" loses its last two quotes and keeps the
    // backslash before them.
    const std::pair<const char*, const char*> cases[] = {
        {"NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n", "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME=Plain\r\n", "Plain"},
        {"PRETTY_NAME=\"\"Two\"\"", "Two"},
        {"PRETTY_NAME='single'", "'single'"},
        {"PRETTY_NAME=\"a \\\"b\\\"\"", "a \\\"b\\"},
        {" PRETTY_NAME=\"indented\"\nPRETTY_NAME=second\nPRETTY_NAME=third", "second"},
        {"NAME=x\n", "Linux"},
        {"", "Linux"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(pretty_name(text), want) << text;
}

TEST(ConsoleHost, ReadsItsFilesUnderTheRoot) {
    TempDir root;
    std::filesystem::create_directories(root / "proc/sys/kernel");
    std::filesystem::create_directories(root / "etc");
    write_file(root / "proc/sys/kernel/hostname", "  maquina\n");
    write_file(root / "proc/sys/kernel/osrelease", "6.1.0-test\n");
    write_file(root / "etc/os-release", "PRETTY_NAME=\"Prueba 1\"\n");
    HostInfo h = host_info(root.path());
    EXPECT_EQ(h.hostname, "maquina");
    EXPECT_EQ(h.os, "Prueba 1");
    EXPECT_EQ(h.kernel, "6.1.0-test");
    EXPECT_EQ(h.arch, "x86_64");

    // With no files at all the system name falls back to Linux, while host name and kernel stay
    // empty.
    TempDir empty;
    h = host_info(empty.path());
    EXPECT_EQ(h.hostname, "");
    EXPECT_EQ(h.os, "Linux");
    EXPECT_EQ(h.kernel, "");
}
