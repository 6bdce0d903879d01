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
        // A dpkg that verifies slowly and finds two altered binaries and a
        // missing one.
        ::mkdir((dir_ / "bin").c_str(), 0755);
        const std::string fake = dir_ / "bin/dpkg";
        vorlandmere::testing::write_file(fake,
                                         "#!/bin/sh\nsleep 3\n"
                                         "echo '??5??????   /usr/bin/vl-a'\necho '??5??????   /usr/bin/vl-b'\n"
                                         "echo 'missing     /usr/sbin/vl-c'\n");
        ::chmod(fake.c_str(), 0755);
        ::mkdir((dir_ / "sig").c_str(), 0755);
        vorlandmere::testing::write_file(dir_ / "sig/a.hdb",
                                         "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f\tEICAR-Test-File\n");
        config_ = dir_ / "c.toml";
        vorlandmere::testing::write_file(config_, "[realtime]\nenabled = false\n[engine]\nsignatures_dir = \"" + dir_ / "sig" +
                                                      "\"\nallow_unsigned_signatures = true\n[quarantine]\ndir = \"" +
                                                      dir_ / "q" + "\"\n[logging]\nevents_file = \"" + dir_ / "e.jsonl" +
                                                      "\"\n");
    }
    void TearDown() override {
        if (!socket_.empty()) (void)tmux({"kill-server"});
    }
    vorlandmere::testing::RunResult tmux(std::vector<std::string> words) {
        words.insert(words.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
        return run_program(words, {}, 20);
    }
    std::string screen() { return tmux({"capture-pane", "-p"}).out; }
    bool wait_for(const std::string& text, int tenths) {
        for (int i = 0; i < tenths; ++i) {
            if (screen().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string es(std::string_view key, const i18n::Args& args = {}) { return i18n::tr_args(i18n::Lang::Es, key, args); }
    std::string es_plural(std::string_view key, int64_t n) { return i18n::tr_plural(i18n::Lang::Es, key, n); }

    vorlandmere::testing::TempDir dir_;
    std::string config_;
    std::string socket_;
};

TEST_F(IntegrityInTmux, ProgressWhileRunningThenSummary) {
    const std::string script = "PATH=" + dir_ / "bin" + ":/usr/bin:/bin VORLANDMERE_ANV_LANG=es_ES.UTF-8 " +
                               VORLANDMERE_ZIVIZE + " --sin-daemon --config " + config_ + " integridad; echo fin $?; sleep 60";
    ASSERT_EQ(tmux({"new-session", "-d", "-x", "80", "-y", "24", "sh", "-c", script}).status, 0);

    // While the manager runs: one line, redrawn in place with the time.
    const std::string running = es("cli.integrity.progress", {{"took", ""}});
    ASSERT_TRUE(wait_for(running, 30)) << screen();
    ASSERT_TRUE(wait_for(running + es("dur.seconds", {{"n", "1"}}), 20)) << screen();
    const std::string mid = screen();
    std::size_t lines_with_it = 0;
    for (std::size_t at = mid.find(running); at != std::string::npos; at = mid.find(running, at + 1)) ++lines_with_it;
    EXPECT_EQ(lines_with_it, 1u) << mid;

    ASSERT_TRUE(wait_for("fin 1", 100)) << screen();
    const std::string end = screen();
    // The line is gone once the results are there, and the results end with
    // the counts and the time.
    EXPECT_EQ(end.find(running), std::string::npos) << end;
    EXPECT_NE(end.find("    - /usr/bin/vl-a\n    - /usr/bin/vl-b\n"), std::string::npos) << end;
    const std::string summary_start =
        es("cli.integrity.summary", {{"findings", es_plural("count.findings", 2)},
                                     {"files", es_plural("cli.integrity.affected", 3)},
                                     {"took", ""}});
    EXPECT_NE(end.find(summary_start.substr(0, summary_start.size() - 1)), std::string::npos) << end;
}

// Not a terminal: no progress line, nothing but the results.
TEST_F(IntegrityInTmux, NoProgressIntoAPipe) {
    const auto r = run_program({"/bin/sh", "-c",
                                "PATH=" + dir_ / "bin" + ":/usr/bin:/bin VORLANDMERE_ANV_LANG=es_ES.UTF-8 " +
                                    VORLANDMERE_ZIVIZE + " --sin-daemon --config " + config_ + " integridad"},
                               {}, 60);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace vorlandmere::zivize
