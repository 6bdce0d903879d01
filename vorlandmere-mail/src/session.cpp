/*
 * Serves the mail server's side of the milter protocol on one socket: it gathers a message from
 * packets, has it scanned and answers with frames. run_milter_session loops over
 * read_milter_packet, MilterSession::handle and write_all, and the session's phase picks how long
 * the next read may stay idle. Header and body packets build up message_, which is judged at 'E'
 * and then dropped. What the mail server granted in 'O' lasts across messages until another 'O' or
 * 'K', while 'M' starts each message afresh.
 */
#include "vorlandmere/mail/session.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <variant>

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/mail/log_targets.hpp"
#include "vorlandmere/mail/verdict.hpp"

namespace vorlandmere::mail {

namespace {

// How much of a packet is read at once: the buffer grows by at most this
// much beyond what has arrived, whatever length the peer declared.
constexpr std::size_t kReadChunk = 65536;

uint32_t be32(const char* p) {
    // Read as unsigned: a plain char of 0x80 or more could be negative, and its sign bits would
    // spill into the higher bytes.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

void put_be32(std::string& out, uint32_t v) {
    out.push_back(char(v >> 24));
    out.push_back(char(v >> 16));
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}

MilterError bad_length(uint32_t len) {
    return {MilterError::Kind::BadLength, i18n::t("milter.bad_packet_length", {{"len", std::to_string(len)}})};
}

// Fills `buf` completely; false when the stream ended first.
Result<bool, MilterError> fill(const ByteSource& source, char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        // A source may return fewer bytes than asked for, so the loop goes on from where the last
        // read ended.
        VL_TRY(std::size_t r, source(buf + got, n - got));
        if (r == 0) return false;
        got += r;
    }
    return true;
}

// The length comes before the command, so this tighter limit can be applied only once the command
// byte has been read.
uint32_t packet_limit(char command) {
    switch (command) {
        case 'B': return kMaxPacketLength;
        case 'L': return kMaxHeaderPacketLength;
        default: return kMaxCommandPacketLength;
    }
}

}  // namespace

Result<std::optional<MilterPacket>, MilterError> read_milter_packet(const ByteSource& source) {
    char head[4];
    VL_TRY(bool whole, fill(source, head, sizeof head));
    // The stream ending here counts as a normal end, even after one to three bytes of the length.
    // Once the length is complete, an early end is Truncated.
    if (!whole) return std::optional<MilterPacket>{};
    const uint32_t len = be32(head);
    // The length includes the command byte, so zero is never valid. A packet of length 1 has a
    // command and an empty payload.
    if (len == 0 || len > kMaxPacketLength) return err(bad_length(len));

    const MilterError truncated{MilterError::Kind::Truncated, "failed to fill whole buffer"};
    MilterPacket packet;
    VL_TRY(bool got_command, fill(source, &packet.command, 1));
    if (!got_command) return err(truncated);
    if (len > packet_limit(packet.command)) return err(bad_length(len));

    // Grown as the bytes arrive: a peer that declares a large packet and
    // sends little of it costs what it sent.
    std::size_t remaining = len - 1;
    while (remaining > 0) {
        const std::size_t at = packet.payload.size();
        const std::size_t want = std::min(remaining, kReadChunk);
        // Room is made for a whole chunk, then cut back to what came. With 100000 bytes remaining,
        // 65536 are asked for; if 1000 arrive, the payload holds 1000 and 99000 remain.
        packet.payload.resize(at + want);
        VL_TRY(std::size_t r, source(packet.payload.data() + at, want));
        if (r == 0) return err(truncated);
        packet.payload.resize(at + r);
        remaining -= r;
    }
    return std::optional<MilterPacket>(std::move(packet));
}

// The idle limit starts again at each call, so it bounds the silence between two reads and not the
// time a whole packet takes. The descriptor is borrowed: it must stay open as long as the source
// is used.
ByteSource fd_byte_source(int fd, std::chrono::nanoseconds idle_limit) {
    return [fd, idle_limit](char* buf, std::size_t n) -> Result<std::size_t, MilterError> {
        const bool bounded = idle_limit != kNoIdleLimit;
        const auto until = bounded ? std::chrono::steady_clock::now() + idle_limit
                                   : std::chrono::steady_clock::time_point::max();
        for (;;) {
            // Rounded up, so that a last 0.4 ms becomes a 1 ms wait instead of counting as
            // expired. Without a limit, the wait is repeated in slices of one minute.
            const auto left = bounded
                                  ? std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                                  : std::chrono::milliseconds(60'000);
            if (left.count() <= 0) {
                const auto secs = std::chrono::ceil<std::chrono::seconds>(idle_limit).count();
                return err(MilterError{MilterError::Kind::Idle,
                                       i18n::t("milter.idle_timeout", {{"secs", std::to_string(secs)}})});
            }
            pollfd p{fd, POLLIN, 0};
            // The cap keeps the value within int; a longer limit is waited out over several turns
            // of the loop.
            const int timeout = int(std::min<int64_t>(left.count(), 60'000));
            const int pr = ::poll(&p, 1, timeout);
            if (pr < 0) {
                if (errno == EINTR) continue;
                return err(MilterError{MilterError::Kind::Read, os_error_text(errno)});
            }
            if (pr == 0) continue;
            // A hang-up or a socket error also ends the poll, and this read then reports it: 0 for
            // the end of the stream, negative for an error.
            const ssize_t r = ::read(fd, buf, n);
            if (r < 0) {
                // Nothing was read after all: wait again, still under the deadline set at the
                // start of the call.
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return err(MilterError{MilterError::Kind::Read, os_error_text(errno)});
            }
            return std::size_t(r);
        }
    };
}

// The payload is name, NUL, value, NUL. An empty name or a missing first NUL gives nothing, while
// a missing last NUL is accepted and the value then runs to the end.
std::optional<std::pair<std::string, std::string>> parse_milter_header(std::string_view payload) {
    const std::size_t nul = payload.find('\0');
    if (nul == std::string_view::npos || nul == 0) return std::nullopt;
    std::string_view value = payload.substr(nul + 1);
    value = value.substr(0, value.find('\0'));
    return std::make_pair(utf8::decode_lossy(payload.substr(0, nul)), utf8::decode_lossy(value));
}

std::string milter_header_payload(std::string_view name, std::string_view value) {
    std::string out;
    out.reserve(name.size() + value.size() + 2);
    out.append(name);
    out.push_back('\0');
    out.append(value);
    out.push_back('\0');
    return out;
}

// The length counts the command as well as the payload: 'c' with no payload becomes the bytes 0,
// 0, 0, 1 and then 'c'.
std::string milter_frame(char command, std::string_view payload) {
    std::string out;
    out.reserve(5 + payload.size());
    put_be32(out, uint32_t(payload.size() + 1));
    out.push_back(command);
    out.append(payload);
    return out;
}

Result<void, MilterError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer show up as an error here; otherwise SIGPIPE could end
        // the whole process.
        const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd, POLLOUT, 0};
                (void)::poll(&p, 1, -1);
                continue;
            }
            return err(MilterError{MilterError::Kind::Write, os_error_text(errno)});
        }
        if (w == 0) return err(MilterError{MilterError::Kind::Write, "failed to write whole buffer"});
        // send may take only part of the bytes; the rest goes in the next turn.
        bytes.remove_prefix(std::size_t(w));
    }
    return ok();
}

