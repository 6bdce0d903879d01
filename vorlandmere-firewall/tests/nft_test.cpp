// The nft runner against the real nft, in this test program's own network
// namespace (see main.cpp), and against fake programs for what real nft
// cannot be made to do (hang, fail silently, be missing).
#include "vorlandmere/firewall/nft.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fake_programs.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/firewall/render.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace vorlandmere;
using namespace vorlandmere::firewall;
using namespace vorlandmere::firewall::fakes;
using config::FwAddress;
using vorlandmere::testing::read_file;
using vorlandmere::testing::TempDir;

namespace {

FwAddress addr(const std::string& text) { return config::parse_fw_address(text).value(); }

// The service's own table with its default sets, freshly applied.
void apply_default_table() {
    auto script = render_ruleset_text(config::firewall_default(), {});
    ASSERT_TRUE(script.is_ok());
    auto r = nft_apply_text(*script);
    ASSERT_TRUE(r.is_ok()) << r.error();
}

NftOptions fake_nft(const std::string& path, std::chrono::nanoseconds limit = std::chrono::seconds(20)) {
    NftOptions o;
    o.paths = {"/nonexistent/nft", path};
    o.time_limit = limit;
    return o;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A process that was killed may stay a zombie until its new parent reaps
// it: gone means no such process, or only its zombie.
bool process_ended(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (process_gone(pid)) return true;
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        if (close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

TEST(Nft, TableAndSetElementsInOwnNamespace) {
    // The header alone succeeds whether or not the tables exist.
    for (int i = 0; i < 2; ++i) {
        auto r = nft_apply_text(kTableHeader);
        ASSERT_TRUE(r.is_ok()) << r.error();
    }
    EXPECT_EQ(nft_list_table(), std::nullopt);
    EXPECT_EQ(nft_list_set("c2_4"), std::vector<std::string>{});

    apply_default_table();
    const auto before = nft_list_table();
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(nft_list_set("c2_4"), std::vector<std::string>{}) << "a set without elements lists none";

    ASSERT_TRUE(add_set_element("c2_4", addr("198.18.0.5")).is_ok());
    EXPECT_EQ(nft_list_set("c2_4"), std::vector<std::string>{"198.18.0.5"});
    ASSERT_TRUE(add_set_element("c2_6", addr("2001:db8::7")).is_ok());
    EXPECT_EQ(nft_list_set("c2_6"), std::vector<std::string>{"2001:db8::7"});

    // Deleting what is not there is success; other errors are not.
    EXPECT_TRUE(delete_set_element("c2_4", addr("198.18.0.9")).is_ok());
    EXPECT_TRUE(delete_set_element("c2_4", addr("198.18.0.5")).is_ok());
    EXPECT_EQ(nft_list_set("c2_4"), std::vector<std::string>{});
    auto wrong_family = add_set_element("c2_4", addr("2001:db8::8"));
    ASSERT_TRUE(wrong_family.is_err());
    EXPECT_NE(wrong_family.error().find("Error: "), std::string::npos) << wrong_family.error();

    // The listing taken before puts the table back as it was.
    ASSERT_TRUE(restore_table_listing(before).is_ok());
    EXPECT_EQ(nft_list_set("c2_6"), std::vector<std::string>{});
    EXPECT_EQ(nft_list_table(), before);

    // With no listing the table did not exist: it goes.
    ASSERT_TRUE(restore_table_listing(std::nullopt).is_ok());
    EXPECT_EQ(nft_list_table(), std::nullopt);
    ASSERT_TRUE(delete_tables().is_ok());
    EXPECT_TRUE(delete_set_element("c2_4", addr("198.18.0.5")).is_ok()) << "no table: the element is gone too";
}

TEST(Nft, BatchesAreOneRunAndFallBackElementByElement) {
    apply_default_table();
    // Every other address, so the interval set cannot merge neighbours.
    std::vector<FwAddress> many;
    std::vector<std::string> words;
    for (int i = 0; i < 1000; ++i) {
        const std::string a = "10.1." + std::to_string(i / 100) + "." + std::to_string(2 * (i % 100) + 1);
        many.push_back(addr(a));
        words.push_back(a);
    }
    const uint64_t runs = nft_runs_started();
    auto added = add_set_elements("c2_4", many);
    ASSERT_TRUE(added.is_ok()) << added.error();
    EXPECT_EQ(nft_runs_started() - runs, 1u);
    auto listed = nft_list_set("c2_4");
    std::sort(listed.begin(), listed.end());
    std::sort(words.begin(), words.end());
    EXPECT_EQ(listed, words);

    // nft refuses the whole delete batch for one absent element; the
    // fallback deletes the rest one by one.
    const std::vector<FwAddress> some = {many[0], addr("10.9.9.9"), many[1]};
    const uint64_t before_delete = nft_runs_started();
    ASSERT_TRUE(delete_set_elements("c2_4", some).is_ok());
    EXPECT_EQ(nft_runs_started() - before_delete, 4u);
    EXPECT_EQ(nft_list_set("c2_4").size(), 998u);

    // A bad element of an add batch costs only itself.
    const std::vector<FwAddress> mixed = {addr("10.8.0.1"), addr("2001:db8::1"), addr("10.8.0.3")};
    auto partly = add_set_elements("c2_4", mixed);
    ASSERT_TRUE(partly.is_err());
    EXPECT_EQ(nft_list_set("c2_4").size(), 1000u);

    const uint64_t before_empty = nft_runs_started();
    EXPECT_TRUE(add_set_elements("c2_4", {}).is_ok());
    EXPECT_TRUE(delete_set_elements("c2_4", {}).is_ok());
    EXPECT_EQ(nft_runs_started(), before_empty) << "an empty batch runs nothing";
    ASSERT_TRUE(delete_tables().is_ok());
}

TEST(Nft, ErrorSummaries) {
    // Real nft output: three misspelt verdicts give three errors.
    auto refused = nft_apply_text(
        "table inet vorlandmere_prueba {\n\tchain c {\n"
        "\t\ttcp dport 22 acept\n\t\ttcp dport 23 acept\n\t\ttcp dport 24 acept\n\t}\n}\n");
    ASSERT_TRUE(refused.is_err());
    EXPECT_EQ(summarize_nft_error(refused.error()),
              "Error: syntax error, unexpected newline: \u00abtcp dport 22 acept\u00bb (y 2 m\u00e1s)");

    struct Case {
        const char* text;
        const char* summary;
    };
    const Case cases[] = {
        {"Error: Could not process rule: No such file or directory\n"
         "add @castigo4 { ip saddr limit rate over 20/minute }\n"
         "                          ^^^^^^^^^^^^^^^^^^^^^^^^^\n",
         "Error: Could not process rule: No such file or directory: "
         "\u00abadd @castigo4 { ip saddr limit rate over 20/minute }\u00bb"
         " \u2014 al n\u00facleo le falta un m\u00f3dulo de nftables (nft_limit o nft_dynset)"},
        // The same message about a rule without a meter is no module hint.
        {"Error: Could not process rule: No such file or directory\r\nadd rule inet t c drop\r\n",
         "Error: Could not process rule: No such file or directory: \u00abadd rule inet t c drop\u00bb"},
        // A caret line or an empty line is no context.
        {"x:1:1-3: Error: unknown identifier 'foo'\n   ^^^\n", "Error: unknown identifier 'foo'"},
        {"Error: one\n\nError: two\n", "Error: one (y 1 m\u00e1s)"},
        {"  Operation not permitted  \nsecond\n", "Operation not permitted"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(summarize_nft_error(c.text), c.summary) << c.text;
}

TEST(Nft, ElementWordsOfListings) {
    struct Case {
        const char* listing;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"elements = { 192.0.2.7 expires 9m58s, 198.51.100.3 expires 1m2s }", {"192.0.2.7", "198.51.100.3"}},
        {"\tset c2_4 {\n\t\telements = { 10.0.0.1,\n\t\t\t     10.0.0.3,\n\t\t\t     10.0.0.5 }\n\t}\n}\n",
         {"10.0.0.1", "10.0.0.3", "10.0.0.5"}},
        {"set s { type ipv4_addr\n }", {}},
        {"elements = { 10.0.0.1-10.0.0.9, , 2001:db8::/32 ", {"10.0.0.1-10.0.0.9", "2001:db8::/32"}},
    };
    for (const auto& c : cases) EXPECT_EQ(set_element_words(c.listing), c.words) << c.listing;
}

// An old listing restored later must not give its timed elements their
// remaining time anew: each "expires" runs down by the time since.
TEST(Nft, ListingsAgeByTheTimeSince) {
    using std::chrono::milliseconds;
    struct Case {
        std::string listing;
        milliseconds elapsed;
        std::string aged;
    };
    const Case cases[] = {
        {"elements = { 192.0.2.7 timeout 20s expires 19s992ms }", milliseconds(5000),
         "elements = { 192.0.2.7 timeout 20s expires 14992ms }"},
        {"{ 10.0.0.1 expires 9m58s, 2001:db8::/32 timeout 49d expires 1d2h3m4s5ms }", milliseconds(1000),
         "{ 10.0.0.1 expires 597000ms, 2001:db8::/32 timeout 49d expires 93783005ms }"},
        // Past its time: it leaves at once.
        {"192.0.2.7 timeout 20s expires 3s", milliseconds(60000), "192.0.2.7 timeout 20s expires 1ms"},
        {"192.0.2.7 timeout 20s expires 3s", milliseconds(0), "192.0.2.7 timeout 20s expires 3000ms"},
        // Nothing timed, or no duration after the word: unchanged.
        {"set c2_4 { type ipv4_addr; elements = { 45.9.1.1 } }", milliseconds(5000),
         "set c2_4 { type ipv4_addr; elements = { 45.9.1.1 } }"},
        {"expires soon", milliseconds(5000), "expires soon"},
        // A number no nft prints stays bounded instead of wrapping.
        {"expires 99999999999999999999d1s", milliseconds(0), "expires 864000000000001000ms"},
    };
    for (const Case& c : cases) EXPECT_EQ(age_listing(c.listing, c.elapsed), c.aged) << c.listing;
    // What the kernel takes back: a real listing, aged, applies and lists a
    // shorter time.
    auto applied = vorlandmere::testing::run_program(
        {"/usr/sbin/nft", "-f", "-"},
        std::string(kTableHeader) +
            "table inet vorlandmere_anv {\n\tset temporal4 { type ipv4_addr; flags interval, timeout; elements = { "
            "192.0.2.0-192.0.2.6 timeout 100s, 192.0.2.7 timeout 400s }; }\n}\n");
    ASSERT_EQ(applied.status, 0) << applied.err;
    const auto listing = nft_list_table();
    ASSERT_TRUE(listing);
    ASSERT_TRUE(restore_table_listing(age_listing(*listing, std::chrono::seconds(90))).is_ok());
    const auto aged = nft_list_table();
    ASSERT_TRUE(aged);
    EXPECT_NE(aged->find("192.0.2.0-192.0.2.6 timeout 1m40s expires 9s"), std::string::npos) << *aged;
    EXPECT_NE(aged->find("192.0.2.7 timeout 6m40s expires 5m9s"), std::string::npos) << *aged;
    ASSERT_TRUE(delete_tables().is_ok());
}

TEST(Nft, SetElementsFromATableListing) {
    // An empty set before a full one, a set whose name ends another's, and
    // elements that span lines, as `nft list table` prints them.
    const std::string listing =
        "table inet vorlandmere_anv {\n"
        "\tset castigo4 {\n\t\ttype ipv4_addr\n\t\tflags dynamic,timeout\n\t\ttimeout 10m\n\t}\n"
        "\tset castigo6 {\n\t\ttype ipv6_addr\n\t\telements = { 2001:db8::9 expires 9m58s }\n\t}\n"
        "\tset c2_4 {\n\t\ttype ipv4_addr\n\t\telements = { 198.18.0.5, 198.18.0.6,\n"
        "\t\t\t     203.0.113.9 }\n\t}\n"
        "\tset xc2_4 {\n\t\ttype ipv4_addr\n\t\telements = { 10.0.0.1 }\n\t}\n"
        "\tchain entrada {\n\t\tip saddr @c2_4 drop\n\t}\n"
        "}\n";
    struct Case {
        const char* set;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"castigo4", {}},
        {"castigo6", {"2001:db8::9"}},
        {"c2_4", {"198.18.0.5", "198.18.0.6", "203.0.113.9"}},
        {"c2_6", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(table_set_element_words(listing, c.set), c.words) << c.set;
}

TEST(Nft, FakeProgramFailuresAndLargeStreams) {
    TempDir dir;
    // Status 1 with nothing on standard error: an empty error text.
    const auto silent = fake_nft(write_script(dir / "silent", "exit 1\n"));
    auto r = nft_run({"list", "ruleset"}, std::nullopt, silent);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), "");
    EXPECT_EQ(summarize_nft_error(r.error()), "");

    // Killed by a signal counts as failure; its standard error is the text.
    auto killed = nft_run({}, std::nullopt, fake_nft(write_script(dir / "killed", "echo ' dying '>&2; kill -9 $$\n")));
    ASSERT_TRUE(killed.is_err());
    EXPECT_EQ(killed.error(), "dying");

    // The arguments arrive as words, standard input is the null device
    // without input, and invalid UTF-8 is replaced.
    const auto echo = fake_nft(write_script(dir / "echo",
                                            "for a in \"$@\"; do printf '<%s>' \"$a\"; done; cat; printf '\\377'\n"));
    auto words = nft_run({"add", "element", "{ 1.2.3.4 }", "$(id)"}, std::nullopt, echo);
    ASSERT_TRUE(words.is_ok()) << words.error();
    EXPECT_EQ(*words, "<add><element><{ 1.2.3.4 }><$(id)>\uFFFD");

    // A 200 KB script in and as much out on both streams does not stall.
    const auto chatty = fake_nft(write_script(dir / "chatty",
                                              "n=$(wc -c)\n"
                                              "head -c 300000 /dev/zero | tr '\\0' e >&2\n"
                                              "head -c 300000 /dev/zero | tr '\\0' o\n"
                                              "echo \" $n\"\n"));
    const std::string big(200 * 1024, 'x');
    auto streamed = nft_apply_text(big, chatty);
    ASSERT_TRUE(streamed.is_ok()) << streamed.error();
    EXPECT_EQ(streamed->size(), 300000u + 1 + std::to_string(big.size()).size() + 1);
    EXPECT_EQ(streamed->substr(300000), " " + std::to_string(big.size()) + "\n");

    // A path that exists but cannot be run.
    const auto dir_as_nft = fake_nft(dir.path());
    auto spawn = nft_run({}, std::nullopt, dir_as_nft);
    ASSERT_TRUE(spawn.is_err());
    EXPECT_EQ(spawn.error().rfind("no se pudo ejecutar " + dir.path() + ": ", 0), 0u) << spawn.error();
    const uint64_t runs = nft_runs_started();
    EXPECT_EQ(add_set_elements("c2_4", {addr("192.0.2.1"), addr("192.0.2.3")}, dir_as_nft).error(), spawn.error());
    EXPECT_EQ(nft_runs_started(), runs) << "nothing started, nothing counted";
}

TEST(Nft, HungNftIsKilledAtTheLimit) {
    TempDir dir;
    const auto hung = fake_nft(write_script(dir / "nft",
                                            "echo $$ > '" + dir / "pid" + "'\n"
                                            "sleep 60 &\n"
                                            "echo $! > '" + dir / "child" + "'\n"
                                            "wait\n"),
                               std::chrono::seconds(1));
    const auto start = std::chrono::steady_clock::now();
    auto r = nft_apply_text(kTableHeader, hung);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), "nft no termin\u00f3 en 1 s y se detuvo");
    EXPECT_LT(took, std::chrono::seconds(2));
    const pid_t pid = std::stoi(read_file(dir / "pid"));
    const pid_t child = std::stoi(read_file(dir / "child"));
    EXPECT_TRUE(process_gone(pid)) << "nft itself is reaped";
    EXPECT_TRUE(process_ended(child)) << "what nft started is killed too";

    // A batch that ran out of time is not tried again element by element.
    const uint64_t runs = nft_runs_started();
    auto batch = add_set_elements("c2_4", {config::parse_fw_address("192.0.2.1").value(),
                                           config::parse_fw_address("192.0.2.3").value()},
                                  hung);
    ASSERT_TRUE(batch.is_err());
    EXPECT_EQ(batch.error(), "nft no termin\u00f3 en 1 s y se detuvo");
    EXPECT_EQ(nft_runs_started() - runs, 1u);
}

TEST(Nft, MissingProgram) {
    NftOptions none;
    none.paths = {"/nonexistent/nft", "/nonexistent/sbin/nft"};
    EXPECT_EQ(find_nft(none), std::nullopt);
    const std::string text = "no est\u00e1 nftables (el programa \u00abnft\u00bb): instale el paquete nftables";
    const uint64_t runs = nft_runs_started();
    auto r = nft_run({"list", "ruleset"}, std::nullopt, none);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), text);
    EXPECT_EQ(nft_list_table(none), std::nullopt);
    EXPECT_EQ(nft_list_set("c2_4", none), std::vector<std::string>{});
    EXPECT_EQ(add_set_element("c2_4", addr("192.0.2.1"), none).error(), text);
    EXPECT_EQ(delete_set_element("c2_4", addr("192.0.2.1"), none).error(), text);
    EXPECT_EQ(add_set_elements("c2_4", {addr("192.0.2.1"), addr("192.0.2.3")}, none).error(), text);
    EXPECT_EQ(delete_tables(none).error(), text);
    EXPECT_EQ(nft_runs_started(), runs);
    // The service's default: the first existing of the four usual places.
    EXPECT_EQ(find_nft(), "/usr/sbin/nft");
}

