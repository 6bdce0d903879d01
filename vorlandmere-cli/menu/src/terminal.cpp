/*
 * Turns the bytes a terminal sends into key events and runs the terminal for the full-screen menu.
 * KeyDecoder collects bytes in a buffer and hands out one event at a time; a sequence that is
 * still incomplete stays buffered until more bytes arrive or flush_escape() settles it.
 * RealTerminal switches to raw mode and the alternate screen, draws frames as differences from the
 * last one, and waits on both the input and a pipe that the SIGWINCH handler writes to. The signal
 * and terminate handlers reach the open terminal through globals, so the code serves one open
 * terminal at a time.
 */
#include "vorlandmere/menu/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <memory>
#include <vector>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/menu/draw.hpp"
#include "vorlandmere/menu/screen.hpp"

namespace vorlandmere::menu {

using client::ClientError;

// ---------------------------------------------------------------- decoder

namespace {

KeyEvent key(KeyCode code, uint8_t mods = 0, char32_t ch = 0) { return KeyEvent{code, ch, mods, KeyEventKind::Press}; }

// xterm's modifier parameter is one more than a bit set: 1 Shift, 2 Alt,
// 4 Control, 8 Super, 16 Hyper, 32 Meta (Caps and Num Lock ignored).
uint8_t xterm_modifiers(unsigned param) {
    // A 0 is caught first because the unsigned subtraction below would wrap and set all the bits.
    // A parameter of 5 leaves 4, which is Control alone; 6 leaves 5, Shift and Control.
    if (param < 1) return 0;
    const unsigned bits = param - 1;
    uint8_t mods = 0;
    if (bits & 1) mods |= kShift;
    if (bits & 2) mods |= kAlt;
    if (bits & 4) mods |= kControl;
    if (bits & 8) mods |= kSuper;
    if (bits & 16) mods |= kHyper;
    if (bits & 32) mods |= kMeta;
    return mods;
}

// Parameters "a:b;c:d" as numbers; an empty field is 0.
using Params = std::vector<std::vector<unsigned>>;
// "1;5:3" becomes {{1}, {5, 3}}. The result starts with one group holding one 0, so back() is
// valid from the first character and an empty body gives {{0}}.
Params parse_params(std::string_view body) {
    Params out(1, std::vector<unsigned>(1, 0));
    for (char c : body) {
        if (c == ';') {
            out.emplace_back(1, 0);
        } else if (c == ':') {
            out.back().push_back(0);
        } else if (c >= '0' && c <= '9') {
            unsigned& v = out.back().back();
            // Digits stop counting once the value reaches 1000000, so it can't pass 9999999 and
            // can't overflow however long the input is.
            if (v < 1000000) v = v * 10 + static_cast<unsigned>(c - '0');
        }
    }
    return out;
}

// A missing field and a written 0 both give the fallback, which is how "default" is expressed in
// these sequences.
unsigned param(const Params& p, std::size_t i, std::size_t sub, unsigned fallback) {
    if (i >= p.size() || sub >= p[i].size() || p[i][sub] == 0) return fallback;
    return p[i][sub];
}

std::optional<KeyCode> letter_key(char final) {
    switch (final) {
        case 'A': return KeyCode::Up;
        case 'B': return KeyCode::Down;
        case 'C': return KeyCode::Right;
        case 'D': return KeyCode::Left;
        case 'H': return KeyCode::Home;
        case 'F': return KeyCode::End;
        // The four letters share one code; which function key it was is not kept.
        case 'P': case 'Q': case 'R': case 'S': return KeyCode::F;
        default: return std::nullopt;
    }
}

std::optional<KeyCode> tilde_key(unsigned n) {
    switch (n) {
        case 1: case 7: return KeyCode::Home;
        case 2: return KeyCode::Insert;
        case 3: return KeyCode::Delete;
        case 4: case 8: return KeyCode::End;
        case 5: return KeyCode::PageUp;
        case 6: return KeyCode::PageDown;
        default: break;
    }
    // The gaps at 16 and 22 belong to the numbering itself, which assigns no function key there.
    if ((n >= 11 && n <= 15) || (n >= 17 && n <= 21) || n == 23 || n == 24) return KeyCode::F;
    return std::nullopt;
}

// The number comes after a colon in the modifier field: "1;5:3" is a release with Control.
// Anything other than 2 or 3, a missing number included, counts as a press.
KeyEventKind event_kind(unsigned n) {
    if (n == 2) return KeyEventKind::Repeat;
    if (n == 3) return KeyEventKind::Release;
    return KeyEventKind::Press;
}

// `body` is what stands between "ESC [" and the final byte. The first field names the key for '~'
// and 'u', the second carries the modifiers and the event kind: body "1;5" with final 'A' is Up
// with Control, body "3" with '~' is Delete. What isn't recognised becomes OtherEvent, so its
// bytes are still consumed and never show up as typed text.
TermEvent csi_event(std::string_view body, char final) {
    // These prefixes mark mouse reports and replies from the terminal, not keys.
    if (!body.empty() && (body[0] == '<' || body[0] == '?' || body[0] == '>' || body[0] == '=')) return OtherEvent{};
    for (char c : body)
        if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) return OtherEvent{};
    const Params p = parse_params(body);
    const uint8_t mods = xterm_modifiers(param(p, 1, 0, 1));
    const KeyEventKind kind = event_kind(param(p, 1, 1, 1));
    if (final == 'Z') return key(KeyCode::BackTab, mods);
    if (auto code = letter_key(final)) {
        KeyEvent k = key(*code, mods);
        k.kind = kind;
        return k;
    }
    if (final == '~') {
        auto code = tilde_key(param(p, 0, 0, 0));
        if (!code) return OtherEvent{};
        KeyEvent k = key(*code, mods);
        k.kind = kind;
        return k;
    }
    // Here the key is given as a code point: "97;5" is 'a' with Control. The control codes among
    // them are mapped to their named keys so that they match what the plain bytes produce.
    if (final == 'u') {
        unsigned code = param(p, 0, 0, 0);
        KeyEvent k;
        switch (code) {
            case 13: k = key(KeyCode::Enter, mods); break;
            case 27: k = key(KeyCode::Esc, mods); break;
            case 9: k = key(KeyCode::Tab, mods); break;
            case 8: case 127: k = key(KeyCode::Backspace, mods); break;
            default:
                // Private-use codes are the protocol's function and modifier
                // keys, none of which the menu reads.
                if (code == 0 || code > 0x10ffff || (code >= 0xe000 && code <= 0xf8ff) ||
                    (code >= 0xd800 && code <= 0xdfff))
                    return OtherEvent{};
                // With Shift held, the shifted key when the terminal sends it.
                if ((mods & kShift) != 0 && param(p, 0, 1, 0) != 0) code = param(p, 0, 1, 0);
                k = key(KeyCode::Char, mods, static_cast<char32_t>(code));
        }
        k.kind = kind;
        return k;
    }
    return OtherEvent{};
}

// One byte that is not the start of a sequence, or the lead of a UTF-8
// character of `need` bytes.
std::size_t utf8_length(unsigned char b) {
    if (b >= 0xf0 && b <= 0xf7) return 4;
    // Bytes from 0xf8 up also land here and count as one byte, so an invalid lead never makes the
    // decoder wait for more.
    if (b >= 0xe0) return b <= 0xef ? 3 : 1;
    if (b >= 0xc0) return 2;
    return 1;
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes) { buffer_.append(bytes); }

// Called when no more bytes came in time. With flushing_ set, parse() stops waiting for the rest
// of a sequence and takes at least one byte per call, so the loop ends with the buffer empty and
// the events queued in ready_.
void KeyDecoder::flush_escape() {
    flushing_ = true;
    while (auto e = parse()) ready_.push_back(*e);
    flushing_ = false;
}

std::optional<TermEvent> KeyDecoder::next() {
    // Flushed events were typed before whatever is in the buffer now, so they go first.
    if (ready_.empty()) return parse();
    TermEvent e = ready_.front();
    ready_.pop_front();
    return e;
}

// Takes one event off the front of buffer_ and erases exactly the bytes it used. When the front is
// incomplete it returns nothing and leaves the buffer as it is, so the next feed() continues the
// same sequence.
std::optional<TermEvent> KeyDecoder::parse() {
    if (buffer_.empty()) return std::nullopt;

    // A plain key at `pos`; none while a UTF-8 character is incomplete.
    auto plain = [&](std::size_t pos, uint8_t mods, std::size_t& used) -> std::optional<KeyEvent> {
        const auto b = static_cast<unsigned char>(buffer_[pos]);
        used = 1;
        if (b == '\r' || b == '\n') return key(KeyCode::Enter, mods);
        if (b == '\t') return key(KeyCode::Tab, mods);
        if (b == 0x7f || b == 0x08) return key(KeyCode::Backspace, mods);
        if (b == 0) return key(KeyCode::Char, mods | kControl, U' ');
        // Byte 3 becomes 'a' + 3 - 1, which is 'c' with Control.
        if (b < 0x1b) return key(KeyCode::Char, mods | kControl, static_cast<char32_t>(U'a' + b - 1));
        // 0x1c to 0x1f become '4' to '7' with Control. 0x1b doesn't get here, since both callers
        // deal with Escape before calling.
        if (b < 0x20) return key(KeyCode::Char, mods | kControl, static_cast<char32_t>(U'4' + b - 0x1c));
        const std::size_t need = utf8_length(b);
        if (buffer_.size() - pos < need && !flushing_) return std::nullopt;
        const utf8::Decoded d = utf8::decode_at(buffer_, pos);
        // At least one byte must be used, or the loop in flush_escape() would not end.
        used = std::max<std::size_t>(d.len, 1);
        return key(KeyCode::Char, mods, d.cp);
    };

    std::size_t used = 0;
    if (buffer_[0] != '\x1b') {
        auto k = plain(0, 0, used);
        if (!k) return std::nullopt;
        buffer_.erase(0, used);
        return TermEvent{*k};
    }
    // A lone Escape may be the key itself or the first byte of a sequence; only the lack of
    // further bytes tells them apart.
    if (buffer_.size() == 1) {
        if (!flushing_) return std::nullopt;
        buffer_.clear();
        return TermEvent{key(KeyCode::Esc)};
    }
    const char second = buffer_[1];
    if (second == '[') {
        // A sequence ends at its first byte from 0x40 to 0x7e. In "ESC [1;5A" that is index 5, so
        // the body is "1;5" and six bytes are erased.
        std::size_t end = 2;
        while (end < buffer_.size() && !(buffer_[end] >= 0x40 && buffer_[end] <= 0x7e)) ++end;
        if (end == buffer_.size()) {
            if (!flushing_) return std::nullopt;
            buffer_.clear();  // a cut sequence is dropped whole
            return TermEvent{OtherEvent{}};
        }
        TermEvent e = csi_event(std::string_view(buffer_).substr(2, end - 2), buffer_[end]);
        buffer_.erase(0, end + 1);
        return e;
    }
    // "ESC O" starts a short sequence with an optional modifier number, as in "ESC O5P" for a
    // function key with Control.
    if (second == 'O') {
        std::size_t end = 2;
        while (end < buffer_.size() && buffer_[end] >= '0' && buffer_[end] <= '9') ++end;
        if (end == buffer_.size()) {
            if (!flushing_) return std::nullopt;
            // Nothing followed, so it was Alt with O; digits after it stay in the buffer and are
            // read as keys of their own.
            buffer_.erase(0, 2);
            return TermEvent{key(KeyCode::Char, kAlt, U'O')};
        }
        const Params p = parse_params(std::string_view(buffer_).substr(2, end - 2));
        const uint8_t mods = xterm_modifiers(param(p, 0, 0, 1));
        const char final = buffer_[end];
        buffer_.erase(0, end + 1);
        if (final == 'M') return TermEvent{key(KeyCode::Enter, mods)};
        if (auto code = letter_key(final)) return TermEvent{key(*code, mods)};
        return TermEvent{OtherEvent{}};
    }
    // Only the first Escape is taken, because the second may begin a sequence.
    if (second == '\x1b') {
        buffer_.erase(0, 1);
        return TermEvent{key(KeyCode::Esc)};
    }
    // Escape before a key: that key with Alt.
    auto k = plain(1, kAlt, used);
    if (!k) return std::nullopt;
    buffer_.erase(0, 1 + used);
    return TermEvent{*k};
}

// ---------------------------------------------------------------- terminal

namespace {

// kEnter switches to the alternate screen and hides the cursor; kLeave resets the text attributes
// and undoes both.
constexpr std::string_view kEnter = "\x1b[?1049h\x1b[?25l";
constexpr std::string_view kLeave = "\x1b[0m\x1b[?25h\x1b[?1049l";

// What the uncaught-exception handler needs; written before the handler
// is installed and cleared once the terminal is restored.
struct PanicState {
    // on_terminate() touches the terminal only if it is the one to swap this from true to false,
    // so it does nothing after undo().
    std::atomic<bool> active{false};
    int in_fd = -1;
    int out_fd = -1;
    termios saved{};
    std::terminate_handler previous = nullptr;
};
PanicState g_panic;

std::atomic<int> g_winch_fd{-1};

// May interrupt code between a system call and its check of errno, hence the save and restore. The
// pipe doesn't block: when it is full the write fails, which loses nothing because the bytes
// already in it will wake the poll.
void on_winch(int) {
    const int saved_errno = errno;
    const int fd = g_winch_fd.load();
    if (fd >= 0) {
        const char b = 1;
        [[maybe_unused]] auto n = ::write(fd, &b, 1);
    }
    errno = saved_errno;
}

void write_quietly(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The terminal is put back before the previous handler runs, so that what it prints appears on the
// normal screen.
[[noreturn]] void on_terminate() {
    if (g_panic.active.exchange(false)) {
        ::tcsetattr(g_panic.in_fd, TCSADRAIN, &g_panic.saved);
        write_quietly(g_panic.out_fd, kLeave);
    }
    if (g_panic.previous != nullptr) g_panic.previous();
    std::abort();
}

// 0 or the errno of the failed write.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        // A non-blocking output that is full is waited for up to a second at a time, then the
        // write is tried again.
        if (errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        return errno;
    }
    return 0;
}

ClientError init_error(int code) { return ClientError::message("cli.menu.no_terminal").because(ClientError::os(code)); }

// `raw`, `screen` and `winch` record which steps of start() were done. undo() reverses just those
// and clears each flag, so it can run after a partial start or a second time.
struct RealTerminal {
    int in = -1;
    int out = -1;
    termios saved{};
    bool raw = false;
    bool screen = false;
    int wake[2] = {-1, -1};
    struct sigaction old_winch {};
    bool winch = false;
    KeyDecoder decoder;
    // The last frame written in full; null before the first draw and after a failed write.
    std::unique_ptr<Screen> shown;