MilterSession::MilterSession(ScanFn scan, std::shared_ptr<const MailRuntime> settings,
                             std::shared_ptr<ScanSlots> slots)
    : scan_(std::move(scan)), settings_(std::move(settings)), slots_(std::move(slots)) {}

// Makes the name under which ScanSlots counts this client. Connections without an IPv4 or IPv6
// family all share the key "local", and so share one client's quota. The port is left out, so
// several connections from one address count together.
std::string milter_client_key(std::string_view payload) {
    const std::size_t nul = payload.find('\0');
    if (nul == std::string_view::npos || nul + 1 >= payload.size()) return "local";
    const char family = payload[nul + 1];
    if (family != '4' && family != '6') return "local";
    // Family, then a two-byte port, then the address up to its NUL.
    if (payload.size() < nul + 4) return "local";
    // The family is at nul + 1 and the port at nul + 2 and nul + 3. The size check above keeps
    // this offset in range; a payload that ends right here gives an empty address.
    std::string_view address = payload.substr(nul + 4);
    address = address.substr(0, address.find('\0'));
    return std::string(1, family) + ":" + utf8::decode_lossy(address);
}

// Gives the memory back too: a connection may stay open for hours after
// one large message.
void MilterSession::drop_message() {
    // clear() would normally keep the capacity; swapping with a temporary hands the buffer to it,
    // to be freed at once.
    std::string().swap(message_);
    sender_status_headers_ = 0;
}

