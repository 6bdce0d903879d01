// The program as users run it: statuses, where text goes, signals.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vorlandmere/base/lines.hpp"
#include "vorlandmere/client/help.hpp"
#include "vorlandmere/client/help_sections.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace {

using vorlandmere::testing::run_program;

// The language reaches the program through the environment of the test process. SetUp sets it
// again before each test, because some tests change it, and clears the LC variables so that the
// caller's locale has no say.
class Program : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        setenv("VORLANDMERE_ANV_LANG", "es_ES.UTF-8", 1);
    }
    // Unlike the sandbox fixture's function of the same name, this adds no --config; tests that
    // need one pass it themselves.
    static vorlandmere::testing::RunResult zivize(std::vector<std::string> words) {
        words.insert(words.begin(), VORLANDMERE_ZIVIZE);
        return run_program(words, {}, 60);
    }
};

TEST_F(Program, VersionAndHelpEndWithZero) {
    auto v = zivize({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "VorlandMere Antivirus 3.8.5\n");
    EXPECT_EQ(v.err, "");
    auto h = zivize({"estado", "--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("vorlandmere-zivize estado"), std::string::npos) << h.out;
}

// The manual's index in each language: its own heading, the 20 section
// titles of that language in reading order and the 54 topics with their
// titles in that language.
TEST_F(Program, ManualIndexInEveryLanguage) {
    for (vorlandmere::i18n::Lang lang : vorlandmere::i18n::all_langs()) {
        const std::string code(vorlandmere::i18n::lang_code(lang));
        setenv("VORLANDMERE_ANV_LANG", code.c_str(), 1);
        const auto r = zivize({"ayuda"});
        ASSERT_EQ(r.status, 0) << code << ": " << r.err;
        std::vector<std::string> sections, topics;
        // Topics are recognised by their two-space indent, and other lines that are not empty
        // count as sections. A complete index therefore gives 54 topics and 22 sections, two of
        // which are the heading and the hint.
        for (std::string_view line : vorlandmere::Lines(r.out)) {
            if (line.starts_with("  ")) {
                topics.emplace_back(line);
            } else if (!line.empty()) {
                sections.emplace_back(line);
            }
        }
        // The heading and the closing hint frame the section titles.
        ASSERT_GE(sections.size(), 2u) << code << ":\n" << r.out;
        EXPECT_EQ(sections.front(), vorlandmere::i18n::tr(lang, "cli.help.index")) << code;
        EXPECT_EQ(sections.back(), vorlandmere::i18n::tr(lang, "cli.help.hint")) << code;
        // With the heading and the hint removed, position i here matches position i of
        // kHelpSections.
        sections.erase(sections.begin());
        sections.pop_back();
        ASSERT_EQ(sections.size(), 20u) << code << ":\n" << r.out;
        for (std::size_t i = 0; i < sections.size(); ++i)
            EXPECT_EQ(sections[i], vorlandmere::i18n::tr(lang, "helpsec." + std::string(vorlandmere::client::kHelpSections[i])))
                << code;
        const auto own = vorlandmere::client::temas_ayuda(lang);
        ASSERT_EQ(topics.size(), 54u) << code << ":\n" << r.out;
        // Compared position by position, so a topic in the wrong order fails as well as a missing
        // one. The title must close the line, while the id may stand anywhere in it.
        for (std::size_t i = 0; i < topics.size(); ++i) {
            EXPECT_NE(topics[i].find(own[i]->id), std::string::npos) << code << ": " << topics[i];
            EXPECT_TRUE(topics[i].ends_with(own[i]->titulo)) << code << ": " << topics[i];
        }
    }
}

TEST_F(Program, UsageErrorsEndWithTwoOnStandardError) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"--sin-daemon"}, {"config", "--sin-daemon"}, {"firewall", "reglas"}, {"estado", "--version"}, {"analizar"}};
    for (const auto& words : cases) {
        auto r = zivize(words);
        EXPECT_EQ(r.status, 2) << words.size();
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
    }
    // Without a command the text names the program; with an incomplete one it names that command.
    EXPECT_NE(zivize({}).err.find("vorlandmere-zivize"), std::string::npos);
    EXPECT_NE(zivize({"firewall", "reglas"}).err.find("vorlandmere-zivize firewall reglas"), std::string::npos);
}

TEST_F(Program, EnglishHelpHasEnglishHeadingsAndNoAlias) {
    // With this variable gone and the LC ones cleared by SetUp, LANG is left to choose the
    // language.
    unsetenv("VORLANDMERE_ANV_LANG");
    setenv("LANG", "en_US.UTF-8", 1);
    auto r = zivize({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Commands"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Comandos"), std::string::npos);
    // The two leading spaces limit the search to indented entries, so the same word within a
    // sentence does not count.
    for (const char* alias : {"  status", "  scan", "  quarantine", "  telemetry", "  update"})
        EXPECT_EQ(r.out.find(alias), std::string::npos) << alias;
}

TEST_F(Program, BadConfigurationIsOneErrorLine) {
    if (!vorlandmere::service::testing::running_as_root()) GTEST_SKIP() << "needs root for the sandbox";
    vorlandmere::service::testing::Sandbox sandbox;
    // Zero is just below the accepted range of 1 to 120.
    const std::string config = vorlandmere::service::testing::write_test_config(
        sandbox.root(), {{"realtime", {"scan_timeout_secs = 0"}}});
    auto r = zivize({"--sin-daemon", "--config", config, "estado"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("vorlandmere: ")) << r.err;
    // The first newline being the last character means exactly one line. Empty text would pass
    // this too, as both sides would be npos, but the check above rules it out.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find("realtime.scan_timeout_secs debe estar entre 1 y 120"), std::string::npos) << r.err;
}

TEST_F(Program, ClosedPipeEndsQuietlyBySignal) {
    if (!vorlandmere::service::testing::running_as_root()) GTEST_SKIP() << "needs root for the sandbox";
    vorlandmere::service::testing::Sandbox sandbox;
    const std::string config = vorlandmere::service::testing::write_test_config(sandbox.root());
    int out[2];
    // The read end is closed before the fork, so the child does not inherit it. With a reader left
    // open in either process, writing would succeed and no SIGPIPE would arise.
    ASSERT_EQ(pipe(out), 0);
    close(out[0]);  // the reader is gone before anything is written
    const std::string err_path = sandbox / "stderr";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Ignored dispositions survive exec: the program must reset it itself.
        signal(SIGPIPE, SIG_IGN);
        dup2(out[1], 1);
        // Standard error goes to a file, to be read once the program has died.
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        execl(VORLANDMERE_ZIVIZE, VORLANDMERE_ZIVIZE, "--sin-daemon", "--config", config.c_str(), "estado",
              static_cast<char*>(nullptr));
        // Reached only if exec fails. _exit ends the child without running the rest of the tests
        // in it, and a normal exit makes the WIFSIGNALED check fail.
        _exit(127);
    }
    close(out[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The signal number is meaningful only for a process that a signal ended, so this has to hold
    // before WTERMSIG is read.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    // Dying by the signal must leave no message about the failed write.
    EXPECT_EQ(vorlandmere::testing::read_file(err_path), "");
}

}  // namespace