    ~RealTerminal() { (void)restore(); }

    // 0 or the first errno met; everything is undone either way.
    int undo() {
        int first = 0;
        if (g_panic.active.exchange(false)) std::set_terminate(g_panic.previous);
        // The old signal handler goes back before the pipe is closed, so on_winch() can't write to
        // a descriptor that is closed or already reused.
        if (winch) {
            ::sigaction(SIGWINCH, &old_winch, nullptr);
            g_winch_fd.store(-1);
            winch = false;
        }
        for (int& fd : wake)
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
        if (screen) {
            // Cleared before the write, so a failure is reported once and not tried again by the
            // destructor.
            screen = false;
            if (int e = write_all(out, kLeave); e != 0 && first == 0) first = e;
        }
        if (raw) {
            raw = false;
            // TCSADRAIN waits until the output, kLeave included, has been sent before the mode
            // changes.
            if (::tcsetattr(in, TCSADRAIN, &saved) != 0 && first == 0) first = errno;
        }
        return first;
    }

    Result<void, ClientError> restore() {
        if (int e = undo(); e != 0) return err(ClientError::os(e));
        return ok();
    }

    Result<void, ClientError> start() {
        // Fails when the input is not a terminal. Nothing has been changed up to this point, so
        // there is nothing to undo.
        if (::tcgetattr(in, &saved) != 0) return err(init_error(errno));
        if (::isatty(out) == 0) return err(init_error(ENOTTY));
        termios r = saved;
        // With ICRNL off Enter arrives as '\r', with IXON off Ctrl+S and Ctrl+Q arrive as bytes,
        // and with ISIG off Ctrl+C is read as byte 3 and raises no signal.
        r.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
        r.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        r.c_cflag |= CS8;
        r.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
        // A read returns as soon as one byte is there.
        r.c_cc[VMIN] = 1;
        r.c_cc[VTIME] = 0;
        if (::tcsetattr(in, TCSAFLUSH, &r) != 0) return err(init_error(errno));
        raw = true;

        g_panic.in_fd = in;
        g_panic.out_fd = out;
        g_panic.saved = saved;
        g_panic.previous = std::set_terminate(on_terminate);
        // Set last, so a terminate before this point finds nothing to restore from half-filled
        // fields.
        g_panic.active.store(true);

        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            // Kept now, because the calls in undo() may overwrite errno.
            const int e = errno;
            undo();
            return err(init_error(e));
        }
        // Stored before the handler is installed, so that the first signal already finds the pipe.
        g_winch_fd.store(wake[1]);
        struct sigaction sa {};
        sa.sa_handler = on_winch;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (::sigaction(SIGWINCH, &sa, &old_winch) != 0) {
            const int e = errno;
            undo();
            return err(init_error(e));
        }
        winch = true;

