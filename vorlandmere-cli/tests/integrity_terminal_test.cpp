// The integrity check as users see it on a terminal: the program in a tmux
// pane over a package manager that takes its time, read back with
// capture-pane while it runs and once it has ended.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::zivize {
namespace {

using vorlandmere::testing::run_program;

// In local mode with settings and folders of its own: nothing of the
// service or of the system's state is touched.
class IntegrityInTmux : public ::testing::Test {
protected:
    void SetUp() override {
        if (run_program({"tmux", "-V"}).status != 0) GTEST_SKIP() << "tmux is missing";
        if (::access("/var/lib/dpkg/status", F_OK) != 0) GTEST_SKIP() << "no dpkg database";
        socket_ = "vl-integ-" + std::to_string(::getpid());
        // A dpkg whose database holds 40 packages: each group of them takes
        // a second to verify, and two owners are known of the four paths
        // reported.
        ::mkdir((dir_ / "bin").c_str(), 0755);
        script("dpkg-query", "i=0; while [ $i -lt 40 ]; do printf 'pk%02d\\tinstall ok installed\\n' $i; i=$((i+1)); done");
        script("dpkg",
               "case \"$1\" in\n"
               "--verify) shift; sleep 1; for p in \"$@\"; do case \"$p\" in\n"
               "  pk05) echo '??5??????   /usr/bin/vl-b'; echo '??5??????   /usr/bin/vl-a';;\n"
               "  pk30) echo 'missing     /usr/sbin/vl-c';;\n"
               "  pk39) echo '??5??????   /usr/bin/vl-d';;\n"
               "  esac; done;;\n"
               "-S) shift; for p in \"$@\"; do case \"$p\" in\n"
               "  /usr/bin/vl-a|/usr/sbin/vl-c) echo \"vl-uno: $p\";;\n"
               "  /usr/bin/vl-b) echo \"vl-dos: $p\";;\n"
               "  *) echo \"dpkg-query: no path found matching pattern $p\" >&2;;\n"
               "  esac; done;;\n"
               "*) exit 9;;\nesac");
        ::mkdir((dir_ / "sig").c_str(), 0755);
        vorlandmere::testing::write_file(dir_ / "sig/a.hdb",
                                         "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f\tEICAR-Test-File\n");
        config_ = dir_ / "c.toml";
        vorlandmere::testing::write_file(config_, "[realtime]\nenabled = false\n[engine]\nsignatures_dir = \"" + dir_ / "sig" +
                                                      "\"\nallow_unsigned_signatures = true\n[quarantine]\ndir = \"" +
                                                      dir_ / "q" + "\"\n[logging]\nevents_file = \"" + dir_ / "e.jsonl" +
                                                      "\"\n");
    }
    void script(const std::string& name, const std::string& body) {
        const std::string path = dir_ / ("bin/" + name);
        vorlandmere::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }
    void TearDown() override {
        if (!socket_.empty()) (void)tmux({"kill-server"});
    }
    vorlandmere::testing::RunResult tmux(std::vector<std::string> words) {
        words.insert(words.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
        return run_program(words, {}, 20);
    }
    // The program with its output into pipes.
    vorlandmere::testing::RunResult piped(const std::string& options) {
        return run_program({"/bin/sh", "-c",
                            "PATH=" + dir_ / "bin" + ":/usr/bin:/bin VORLANDMERE_ANV_LANG=es_ES.UTF-8 " + VORLANDMERE_ZIVIZE +
                                " --sin-daemon --config " + config_ + " integridad " + options},
                           {}, 60);
    }
    std::string screen() { return tmux({"capture-pane", "-p"}).out; }
    // The whole pane with what scrolled off, wrapped lines joined.
    std::string history() { return tmux({"capture-pane", "-p", "-J", "-S", "-200"}).out; }
    bool wait_for(const std::string& text, int tenths) {
        for (int i = 0; i < tenths; ++i) {
            if (screen().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string es(std::string_view key, const i18n::Args& args = {}) { return i18n::tr_args(i18n::Lang::Es, key, args); }
    std::string es_plural(std::string_view key, int64_t n, const i18n::Args& args = {}) {
        return i18n::tr_plural(i18n::Lang::Es, key, n, args);
    }

    vorlandmere::testing::TempDir dir_;
    std::string config_;
    std::string socket_;
};

TEST_F(IntegrityInTmux, ProgressWhileRunningThenSummary) {
    const std::string script = "PATH=" + dir_ / "bin" + ":/usr/bin:/bin VORLANDMERE_ANV_LANG=es_ES.UTF-8 " +
                               VORLANDMERE_ZIVIZE + " --sin-daemon --config " + config_ + " integridad; echo fin $?; sleep 60";
    ASSERT_EQ(tmux({"new-session", "-d", "-x", "80", "-y", "24", "sh", "-c", script}).status, 0);

    // While the manager runs: one line, redrawn in place with the packages
    // verified so far and the time.
    const std::string after_one_group = es_plural("cli.integrity.progress_packages", 40, {{"done", "16"}, {"took", ""}});
    ASSERT_TRUE(wait_for(after_one_group, 60)) << screen();
    const std::string mid = screen();
    std::size_t lines_with_it = 0;
    const std::string running = after_one_group.substr(0, after_one_group.find("16"));
    for (std::size_t at = mid.find(running); at != std::string::npos; at = mid.find(running, at + 1)) ++lines_with_it;
    EXPECT_EQ(lines_with_it, 1u) << mid;
    ASSERT_TRUE(wait_for(es_plural("cli.integrity.progress_packages", 40, {{"done", "32"}, {"took", ""}}), 60)) << screen();

    ASSERT_TRUE(wait_for("fin 1", 100)) << screen();
    const std::string end = history();
    // The line is gone once the results are there, and the results end with
    // the counts and the time.
    EXPECT_EQ(end.find(running), std::string::npos) << end;
    EXPECT_NE(end.find("    " + es("cli.integrity.package", {{"package", "vl-uno"}}) + "\n      - /usr/bin/vl-a\n"),
              std::string::npos)
        << end;
    const std::string summary_start =
        es("cli.integrity.summary", {{"findings", es_plural("count.findings", 2)},
                                     {"files", es_plural("cli.integrity.affected", 4)},
                                     {"took", ""}});
    EXPECT_NE(end.find(summary_start.substr(0, summary_start.size() - 1)), std::string::npos) << end;
}

// Not a terminal: no progress line, nothing but the results.
TEST_F(IntegrityInTmux, NoProgressIntoAPipe) {
    const auto r = piped("");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    // The evidence under the package that installed each path, in the order
    // of the package names; the path dpkg knows no owner of last.
    auto package = [&](const std::string& name) { return "    " + es("cli.integrity.package", {{"package", name}}) + "\n"; };
    const std::string unowned = "    " + es("cli.integrity.no_package") + "\n";
    EXPECT_NE(r.out.find(package("vl-dos") + "      - /usr/bin/vl-b\n" + package("vl-uno") + "      - /usr/bin/vl-a\n" +
                         unowned + "      - /usr/bin/vl-d\n\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(package("vl-uno") + "      - /usr/sbin/vl-c\n\n"), std::string::npos) << r.out;
}

// Asked for JSON, the findings keep their shape: no package in them.
TEST_F(IntegrityInTmux, JsonKeepsItsShape) {
    const auto r = piped("--json");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.find("vl-uno"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"/usr/bin/vl-a\",\n      \"/usr/bin/vl-b\",\n      \"/usr/bin/vl-d\""), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vorlandmere::zivize