void MilterSession::reset() {
    drop_message();
    over_limit_ = false;
    header_section_open_ = true;
    phase_ = Phase::Commands;
    // The three grants count as given until an 'O' packet says otherwise.
    quarantine_offered_ = true;
    header_granted_ = true;
    change_header_granted_ = true;
    client_.clear();
}

void MilterSession::append(std::string_view piece) {
    // Once a piece has been refused, later ones are too, even if they would fit: message_ stays an
    // unbroken beginning of the message.
    if (over_limit_) return;
    const uint64_t limit = settings_->max_message_bytes;
    // A limit of 0 means no limit, and reaching it exactly is allowed. With a limit of 100 and 90
    // bytes stored, a piece of 10 fits; one of 11 is dropped whole and marks the message as over
    // the limit.
    if (limit != 0 && uint64_t(message_.size()) + piece.size() > limit) {
        over_limit_ = true;
        return;
    }
    message_.append(piece);
}

// The status header, unless the mail server did not grant adding headers:
// then it is left out, and said so, while the other frames go as usual.
void MilterSession::add_header(std::string& out, std::string_view value) {
    if (!header_granted_) {
        log::event_key(log::Level::Warn, log_target::kSession, "milter.log.header_not_granted",
                       {{"valor", std::string(value)}});
        return;
    }
    out += milter_frame('h', milter_header_payload(kStatusHeader, value));
}

// The status header is the filter's word: one the sender wrote must not
// reach the recipient beside it, or ahead of it. Deleted from the last to
// the first, so the indexes hold whether the mail server renumbers after a
// deletion or not.
void MilterSession::remove_sender_status_headers(std::string& out) {
    if (sender_status_headers_ == 0) return;
    if (!change_header_granted_) {
        log::event_key(log::Level::Warn, log_target::kSession, "milter.log.change_not_granted",
                       {{"cabeceras", std::to_string(sender_status_headers_)}});
        return;
    }
    // The indexes count only headers of this name, starting at 1, and an empty value asks for
    // deletion. Three of them give frames for 3, 2 and 1.
    for (std::size_t i = sender_status_headers_; i > 0; --i) {
        std::string payload;
        put_be32(payload, uint32_t(i));
        out += milter_frame('m', payload + milter_header_payload(kStatusHeader, ""));
    }
}

// Turns the findings into the frames that close the message. Header changes and 'q' must come
// before 'a', because 'a' is the final answer. A refusal is a single 'y' frame: the message is not
// delivered, so its headers need no change.
std::string MilterSession::verdict_frames(const MailFindings& findings) {
    std::string out;
    const MilterVerdict verdict = build_milter_verdict(findings, settings_->action, settings_->add_status_header);
    if (std::holds_alternative<Accept>(verdict)) {
        remove_sender_status_headers(out);
        out += milter_frame('a');
    } else if (const auto* r = std::get_if<Reject>(&verdict)) {
        // The closing NUL is built as a one-character string, since appending the literal "\0"
        // would add nothing.
        out += milter_frame('y', std::to_string(r->code) + " " + r->text + std::string(1, '\0'));
    } else if (const auto* t = std::get_if<Tempfail>(&verdict)) {
        out += milter_frame('y', "451 4.7.1 " + t->text + std::string(1, '\0'));
    } else if (const auto* h = std::get_if<AddHeader>(&verdict)) {
        remove_sender_status_headers(out);
        add_header(out, h->value);
        out += milter_frame('a');
    } else if (const auto* q = std::get_if<QuarantineMessage>(&verdict)) {
        // Without the quarantine grant the message can't be held, so it is refused for good rather
        // than let through.
        if (quarantine_offered_) {
            remove_sender_status_headers(out);
            add_header(out, q->header);
            out += milter_frame('q', q->reason + std::string(1, '\0'));
            out += milter_frame('a');
        } else {
            out += milter_frame('y', "554 " + reply_text("milter.held", {{"reason", q->reason}}) +
                                         std::string(1, '\0'));
        }
    }
    return out;
}

