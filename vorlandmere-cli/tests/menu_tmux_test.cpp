// The menu as users see it: the program in a tmux pane, read back with
// capture-pane, driven with send-keys, and the terminal's settings compared
// before and after.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "program_in_sandbox.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/perfil.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::zivize {
namespace {

using vorlandmere::testing::read_file;
using vorlandmere::testing::run_program;

// Empty lines are kept, so an index into the result is a row of the pane. Text that ends in a
// newline yields one more, empty element: "a\nb\n" gives "a", "b" and "". That is why the tests
// ask for at least 24 lines and not exactly 24.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Each test talks to a tmux server of its own, reached through socket_, while dir_ holds the files
// the pane's shell writes: before, status and after. socket_ stays empty when SetUp skips, and
// TearDown then has no server to kill.
class MenuInTmux : public testing::ProgramInSandbox {
protected:
    void SetUp() override {
        ProgramInSandbox::SetUp();
        // GTEST_SKIP in the base SetUp returns only from that function, so the skip has to be
        // asked for here before going on.
        if (IsSkipped()) return;
        if (run_program({"tmux", "-V"}).status != 0) GTEST_SKIP() << "tmux is missing";
        socket_ = "vl-menu-" + std::to_string(::getpid());
    }
    void TearDown() override {
        if (!socket_.empty()) (void)tmux({"kill-server"});
    }
    // With -L the server is separate from one the user may be running, and -f /dev/null keeps
    // personal tmux settings from changing keys or size.
    vorlandmere::testing::RunResult tmux(std::vector<std::string> words) {
        words.insert(words.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
        return run_program(words, {}, 20);
    }
    // The menu in a new pane of 80×24; the terminal's settings go to files
    // before and after it.
    void start(const std::string& lang = "es_ES.UTF-8") {
        // The factory settings, so that the header names a profile.
        ASSERT_TRUE(config::escribir_configuracion(config_, config::config_default()).is_ok());
        // The order matters: status is written before after, so once after has content the exit
        // status can be read too. The final sleep keeps the pane alive, which lets the tests look
        // at the screen once the menu has ended.
        const std::string script = "stty -g > " + dir_ / "before" + "; VORLANDMERE_ANV_LANG=" + lang + " " +
                                   VORLANDMERE_ZIVIZE + " --config " + config_ + " menu; echo $? > " + dir_ / "status" +
                                   "; stty -g > " + dir_ / "after" + "; sleep 60";
        ASSERT_EQ(tmux({"new-session", "-d", "-x", "80", "-y", "24", "sh", "-c", script}).status, 0);
        // Keys sent before the menu has drawn could be lost or echoed by the shell's terminal, so
        // the title is awaited first.
        ASSERT_TRUE(wait_for("VorlandMere Antivirus")) << screen();
    }
    // With escapes the capture carries the colour sequences as well. Rows keep their numbers, so
    // row 4 of both captures is the same entry, once as text and once with its attributes.
    std::string screen(bool escapes = false) {
        std::vector<std::string> w = {"capture-pane", "-p"};
        if (escapes) w.push_back("-e");
        return tmux(w).out;
    }
    // Polls up to 100 times with 100 ms between, so about ten seconds before giving up. The text
    // must stand on a single row, since a line break inside it would defeat the search.
    bool wait_for(const std::string& text) {
        for (int i = 0; i < 100; ++i) {
            if (screen().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Existence is not enough: the shell creates the file when it opens the redirection, before
    // the command has written anything.
    bool wait_file(const std::string& path) {
        for (int i = 0; i < 100; ++i) {
            if (::access(path.c_str(), F_OK) == 0 && !read_file(path).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // All the keys go in one send-keys call, followed by a single pause for the redraw. Callers
    // that read the screen directly afterwards depend on that pause.
    void keys(std::vector<std::string> k) {
        k.insert(k.begin(), "send-keys");
        ASSERT_EQ(tmux(k).status, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    static int entries_shown(const std::string& s) {
        int n = 0;
        // An entry is the selected row, with its arrow, or an unselected row that contains a dot,
        // as setting keys such as engine.detect_pua do. Blank rows inside the frame have no dot
        // and are not counted.
        for (const auto& l : lines_of(s))
            if (l.rfind("│▶ ", 0) == 0 || (l.rfind("│  ", 0) == 0 && l.find('.') != std::string::npos)) ++n;
        return n;
    }
    std::string es(std::string_view key) { return i18n::tr(i18n::Lang::Es, key); }

    vorlandmere::testing::TempDir dir_;
    std::string socket_;
};

// One session runs through all the steps, so each starts from the selection and the unsaved change
// the previous one left.
TEST_F(MenuInTmux, DrawsKeysResizesAndRestores) {
    start();
    const auto plain = lines_of(screen());
    const auto colour = lines_of(screen(true));
    ASSERT_GE(plain.size(), 24u);
    EXPECT_EQ(plain[0].rfind("┌ VorlandMere Antivirus ", 0), 0u) << plain[0];
    // 38;2;r;g;b is a foreground colour and 48;2;r;g;b a background one, so the title's text
    // colour here is the selected row's background below.
    EXPECT_NE(colour[0].find("38;2;38;110;190"), std::string::npos) << colour[0];
    EXPECT_NE(colour[0].find("\x1b[1"), std::string::npos) << colour[0];
    EXPECT_NE(plain[1].find(es("tui.title") + "     perfil: " + config::nombre_perfil("maxima")), std::string::npos)
        << plain[1];
    // In 24 rows the entries take rows 4 to 18, which makes 15; entry i is on row 4 + i until the
    // list scrolls.
    EXPECT_EQ(entries_shown(screen()), 15);
    EXPECT_EQ(plain[4].rfind("│▶ ", 0), 0u);
    EXPECT_NE(colour[4].find("97"), std::string::npos) << colour[4];
    EXPECT_NE(colour[4].find("48;2;38;110;190"), std::string::npos) << colour[4];
    EXPECT_EQ(plain[20].rfind("┌  ─", 0), 0u) << plain[20];

    // Down past the 14th row scrolls by one, keeping one row below the selection.
    auto loaded = config::load_config(config_);
    ASSERT_TRUE(loaded.is_ok());
    // Read from the same file the menu was started with, to know which key to expect on each row.
    const auto rows = config::list_settings(*loaded);
    for (int i = 0; i < 13; ++i) keys({"Down"});
    auto now = lines_of(screen());
    // After 13 steps the selection is entry 13 on row 17, with row 18 still below it, so the first
    // entry has not moved.
    EXPECT_EQ(now[4].rfind("│  " + rows[0].key, 0), 0u) << now[4];
    keys({"Down"});
    now = lines_of(screen());
    EXPECT_EQ(now[4].rfind("│  " + rows[1].key, 0), 0u) << now[4];
    // Entry 14 would land on row 18, the last one. The list moves up by one instead: row 4 shows
    // entry 1, and entry 14 sits at 4 + 14 - 1 = 17.
    EXPECT_EQ(now[17].rfind("│▶ " + rows[14].key, 0), 0u) << now[17];
    EXPECT_EQ(now[18].rfind("│  " + rows[15].key, 0), 0u) << now[18];

    // Enter on a boolean marks the header.
    // (a boolean that needs no other key set first)
    std::size_t boolean = 0;
    while (boolean < rows.size() && rows[boolean].key != "engine.detect_pua") ++boolean;
    ASSERT_LT(boolean, rows.size());
    // Home brings the selection back to entry 0, so that as many Downs as the index reach the
    // boolean.
    keys({"Home"});
    for (std::size_t i = 0; i < boolean; ++i) keys({"Down"});
    keys({"Enter"});
    EXPECT_NE(lines_of(screen())[1].find("  " + es("tui.dirty")), std::string::npos)
        << lines_of(screen())[1];

    // A new size redraws the whole screen.
    ASSERT_EQ(tmux({"resize-window", "-x", "100", "-y", "30"}).status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const std::string big = screen();
    // Six more rows of terminal give six more entries: 15 + 6 = 21.
    EXPECT_EQ(entries_shown(big), 21) << big;
    const std::string top = lines_of(big)[0];
    // Code points can stand for columns here because each character of this row is one column
    // wide; bytes could not, as the border characters take three each.
    EXPECT_EQ(utf8::count_code_points(top), 100u) << top;
    EXPECT_EQ(top.substr(top.size() - std::string("┐").size()), "┐") << top;
    EXPECT_EQ(lines_of(big)[29].rfind("└", 0), 0u) << big;

    // Leaving with unsaved changes: the dialog, then Ctrl+C.
    keys({"q"});
    EXPECT_NE(screen().find(es("tui.quit_title")), std::string::npos);
    keys({"C-c"});
    ASSERT_TRUE(wait_file(dir_ / "after"));
    EXPECT_EQ(read_file(dir_ / "status"), "0\n");
    // stty -g prints all the terminal's settings in one string, so equal files mean raw mode and
    // the rest were undone.
    EXPECT_EQ(read_file(dir_ / "after"), read_file(dir_ / "before"));
    // tmux reports 0 once the program has left the alternate screen.
    EXPECT_EQ(tmux({"display-message", "-p", "#{alternate_on}"}).out, "0\n");
    EXPECT_EQ(screen().find("VorlandMere Antivirus"), std::string::npos);
}

// In every script the frame stays aligned and no dialog loses its title:
// each row of the pane fills exactly 80 columns, rows inside a frame end
// with its border in the last column, and each dialog's title is whole.
TEST_F(MenuInTmux, EveryLanguageKeepsTheFrameAligned) {
    // lang is what the program is started with, code is what the expected texts are looked up
    // with; both must mean the same language.
    struct Case {
        std::string lang;
        i18n::Lang code;
    };
    const Case cases[] = {{"es_ES.UTF-8", i18n::Lang::Es},
                          {"en_US.UTF-8", i18n::Lang::En},
                          {"zh_CN.UTF-8", i18n::Lang::Zh},
                          {"ar_EG.UTF-8", i18n::Lang::Ar}};
    // The suffix is added to the first name each round, giving -0, -1 and so on. socket_ itself is
    // updated, so TearDown reaches the current server if a round stops early.
    const std::string base_socket = socket_;
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        // A server of its own per language: the last one may still be
        // going away.
        socket_ = base_socket + "-" + std::to_string(round++);
        start(c.lang);
        auto aligned = [&](const std::string& what) {
            const auto rows = lines_of(screen());
            ASSERT_GE(rows.size(), 24u) << what;
            for (int y = 0; y < 24; ++y) {
                const std::string& row = rows[static_cast<std::size_t>(y)];
                // Width is measured in columns, since a Chinese character takes two of them and
                // several bytes.
                EXPECT_EQ(utf8::display_width(row), 80u) << what << " row " << y << ": " << row;
                if (row.rfind("│", 0) == 0) {
                    EXPECT_TRUE(row.ends_with("│")) << what << " row " << y << ": " << row;
                }
            }
        };
        // Searching for the complete title makes a shortened one fail.
        auto shows = [&](const std::string& text, const std::string& what) {
            EXPECT_TRUE(wait_for(text)) << what << ": " << text << "\n" << screen();
        };
        aligned("list");
        keys({"p"});
        shows(i18n::tr(c.code, "tui.profiles_title"), "profiles");
        aligned("profiles");
        keys({"Escape"});
        // A text value: its edit dialog.
        auto loaded = config::load_config(config_);
        ASSERT_TRUE(loaded.is_ok());
        const auto rows = config::list_settings(*loaded);
        std::size_t url = 0;
        while (url < rows.size() && rows[url].key != "console.url") ++url;
        ASSERT_LT(url, rows.size());
        std::vector<std::string> to_url{"Home"};
        // An index of 3 gives Home, Down, Down, Down, sent together so that the round pauses once
        // and not for each step.
        to_url.insert(to_url.end(), url, "Down");
        keys(to_url);
        keys({"Enter"});
        shows(i18n::tr_args(c.code, "tui.edit_title", {{"key", "console.url"}}), "edit");
        aligned("edit");
        keys({"Escape"});
        // A change (a boolean flips on Enter), then the quit dialog.
        std::size_t boolean = 0;
        while (boolean < rows.size() && rows[boolean].key != "engine.detect_pua") ++boolean;
        ASSERT_LT(boolean, rows.size());
        std::vector<std::string> to_boolean{"Home"};
        to_boolean.insert(to_boolean.end(), boolean, "Down");
        keys(to_boolean);
        keys({"Enter"});
        keys({"q"});
        shows(i18n::tr(c.code, "tui.quit_title"), "quit");
        aligned("quit");
        keys({"C-c"});
        // The files are deleted below because the next round uses the same names: a leftover after
        // would end its wait at once.
        ASSERT_TRUE(wait_file(dir_ / "after"));
        (void)tmux({"kill-server"});
        ::unlink((dir_ / "after").c_str());
        ::unlink((dir_ / "status").c_str());
    }
}

TEST_F(MenuInTmux, LeavingByQRestoresTheTerminal) {
    start();
    // Nothing was changed, so a single q leaves without the dialog.
    keys({"q"});
    ASSERT_TRUE(wait_file(dir_ / "after"));
    EXPECT_EQ(read_file(dir_ / "status"), "0\n");
    EXPECT_EQ(read_file(dir_ / "after"), read_file(dir_ / "before"));
    EXPECT_EQ(tmux({"display-message", "-p", "#{alternate_on}"}).out, "0\n");
}

using MenuWithoutTerminal = testing::ProgramInSandbox;

TEST_F(MenuWithoutTerminal, FailsWithTheCause) {
    auto r = zivize({"menu"});
    EXPECT_EQ(r.status, 2);
    // Only the start is compared: the message, a colon and then the cause, whose wording is left
    // open.
    EXPECT_EQ(r.err.rfind("vorlandmere: " + i18n::tr(i18n::Lang::Es, "cli.menu.no_terminal") + ": ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vorlandmere::zivize