        if (int e = write_all(out, kEnter); e != 0) {
            undo();
            return err(init_error(e));
        }
        screen = true;
        return ok();
    }

    Result<void, ClientError> draw(TuiApp& app) {
        winsize ws{};
        // The size is asked for on each frame, so a resize takes effect at the next draw.
        if (::ioctl(out, TIOCGWINSZ, &ws) != 0) return err(tui_draw_error(errno));
        auto next = std::make_unique<Screen>(ws.ws_col, ws.ws_row);
        draw_frame(*next, app);
        const std::string bytes = render_diff(shown.get(), *next);
        if (int e = write_all(out, bytes); e != 0) {
            shown.reset();  // what the terminal shows is unknown now
            return err(tui_draw_error(e));
        }
        shown = std::move(next);
        return ok();
    }

    // Returns an event, an empty optional when `limit` has passed, or an error.
    Result<std::optional<TermEvent>, ClientError> next_event(std::chrono::milliseconds limit) {
        using Clock = std::chrono::steady_clock;
        // Fixed once, so interrupted calls and partial sequences don't extend the wait.
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (auto e = decoder.next()) return std::optional<TermEvent>(*e);
            const auto now = Clock::now();
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            if (left.count() < 0) left = std::chrono::milliseconds(0);
            const bool waiting_escape = decoder.pending();
            // With an unfinished sequence buffered, the wait is cut to kEscapeWait so that a
            // single Escape is reported soon.
            const auto wait = waiting_escape ? std::min(left, kEscapeWait) : left;
            pollfd fds[2] = {{in, POLLIN, 0}, {wake[0], POLLIN, 0}};
            const int n = ::poll(fds, 2, static_cast<int>(wait.count()));
            if (n < 0) {
                if (errno == EINTR) continue;
                return err(ClientError::os(errno));
            }
            if (n == 0) {
                if (waiting_escape) {
                    decoder.flush_escape();
                    if (auto e = decoder.next()) return std::optional<TermEvent>(*e);
                }
                // The wait is rounded down to whole milliseconds, so poll may end just before the
                // deadline; then the loop goes round again.
                if (Clock::now() >= deadline) return std::optional<TermEvent>();
                continue;
            }
            // The pipe is emptied, so several resizes collapse into one event. Its only effect is
            // to make the caller draw again.
            if ((fds[1].revents & POLLIN) != 0) {
                char drain[64];
                while (::read(wake[0], drain, sizeof drain) > 0) {
                }
                return std::optional<TermEvent>(TermEvent{OtherEvent{}});
            }
            if (fds[0].revents != 0) {
                char buf[4096];
                const ssize_t got = ::read(in, buf, sizeof buf);
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (got < 0) return err(ClientError::os(errno));
                if (got == 0) return err(ClientError::os(EIO));  // the terminal hung up
                decoder.feed(std::string_view(buf, static_cast<std::size_t>(got)));
            }
        }
    }
};

}  // namespace

// The three functions share one RealTerminal. When the last of them is gone its destructor
// restores the terminal, if restore() wasn't called before.
Result<TuiTerminal, ClientError> open_terminal(int in_fd, int out_fd) {
    auto t = std::make_shared<RealTerminal>();
    t->in = in_fd;
    t->out = out_fd;
    VL_TRY_VOID(t->start());
    TuiTerminal out;
    out.draw = [t](TuiApp& app) { return t->draw(app); };
    out.next_event = [t](std::chrono::milliseconds limit) { return t->next_event(limit); };
    out.restore = [t]() { return t->restore(); };
    return out;
}

// Opening is put off until the opener is called, so the caller can do work that may fail while the
// screen is still normal.
TuiTerminalOpener standard_terminal() {
    return [] { return open_terminal(STDIN_FILENO, STDOUT_FILENO); };
}

}  // namespace vorlandmere::menu