// Judges the gathered message and returns the final frames. It reads message_, client_ and the
// header count, so handle() must call it before dropping the message.
std::string MilterSession::end_of_message() {
    if (over_limit_) {
        log::event_key(log::Level::Warn, log_target::kSession, "milter.log.too_large",
                       {{"bytes", std::to_string(message_.size())}});
        // Unscanned is not clean.
        MailFindings findings;
        // A reason in `incomplete` and no detection: the verdict follows the configured action for
        // unscanned mail, which is a refusal under Reject and otherwise the incomplete header, or
        // plain acceptance when status headers are off.
        findings.incomplete.push_back(i18n::t("milter.log.too_large"));
        return verdict_frames(findings);
    }
    // Only the analysis takes a slot: an idle connection holds none.
    std::optional<ScanSlots::Lease> slot =
        slots_ ? slots_->acquire(client_, settings_->scan_timeout) : std::nullopt;
    // Without a ScanSlots object, scans are not limited. With one, failing to get a slot in time
    // gives a temporary refusal, so the mail server can try again later.
    if (slots_) {
        if (!slot) {
            log::event_key(log::Level::Warn, log_target::kSession, "milter.log.scans_busy",
                           {{"max", std::to_string(slots_->slots())}, {"cliente", client_}});
            return milter_frame('y', "451 4.7.1 " + reply_text("milter.try_later") + std::string(1, '\0'));
        }
    }
    // The wait for a slot doesn't shorten this: the analysis gets the full scan_timeout of its
    // own.
    const MailFindings findings = analyze_message(scan_, message_, settings_->scan_timeout);
    // Given back before the logging and the reply, so another waiting scan can start sooner.
    slot.reset();
    log_milter_verdict(findings);
    return verdict_frames(findings);
}

// Applies one packet to the session and returns what to send. Empty frames mean that no reply goes
// out, as for 'A', 'D', 'K' and 'Q'.
MilterSession::Answer MilterSession::handle(const MilterPacket& packet) {
    static const std::string kContinue = milter_frame('c');
    Answer a;
    // The first packet after DATA, whatever it is, shows that the mail
    // server has the message and is sending it.
    if (phase_ == Phase::Data) phase_ = Phase::Content;
    switch (packet.command) {
        case 'O': {
            const std::string& p = packet.payload;
            // A payload under 12 bytes leaves our own version and no offered actions, so every
            // grant becomes false.
            uint32_t version = kMilterVersion, offered = 0;
            if (p.size() >= 12) {
                // The lower of the two versions is used, so the reply never names one above ours
                // or above the mail server's.
                version = std::min(be32(p.data()), kMilterVersion);
                offered = be32(p.data() + 4);
            }
            // Only actions that are both offered and used here are asked for. The grants below
            // come from the same bits, so the verdict sends no change that was not agreed.
            const uint32_t actions = offered & (kActionAddHeader | kActionChangeHeader | kActionQuarantine);
            quarantine_offered_ = (offered & kActionQuarantine) != 0;
            header_granted_ = (offered & kActionAddHeader) != 0;
            change_header_granted_ = (offered & kActionChangeHeader) != 0;
            std::string reply;
            put_be32(reply, version);
            put_be32(reply, actions);
            put_be32(reply, 0);
            a.frames = milter_frame('O', reply);
            break;
        }
        case 'C':
            // Kept for the following messages on this connection too; 'M', 'E' and 'A' leave it
            // alone.
            client_ = milter_client_key(packet.payload);
            a.frames = kContinue;
            break;
        case 'T':
            // Until the next packet comes, run_milter_session reads without an idle limit.
            phase_ = Phase::Data;
            a.frames = kContinue;
            break;
        case 'H':
        case 'R':
            a.frames = kContinue;
            break;
        case 'M':
            // Also clears what a previous message left if it ended without 'E' or 'A'. over_limit_
            // is reset here, not at 'E' or 'A'.
            drop_message();
            over_limit_ = false;
            header_section_open_ = true;
            a.frames = kContinue;
            break;
        case 'L':
            // A header that can't be parsed is left out of the message, but still answered so that
            // the exchange goes on.
            if (auto h = parse_milter_header(packet.payload)) {
                // Compared without regard to ASCII case and counted even when append() drops the
                // line, because the mail server still holds that header and the count sets the
                // deletion indexes.
                if (utf8::ascii_iequal(h->first, kStatusHeader)) ++sender_status_headers_;
                append(h->first + ": " + h->second + "\r\n");
            }
            a.frames = kContinue;
            break;
        case 'N':
            // The blank line that ends the headers is added once; a second 'N' must not put
            // another one into the body.
            if (header_section_open_) append("\r\n");
            header_section_open_ = false;
            a.frames = kContinue;
            break;
        case 'B':
            append(packet.payload);
            a.frames = kContinue;
            break;
        case 'E':
            a.frames = end_of_message();
            drop_message();
            header_section_open_ = true;
            phase_ = Phase::Commands;
            break;
        // Drops the message without a verdict. The client and the grants stay, so another message
        // can follow on the connection.
        case 'A':
            drop_message();
            header_section_open_ = true;
            phase_ = Phase::Commands;
            break;
        case 'D':
            break;
        case 'K':
            // The mail server starts over on this connection as if it were
            // new: nothing of the previous state may carry into it.
            reset();
            break;
        case 'Q':
            // The loop in run_milter_session ends the connection on this flag.
            a.quit = true;
            break;
        default:
            log::event_key(log::Level::Debug, log_target::kSession, "milter.log.unhandled_command",
                           {{"cmd", std::to_string(unsigned(static_cast<unsigned char>(packet.command)))}});
            // An unknown command still gets an answer, so a mail server waiting for one is not
            // left hanging.
            a.frames = kContinue;
            break;
    }
    return a;
}