TEST(Nft, OtherFirewallsFromTheServiceManager) {
    TempDir dir;
    ::mkdir((dir / "bin").c_str(), 0755);
    fake_systemctl(dir / "bin", "firewalld");
    {
        ScopedEnv path("PATH", dir / "bin" + ":/usr/bin:/bin");
        EXPECT_EQ(other_firewalls(std::chrono::seconds(20)), std::vector<std::string>{"firewalld"});
    }
    {
        fake_systemctl(dir / "bin", "ufw firewalld");
        ScopedEnv path("PATH", dir / "bin");
        EXPECT_EQ(other_firewalls(std::chrono::seconds(20)), (std::vector<std::string>{"firewalld", "ufw"}));
    }
    {
        // Reached only through a relative or empty entry: never run.
        write_script(dir / "bin/systemctl", "touch '" + dir / "ran" + "'\nexit 0\n");
        const std::string old_cwd = std::filesystem::current_path();
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
        {
            ScopedEnv path("PATH", "bin::.");
            EXPECT_EQ(other_firewalls(std::chrono::seconds(20)), std::vector<std::string>{});
        }
        ASSERT_EQ(::chdir((dir / "bin").c_str()), 0);
        {
            ScopedEnv path("PATH", ":");
            EXPECT_EQ(other_firewalls(std::chrono::seconds(20)), std::vector<std::string>{});
        }
        ASSERT_EQ(::chdir(old_cwd.c_str()), 0);
        EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
    }
    {
        // A hung service manager counts as no firewall, within the limit.
        write_script(dir / "bin/systemctl", "exec sleep 60\n");
        ScopedEnv path("PATH", dir / "bin");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(other_firewalls(std::chrono::milliseconds(500)), std::vector<std::string>{});
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    {
        ScopedEnv path("PATH", dir / "nothing-here");
        EXPECT_EQ(other_firewalls(std::chrono::seconds(20)), std::vector<std::string>{});
    }
}
