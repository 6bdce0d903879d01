// The real terminal on a pseudo-terminal: refusing what is not a terminal
// and changing nothing, raw mode and the alternate screen and their
// undoing, a frame whose write fails ending the menu with the drawing
// error, and the terminal put back when the program ends on an uncaught
// exception.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "scripted_terminal.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/menu/draw.hpp"
#include "vorlandmere/menu/terminal.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::menu {
namespace {

struct Pty {
    int master = -1;
    int slave = -1;
    Pty() {
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = 80;
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    }
    ~Pty() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
    // What the terminal was sent so far.
    std::string drain() const {
        std::string out;
        char buf[4096];
        pollfd p{master, POLLIN, 0};
        while (::poll(&p, 1, 100) > 0) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    termios attrs() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(slave, &t), 0);
        return t;
    }
};

bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag;
}

TEST(Terminal, NotATerminalFailsAndChangesNothing) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    auto r = open_terminal(p[0], p[1]);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(client::to_string(r.error()).rfind(i18n::t("cli.menu.no_terminal") + ": ", 0), 0u)
        << client::to_string(r.error());

    // Input a terminal, output not: raw mode is put back.
    Pty pty;
    const termios before = pty.attrs();
    r = open_terminal(pty.slave, p[1]);
    ASSERT_TRUE(r.is_err());
    EXPECT_TRUE(same_modes(pty.attrs(), before));
    ::close(p[0]);
    ::close(p[1]);
}

TEST(Terminal, RawModeAndAlternateScreenUndoneByRestore) {
    Pty pty;
    const termios before = pty.attrs();
    auto t = open_terminal(pty.slave, pty.slave);
    ASSERT_TRUE(t.is_ok());
    const termios raw = pty.attrs();
    EXPECT_EQ(raw.c_lflag & (ISIG | ICANON | ECHO), 0u);
    EXPECT_NE(pty.drain().find("\x1b[?1049h\x1b[?25l"), std::string::npos);

    // Ctrl+C and a key cut between writes arrive as keys.
    ASSERT_EQ(::write(pty.master, "\x03\x1b[1;5", 6), 6);
    auto e = t->next_event(std::chrono::milliseconds(500));
    ASSERT_TRUE(e.is_ok());
    EXPECT_EQ(*e, std::optional<TermEvent>(KeyEvent{KeyCode::Char, U'c', kControl, KeyEventKind::Press}));
    ASSERT_EQ(::write(pty.master, "A", 1), 1);
    e = t->next_event(std::chrono::milliseconds(500));
    EXPECT_EQ(*e, std::optional<TermEvent>(KeyEvent{KeyCode::Up, 0, kControl, KeyEventKind::Press}));
    // A lone Escape after the short wait; then a wait that ends empty.
    ASSERT_EQ(::write(pty.master, "\x1b", 1), 1);
    e = t->next_event(std::chrono::milliseconds(500));
    EXPECT_EQ(*e, std::optional<TermEvent>(KeyEvent{KeyCode::Esc, 0, 0, KeyEventKind::Press}));
    e = t->next_event(std::chrono::milliseconds(20));
    ASSERT_TRUE(e.is_ok());
    EXPECT_FALSE(e->has_value());

    // A resize wakes the wait and the next frame is drawn whole.
    TuiApp app = tui_new_app(config::config_default());
    ASSERT_TRUE(t->draw(app).is_ok());
    EXPECT_NE(pty.drain().find("\x1b[2J"), std::string::npos);
    ASSERT_TRUE(t->draw(app).is_ok());
    EXPECT_EQ(pty.drain(), "");
    winsize ws{};
    ws.ws_row = 30;
    ws.ws_col = 100;
    ASSERT_EQ(::ioctl(pty.master, TIOCSWINSZ, &ws), 0);
    // The kernel signals the pty's own foreground group, which this test is not.
    ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
    e = t->next_event(std::chrono::milliseconds(2000));
    ASSERT_TRUE(e.is_ok());
    EXPECT_EQ(*e, std::optional<TermEvent>(OtherEvent{}));
    ASSERT_TRUE(t->draw(app).is_ok());
    EXPECT_NE(pty.drain().find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(app.page_rows, 20u);

    ASSERT_TRUE(t->restore().is_ok());
    EXPECT_TRUE(same_modes(pty.attrs(), before));
    EXPECT_NE(pty.drain().find("\x1b[?25h\x1b[?1049l"), std::string::npos);
}

TEST(Terminal, FailedFrameEndsTheMenuWithTheDrawingError) {
    if (!testing::use_spanish()) GTEST_SKIP() << "language already fixed";
    vorlandmere::testing::TempDir dir;
    const std::string path = dir / "vorlandmere-anv.toml";
    ASSERT_TRUE(config::escribir_configuracion(path, config::config_default()).is_ok());
    Pty pty;
    // The terminal's reader goes away after start-up.
    TuiTerminalOpener opener = [&]() -> Result<TuiTerminal, client::ClientError> {
        auto t = open_terminal(pty.slave, pty.slave);
        ::close(pty.master);
        pty.master = -1;
        return t;
    };
    std::FILE* errors = std::tmpfile();
    auto r = tui_run(client::Local{nullptr}, path, opener, errors);
    std::fclose(errors);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(client::to_string(r.error()), client::to_string(tui_draw_error(EIO)));
    EXPECT_NE(client::to_string(r.error()).find(client::to_string(client::ClientError::os(EIO))), std::string::npos);
}

[[noreturn]] void throw_uncaught() noexcept(false) { throw std::runtime_error("boom"); }
// Nothing can catch it here: the program ends through std::terminate.
void end_by_exception() noexcept { throw_uncaught(); }

TEST(Terminal, UncaughtExceptionRestoresTheTerminal) {
    Pty pty;
    const termios before = pty.attrs();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(STDERR_FILENO);  // keep the terminate message out of the test log
        auto t = open_terminal(pty.slave, pty.slave);
        if (t.is_err()) ::_exit(3);
        end_by_exception();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_TRUE(same_modes(pty.attrs(), before));
    EXPECT_NE(pty.drain().find("\x1b[?25h\x1b[?1049l"), std::string::npos);
}

}  // namespace
}  // namespace vorlandmere::menu