// Runs until the stream ends, 'Q' arrives or an error occurs. The three sources share the socket
// and differ only in their idle limit.
Result<void, MilterError> run_milter_session(int conn, MilterSession& session, IdleLimits idle) {
    const ByteSource content = fd_byte_source(conn, idle.content);
    const ByteSource between_commands = fd_byte_source(conn, idle.between_commands);
    const ByteSource data = fd_byte_source(conn, kNoIdleLimit);
    for (;;) {
        // The phase left by the previous packet decides how long to wait for this one, so it is
        // read anew at each turn.
        const MilterSession::Phase phase = session.phase();
        VL_TRY(std::optional<MilterPacket> packet,
               read_milter_packet(phase == MilterSession::Phase::Data      ? data
                                  : phase == MilterSession::Phase::Content ? content
                                                                           : between_commands));
        if (!packet) return ok();
        const MilterSession::Answer a = session.handle(*packet);
        // Frees the payload before a write that may block for as long as the peer is slow to read.
        packet.reset();
        if (!a.frames.empty()) VL_TRY_VOID(write_all(conn, a.frames));
        if (a.quit) return ok();
    }
}

// Takes ownership of the connection and closes it on return, whatever the outcome; errors are
// logged here and not passed on.
void serve_milter_connection(UniqueFd conn, std::shared_ptr<const core::ScanEngine> engine,
                             std::shared_ptr<const MailRuntime> settings, IdleLimits idle,
                             std::shared_ptr<ScanSlots> slots) {
    {
        // The scanner is made from *engine, so the inner block ends the session before the engine
        // reference is released below.
        MilterSession session(engine_scanner(*engine), std::move(settings), std::move(slots));
        auto r = run_milter_session(conn.get(), session, idle);
        if (r.is_err() && r.error().kind == MilterError::Kind::Idle) {
            // Not a fault, but the mail server's next command on this
            // connection will be deferred: it must show at the usual level.
            log::event_key(log::Level::Info, log_target::kMilter, "milter.log.idle_closed",
                           {{"error", r.error().text}});
        } else if (r.is_err()) {
            log::event_key(log::Level::Debug, log_target::kMilter, "milter.log.connection_error",
                           {{"error", r.error().text}});
        }
    }
    // Closed only after the session is gone, so the peer sees the end once its message memory has
    // been released.
    conn.reset();
    engine.reset();
}

}  // namespace vorlandmere::mail
