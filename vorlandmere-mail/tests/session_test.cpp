// The milter session: the packet reader, the command table, negotiation and
// the verdict's frames over a socket pair, and whole conversations with
// miltertest against sessions served on a Unix socket.
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "mail_test_support.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/mail/log_targets.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/mail/scan_slots.hpp"
#include "vorlandmere/mail/session.hpp"
#include "vorlandmere/mail/verdict.hpp"

namespace vorlandmere::mail {
namespace {

using namespace std::chrono_literals;
using config::MailAction;

// Most significant byte first, the order the length and integer fields of the packets use: be(13)
// gives 00 00 00 0D. The braces build the string from four chars, so zero bytes stay in it.
std::string be(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// The length in front counts the command byte plus the payload, not itself: frame('c') is 00 00 00
// 01 'c', five bytes, and a payload of 12 bytes gets the length 13.
std::string frame(char cmd, std::string_view payload = {}) { return milter_frame(cmd, payload); }
// The closing NUL is added as a one-char string because appending the literal "\0" would stop at
// its first byte and add nothing.
std::string nul(std::string_view s) { return std::string(s) + std::string(1, '\0'); }

std::shared_ptr<const core::ScanEngine> engine_ptr() { return test::test_engine_ptr(); }

// Settings for one session. The defaults reject threats, add the status header and set no size
// limit: a max_bytes of 0 means unlimited, as the "no limit" case of SizeLimit shows.
std::shared_ptr<const MailRuntime> runtime(MailAction action = MailAction::Reject, bool header = true,
                                           uint64_t max_bytes = 0) {
    auto r = std::make_shared<MailRuntime>();
    r->scan_timeout = 30s;
    r->max_message_bytes = max_bytes;
    r->add_status_header = header;
    r->action = action;
    return r;
}

// A byte source over a string, `chunk` bytes at a time at most.
struct MemorySource {
    std::string data;
    // Advances with each read, so after a call it tells exactly how many bytes the reader took
    // from the stream.
    std::size_t pos = 0;
    // The returned function keeps a pointer to this object, so the MemorySource has to outlive it
    // and stay where it is.
    ByteSource source() {
        return [this](char* buf, std::size_t n) -> Result<std::size_t, MilterError> {
            // Clamping to what is left makes a read at the end return 0, which the reader takes as
            // end of stream. With 7 bytes of data and pos 4, a request for 8 yields 3.
            n = std::min(n, data.size() - pos);
            std::memcpy(buf, data.data() + pos, n);
            pos += n;
            return n;
        };
    }
};

// Copies the matching records in the order they were logged, so the result stays usable after the
// capture is gone; exchange() relies on that.
std::vector<log::Capture::Record> at_target(const log::Capture& cap, std::string_view target) {
    std::vector<log::Capture::Record> out;
    for (auto& r : cap.records())
        if (r.target == target) out.push_back(r);
    return out;
}

// One session on a socket pair: the test writes `input`, closes its writing
// side, and gets everything the session wrote until it closed.
struct Exchange {
    // The raw frames one after another, not split, so tests compare them with concatenated frame()
    // results.
    std::string replies;
    std::vector<log::Capture::Record> session_log;
    std::vector<log::Capture::Record> milter_log;
};

// A connected TCP pair over loopback.
void tcp_pair(int sv[2]) {
    // The listener is needed just long enough to make the pair and closes when the function
    // returns; the two connected descriptors are left to the caller.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays 0, so the kernel picks a free one and parallel test runs do not collide.
    // getsockname below writes the chosen port back into the same structure for connect.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    sv[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // One thread can do both ends: with a backlog of 1 the kernel completes the connection before
    // accept4 is called.
    ASSERT_EQ(::connect(sv[0], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sv[1] = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(sv[1], 0);
}

// Plays the mail server for one whole session. The input is sent in full before the first reply is
// read, so the replies have to be small enough to wait in the socket buffers meanwhile.
Exchange exchange(const std::string& input, std::shared_ptr<const MailRuntime> settings = runtime(),
                  bool tcp = false) {
    // Created before the session thread starts, so that the session's first log line is captured
    // too.
    log::Capture cap;
    int sv[2];
    if (tcp) tcp_pair(sv);
    else EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // A read that gets nothing for 20 s fails instead of blocking for ever, and the loop below
    // then ends as it does at end of stream.
    timeval tv{20, 0};
    ::setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The thread's UniqueFd takes over sv[1]; this function must not close it. The settings are
    // captured by value, which keeps them alive for as long as the session runs.
    std::thread t(
        [fd = sv[1], settings] { serve_milter_connection(UniqueFd(fd), engine_ptr(), settings, {20s, 20s}); });
    // A filter that refuses a packet hangs up without reading what follows
    // it: only the filter's hanging up may cut the sending short.
    for (std::string_view rest = input; !rest.empty();) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would end the
        // whole test program.
        const ssize_t w = ::send(sv[0], rest.data(), rest.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
            break;
        }
        // A stream socket may accept fewer bytes than offered, so the part that went out is cut
        // off and the loop sends the remainder.
        rest.remove_prefix(std::size_t(w));
    }
    ::shutdown(sv[0], SHUT_WR);
    Exchange e;
    char buf[4096];
    for (;;) {
        // End of stream, a timeout and a reset all end the collecting. What arrived before stays
        // in the replies, and the caller's comparison shows whether something is missing.
        ssize_t r = ::read(sv[0], buf, sizeof buf);
        if (r <= 0) break;
        e.replies.append(buf, std::size_t(r));
    }
    // Joining comes before the log is read: the session may still write a line after it has closed
    // its socket.
    t.join();
    ::close(sv[0]);
    e.session_log = at_target(cap, log_target::kSession);
    e.milter_log = at_target(cap, log_target::kMilter);
    return e;
}

// Negotiation offering version 6, the given actions and no protocol flags.
std::string negotiate(uint32_t actions, uint32_t version = 6) {
    // The payload is 12 bytes, three integers: version, actions, protocol flags. A shorter one
    // counts as offering nothing, which the Negotiation cases check.
    return frame('O', be(version) + be(actions) + be(0));
}

// One message as the mail server sends it: sender, each header, end of headers, one body chunk,
// end of message. With the single default header that makes four packets answered by "c" before
// the "E" that brings the verdict.
std::string message(const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers = {
                                                  {"Subject", "hola"}}) {
    std::string out = frame('M', nul("<a@example.org>"));
    for (auto& [n, v] : headers) out += frame('L', milter_header_payload(n, v));
    out += frame('N');
    out += frame('B', body);
    out += frame('E');
    return out;
}

// "Continue" and "accept", the two replies without payload. Each is five bytes long, which the
// offsets such as 4 * C.size() depend on.
const std::string C = frame('c');
const std::string A = frame('a');

// ---------------------------------------------------------------- reader

TEST(MilterPacketReader, LengthsAndEndsOfStream) {
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t consumed;  // how much the reader took
        // Without a value the read has to succeed, with or without a packet.
        std::optional<MilterError::Kind> error;
        // Compared just when no error is expected: true stands for a stream that ended before a
        // full length was read, false for a packet that was delivered.
        bool quiet;
    };
    // Sized so that the packet is exactly 100,000 long: 5 bytes of name, a NUL, 99,992 of value
    // and a NUL make 99,999, and the command byte is the last one.
    const std::string big_header = milter_header_payload("X-Big", std::string(100000 - 8, 'v'));
    // The consumed count shows where a length is refused. Zero and 2^28 + 1 are wrong for any
    // command, so the reader stops after 4 bytes. 65,537 is too much for a "C" but not for an "L",
    // so the command byte is read first and the count is 5. In neither case is the payload
    // touched.
    const Case cases[] = {
        {"length 0", be(0) + "Cxxxx", 4, MilterError::Kind::BadLength, false},
        {"length 2^28 + 1", be(0x10000001) + "Bxxxx", 4, MilterError::Kind::BadLength, false},
        {"2 length bytes", std::string("\0\0", 2), 2, std::nullopt, true},
        {"nothing", "", 0, std::nullopt, true},
        {"inside a packet", be(5) + "Cab", 7, MilterError::Kind::Truncated, false},
        {"length only", be(5), 4, MilterError::Kind::Truncated, false},
        {"C of 65,537", be(65537) + "C" + std::string(65536, 'x'), 5, MilterError::Kind::BadLength, false},
        {"C of 65,536", be(65536) + "C" + std::string(65535, 'x'), 65540, std::nullopt, false},
        {"L of 100,000", be(100000) + "L" + big_header, 100004, std::nullopt, false},
        {"L of 1,048,577", be(1048577) + "L" + std::string(16, 'x'), 5, MilterError::Kind::BadLength, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemorySource src{c.bytes};
        auto r = read_milter_packet(src.source());
        // Checked for failures as well: a refused packet must not have its payload read first.
        EXPECT_EQ(src.pos, c.consumed);
        if (c.error) {
            ASSERT_TRUE(r.is_err());
            EXPECT_EQ(r.error().kind, *c.error);
        } else {
            ASSERT_TRUE(r.is_ok()) << r.error().text;
            // An ok result without a packet is the orderly end of the stream, kept apart from the
            // Truncated error for a stream that stops once the length is complete.
            EXPECT_EQ(!r.value().has_value(), c.quiet);
        }
    }
    // The text gives the length in decimal, 0x10000001 being 268435457. These texts are also what
    // the session puts in the "error" field of its log line.
    MemorySource bad{be(0x10000001)};
    EXPECT_EQ(read_milter_packet(bad.source()).error().text, "longitud de paquete inválida: 268435457");
    MemorySource cut{be(5) + "Cab"};
    EXPECT_EQ(read_milter_packet(cut.source()).error().text, "failed to fill whole buffer");
}

TEST(MilterPacketReader, LargestBodyChunkIsAccepted) {
    // The length counts the command byte, so the payload that has to come out is one byte shorter.
    const uint32_t len = kMaxPacketLength;
    // Counts the bytes handed out in the current phase: first the 5 bytes of the head, then the
    // body. It goes back to 0 between the two.
    std::size_t given = 0;
    bool head_sent = false;
    // Makes the packet up as it is read, so the test does not hold a second copy of the largest
    // payload in memory.
    ByteSource zeros = [&](char* buf, std::size_t n) -> Result<std::size_t, MilterError> {
        if (!head_sent) {
            // The 4 length bytes and the command, as the reader asks for them.
            static const std::string head = be(len) + "B";
            // The reader may ask for the head in pieces, 4 bytes and then 1 for instance, so each
            // call continues from where the last one stopped.
            std::size_t k = std::min(n, head.size() - given);
            std::memcpy(buf, head.data() + given, k);
            given += k;
            if (given == head.size()) head_sent = true, given = 0;
            return k;
        }
        // Once len - 1 body bytes are out this gives 0, so a reader that asked for too much would
        // see the end of the stream.
        std::size_t k = std::min<std::size_t>(n, len - 1 - given);
        std::memset(buf, 'z', k);
        given += k;
        return k;
    };
    auto r = read_milter_packet(zeros);
    ASSERT_TRUE(r.is_ok()) << r.error().text;
    ASSERT_TRUE(r.value().has_value());
    EXPECT_EQ(r.value()->command, 'B');
    // The first payload byte follows the command directly, and nothing of the packet may be
    // missing at the end.
    EXPECT_EQ(r.value()->payload.size(), len - 1);
}

// Adds the blocks that malloc maps separately (hblkhd) to those in its arenas (uordblks). Large
// allocations are usually mapped, so the arena figure alone would miss the very buffer the next
// test looks for.
std::size_t heap_in_use() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A peer that declares the largest packet and sends 10 bytes of it costs
// what it sent, not what it declared.
TEST(MilterPacketReader, DeclaredLengthIsNotAllocatedUpFront) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd ours(sv[0]), theirs(sv[1]);
    const ByteSource fd_source = fd_byte_source(theirs.get(), 20s);
    const std::size_t before = heap_in_use();
    // Starting at the level before the read keeps peak - before from wrapping below zero if the
    // heap shrinks.
    std::size_t peak = before;
    // Measures at each request for bytes, when the buffer that is to receive them has already been
    // allocated. A reader that reserved the declared length would show up here at the first
    // payload read.
    ByteSource measured = [&](char* buf, std::size_t n) {
        peak = std::max(peak, heap_in_use());
        return fd_source(buf, n);
    };
    // The ten bytes are the command and nine of payload, far short of the declared length.
    ASSERT_TRUE(write_all(ours.get(), be(kMaxPacketLength) + "B123456789").is_ok());
    // Closing the sending side makes the reader see the end of the stream at once instead of
    // waiting out the 20 s limit.
    ours.reset();
    auto r = read_milter_packet(measured);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().text, "failed to fill whole buffer");
    // One MiB leaves room for a reader that grows its buffer in steps, and is still far below the
    // declared size.
    EXPECT_LT(peak - before, std::size_t(1) << 20);
}

TEST(MilterPacketReader, SilentPeerEndsAfterTheIdleLimit) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Stays open and silent for the whole test, so the session can end through its idle limit
    // alone and not because the peer hung up.
    UniqueFd ours(sv[0]);
    log::Capture cap;
    const auto start = std::chrono::steady_clock::now();
    std::thread t([fd = sv[1]] { serve_milter_connection(UniqueFd(fd), engine_ptr(), runtime(), {1s, 1s}); });
    t.join();
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound is a little under the limit of 1 s to allow for timer rounding; the upper
    // one is generous for slow machines.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    // Once, at INFO: the mail server's next command will be deferred.
    auto lines = at_target(cap, log_target::kMilter);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Info);
    EXPECT_EQ(lines[0].message, i18n::t("milter.log.idle_closed"));
    EXPECT_EQ(lines[0].fields, (log::Fields{{"error", "sin datos del servidor de correo durante 1 s"}}));
}

// ---------------------------------------------------------------- session ends

TEST(MilterSession, EndsAndWhatTheyLog) {
    struct Case {
        const char* what;
        // Raw bytes, so that a case can also hold broken lengths and cut packets.
        std::string input;
        std::string replies;
        std::optional<std::string> error;  // the one DEBUG line, if any
    };
    // Where framing is lost, a "C" packet follows the bad one and gets no reply: after a wrong
    // length the session cannot tell where the next packet starts, so it hangs up. After a "Q" the
    // following "C" goes unanswered too.
    const Case cases[] = {
        {"EOF after 2 length bytes", frame('C', "x") + std::string("\0\0", 2), C, std::nullopt},
        {"EOF at a packet boundary", frame('H', "x"), C, std::nullopt},
        {"quit", frame('Q') + frame('C'), "", std::nullopt},
        {"EOF inside a packet", be(9) + "Cab", "", "failed to fill whole buffer"},
        {"length 0", be(0) + frame('C'), "", "longitud de paquete inválida: 0"},
        {"length 2^28 + 1", be(0x10000001), "", "longitud de paquete inválida: 268435457"},
        {"C of 65,537", be(65537) + "C" + std::string(65536, 'x') + frame('C'), "", "longitud de paquete inválida: 65537"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Exchange e = exchange(c.input);
        EXPECT_EQ(e.replies, c.replies);
        if (!c.error) {
            // A quit and an end of stream before a complete length are normal ends and leave no
            // line at the milter target.
            EXPECT_TRUE(e.milter_log.empty());
            continue;
        }
        ASSERT_EQ(e.milter_log.size(), 1u);
        EXPECT_EQ(e.milter_log[0].level, log::Level::Debug);
        EXPECT_EQ(e.milter_log[0].message, i18n::t("milter.log.connection_error"));
        EXPECT_EQ(e.milter_log[0].fields, (log::Fields{{"error", *c.error}}));
    }
}

TEST(MilterSession, LargeHeaderPacketIsKept) {
    // The "L" packet comes to 99,999: command, 5 bytes of name, a NUL, 99,991 of value, a NUL.
    // That is well over the 65,536 allowed for a "C", so it shows that headers have a larger
    // limit.
    const std::string value(100000 - 9, 'v');
    Exchange e = exchange(message("hola\r\n", {{"X-Big", value}}), runtime(MailAction::Reject, false));
    // The four "c" answer M, L, N and B. With the status header switched off, the clean verdict is
    // the bare accept.
    EXPECT_EQ(e.replies, C + C + C + C + A);
    EXPECT_TRUE(e.milter_log.empty());
}

// ---------------------------------------------------------------- negotiation

TEST(MilterSession, Negotiation) {
    // Written out by hand instead of with frame(), so this case also pins the layout of the
    // packet: length 13, command, then three integers.
    const std::string offer = be(13) + "O" + be(6) + be(0x1FF) + be(0x1FFFFF);
    // Adding headers, changing them (to drop the sender's own status header)
    // and quarantine are asked for.
    EXPECT_EQ(exchange(offer).replies, std::string("\0\0\0\x0D\x4F\0\0\0\x06\0\0\0\x31\0\0\0\0", 17));
    struct Case {
        const char* what;
        std::string offer;
        // The reply holds the lower of the offered version and 6, and the offered actions masked
        // with 0x31. Offering version 2 with 0x21 gives 2 and 0x21; offering 9 with 0x01 gives 6
        // and 0x01.
        std::string reply_payload;
    };
    // A payload under 12 bytes is not read in part: the 11 bytes of 0x7f leave no trace in the
    // reply, which is version 6 with no actions.
    const Case cases[] = {
        {"version 2", negotiate(0x21, 2), be(2) + be(0x21) + be(0)},
        {"version 9", negotiate(0x01, 9), be(6) + be(0x01) + be(0)},
        {"short payload", frame('O'), be(6) + be(0) + be(0)},
        {"11 bytes", frame('O', std::string(11, '\x7f')), be(6) + be(0) + be(0)},
    };
    for (const Case& c : cases) EXPECT_EQ(exchange(c.offer).replies, frame('O', c.reply_payload)) << c.what;
}

// ---------------------------------------------------------------- verdict frames

TEST(MilterSession, VerdictFrames) {
    const std::string eicar = test::kEicar;
    // The refusal used when the action is quarantine but the mail server did not grant it: the
    // infected message is turned away and not let through.
    const std::string held = nul("554 Mensaje retenido por VorlandMere Antivirus: VorlandMere Antivirus: Eicar-Test-Signature");
    // The whole message and its one text part both hold EICAR; the
    // part sorts last and is the one named.
    const std::string marker = "INFECTADO: Eicar-Test-Signature (parte#0)";
    const std::string rejected = "Mensaje rechazado por VorlandMere Antivirus: Eicar-Test-Signature";
    const std::string reason = "VorlandMere Antivirus: Eicar-Test-Signature";
    struct Case {
        const char* what;
        std::string before;  // packets before the message
        MailAction action;
        bool header;
        // Infected cases send the EICAR test text as the whole body, the others a harmless line.
        std::string body;
        std::string replies;  // after the message's four "c"
        // How many warnings are expected because the filter wanted to add its header and was not
        // allowed to.
        std::size_t warns_not_granted;
    };
    // The first reply is spelled out in bytes: 0x16 is 22, the command, 13 bytes of name, a NUL, 6
    // of value and a NUL. Without a negotiation, or after "K", the actions count as granted; after
    // a negotiation just those offered do. The switch for the status header does not hold back the
    // marker on an infected message, as the "tag" case shows. Frames come in the order header,
    // quarantine, accept.
    const Case cases[] = {
        {"clean, header on", "", MailAction::Reject, true, "hola\r\n",
         std::string("\0\0\0\x16h", 5) + "X-VorlandMere" + std::string(1, '\0') + "limpio" + std::string(1, '\0') +
             std::string("\0\0\0\x01\x61", 5),
         0},
        {"clean, header off", "", MailAction::Quarantine, false, "hola\r\n", A, 0},
        {"reject", "", MailAction::Reject, true, eicar, frame('y', nul("554 " + rejected)), 0},
        {"tag", "", MailAction::Tag, false, eicar, frame('h', milter_header_payload("X-VorlandMere", marker)) + A, 0},
        {"quarantine", "", MailAction::Quarantine, true, eicar,
         frame('h', milter_header_payload("X-VorlandMere", marker)) + frame('q', nul(reason)) + A, 0},
        {"quarantine after a short negotiation", frame('O'), MailAction::Quarantine, true, eicar, frame('y', held), 0},
        {"quarantine not offered", negotiate(0x01), MailAction::Quarantine, true, eicar, frame('y', held), 0},
        {"headers not granted, clean", negotiate(0x20), MailAction::Reject, true, "hola\r\n", A, 1},
        {"headers not granted, quarantine", negotiate(0x20), MailAction::Quarantine, true, eicar,
         frame('q', nul(reason)) + A, 1},
        {"K starts over: quarantine offered again", negotiate(0) + frame('K'), MailAction::Quarantine, true, eicar,
         frame('h', milter_header_payload("X-VorlandMere", marker)) + frame('q', nul(reason)) + A, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new session for each case, so nothing negotiated in one carries over to the next.
        Exchange e = exchange(c.before + message(c.body), runtime(c.action, c.header));
        // Only the replies to the message itself are compared here.
        ASSERT_GE(e.replies.size(), c.replies.size() + 4 * C.size());
        // Compared from the end, because the packets sent before the message may have had replies
        // of their own, such as the "O" frame.
        EXPECT_EQ(e.replies.substr(e.replies.size() - c.replies.size()), c.replies);
        EXPECT_EQ(e.replies.substr(e.replies.size() - c.replies.size() - 4 * C.size(), 4 * C.size()), C + C + C + C);
        // Counted over the whole session log, since the warning follows the verdict's line and is
        // not the first record.
        std::size_t not_granted = 0;
        for (auto& r : e.session_log)
            if (r.message == i18n::t("milter.log.header_not_granted")) {
                ++not_granted;
                EXPECT_EQ(r.level, log::Level::Warn);
            }
        EXPECT_EQ(not_granted, c.warns_not_granted);
        // The verdict's log line comes with every analysed message.
        ASSERT_FALSE(e.session_log.empty());
        // The verdict is logged before the reply frames are worked out, so it is the first record
        // even when a warning about the header comes after it.
        EXPECT_TRUE(e.session_log[0].message == i18n::t("milter.log.clean") ||
                    e.session_log[0].message == i18n::t("milter.log.threat"));
    }
}

TEST(MilterSession, FrameLengthsFollowTheTexts) {
    // A reject of T bytes is one "y" of T + 6; a reason of R bytes one "q" of R + 2.
    Exchange r = exchange(message(test::kEicar), runtime(MailAction::Reject));
    // Taken from the catalog, so the test checks how the length follows from the text and not one
    // fixed number.
    const std::string text = i18n::t("milter.rejected", {{"threat", "Eicar-Test-Signature"}});
    // Skips the 20 bytes of the four "c". The 6 extra bytes are the command, "554 " and the
    // closing NUL.
    EXPECT_EQ(r.replies.substr(4 * C.size()), be(uint32_t(text.size() + 6)) + "y554 " + nul(text));
    Exchange q = exchange(message(test::kEicar), runtime(MailAction::Quarantine));
    const std::string reason = "VorlandMere Antivirus: Eicar-Test-Signature";
    // Searched for, not compared at a fixed place, because the marker header's frame comes before
    // it.
    EXPECT_NE(q.replies.find(be(uint32_t(reason.size() + 2)) + "q" + nul(reason)), std::string::npos);
}

TEST(MilterSession, TcpConnectionsAreServedAlike) {
    // Two messages in one session, one clean and one infected, so the comparison also covers what
    // has to be reset in between.
    const std::string input = negotiate(0x1FF) + frame('C', "x") + message("hola\r\n") + message(test::kEicar) + frame('Q');
    for (MailAction action : {MailAction::Reject, MailAction::Tag, MailAction::Quarantine}) {
        Exchange unix_side = exchange(input, runtime(action, true));
        Exchange tcp_side = exchange(input, runtime(action, true), true);
        EXPECT_EQ(tcp_side.replies, unix_side.replies);
        // Guards against two equally empty results: 17 bytes is the negotiation reply, and more
        // than six five-byte frames have to follow it.
        EXPECT_GT(tcp_side.replies.size(), 17u + 5 * 6);
    }
}

TEST(MilterSession, CommandsWithoutReplyAndUnhandledOnes) {
    // D, A and K are handled and get no reply. U and X are not handled; they still get a "c" each,
    // so that the conversation goes on.
    Exchange e = exchange(frame('D', nul("j") + nul("host")) + frame('A') + frame('K') + frame('U', "x") + frame('X'));
    EXPECT_EQ(e.replies, C + C);
    std::vector<std::string> cmds;
    for (auto& r : e.session_log) {
        EXPECT_EQ(r.level, log::Level::Debug);
        EXPECT_EQ(r.message, i18n::t("milter.log.unhandled_command"));
        ASSERT_EQ(r.fields.size(), 1u);
        EXPECT_EQ(r.fields[0].first, "cmd");
        cmds.push_back(r.fields[0].second);
    }
    // The command is logged as its decimal code, 85 for "U" and 88 for "X", in the order received.
    EXPECT_EQ(cmds, (std::vector<std::string>{"85", "88"}));
}

// ---------------------------------------------------------------- message buffer

// A session driven packet by packet, keeping what the whole-message scan saw.
struct Driven {
    std::vector<std::string> scanned;  // whole-message scans, one per analysis
    // Raised by send() for an "E" and lowered by the first scan, because an analysis goes on to
    // scan the parts of a message through the same callback. Those later calls are not recorded.
    bool first_scan = false;
    MilterSession session;
    // The callback keeps a pointer to this object, so a Driven must not be copied or moved.
    explicit Driven(std::shared_ptr<const MailRuntime> settings)
        : session(
              [this](std::string_view data, core::Instant) {
                  if (first_scan) scanned.emplace_back(data);
                  first_scan = false;
                  // An empty report means no detections, so each message that gets scanned comes
                  // out clean.
                  return records::ScanReport{};
              },
              std::move(settings)) {}
    std::string send(char cmd, std::string_view payload = {}) {
        // Set anew with every packet, so an "E" that ended without a scan, for a message over the
        // limit, does not leave the flag raised.
        first_scan = cmd == 'E';
        // Goes straight to the session's handler, past the socket, the packet reader and its
        // length limits.
        return session.handle(MilterPacket{cmd, std::string(payload)}).frames;
    }
};

TEST(MilterSession, HeaderPayloads) {
    struct Case {
        const char* what;
        std::string payload;
        // No value means that the payload is not a usable header and is left out of the message.
        std::optional<std::pair<std::string, std::string>> parsed;
    };
    // A missing second NUL is tolerated; a missing first one or an empty name is not. Invalid
    // bytes become U+FFFD without swallowing what follows: in "a\xc3(b" the lone lead byte is
    // replaced and the "(" stays.
    const Case cases[] = {
        {"name and value", milter_header_payload("Subject", "hola"), std::make_pair("Subject", "hola")},
        {"name and one NUL", nul("Subject"), std::make_pair("Subject", "")},
        {"no second NUL", "To" + std::string(1, '\0') + "b@x", std::make_pair("To", "b@x")},
        {"no NUL", "Subject", std::nullopt},
        {"empty name", nul("") + nul("v"), std::nullopt},
        {"invalid UTF-8", milter_header_payload("X\xff", "a\xc3(b"), std::make_pair("X\uFFFD", "a\uFFFD(b")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_milter_header(c.payload), c.parsed);
        Driven d(runtime(MailAction::Reject, false));
        EXPECT_EQ(d.send('M'), C);
        EXPECT_EQ(d.send('L', c.payload), C);
        EXPECT_EQ(d.send('N'), C);
        EXPECT_EQ(d.send('N'), C);  // a second end of headers adds nothing
        EXPECT_EQ(d.send('B', "body"), C);
        EXPECT_EQ(d.send('E'), A);
        ASSERT_EQ(d.scanned.size(), 1u);
        // A header that cannot be parsed still gets a "c" but adds nothing, so the scanned text
        // then starts directly with the blank line.
        const std::string head = c.parsed ? c.parsed->first + ": " + c.parsed->second + "\r\n" : "";
        EXPECT_EQ(d.scanned[0], head + "\r\nbody");
    }
    // The explicit size of 21 is needed because the literal holds NULs: 13 for the name, 6 for the
    // value and one NUL after each.
    EXPECT_EQ(milter_header_payload("X-VorlandMere", "limpio"), std::string("X-VorlandMere\0limpio\0", 21));
}

TEST(MilterSession, SizeLimit) {
    const std::string head = "Subject: hola\r\n\r\n";
    const std::string body(100, 'b');
    // The limit applies to the message as rebuilt for the scan, headers and blank line included:
    // 17 + 100 = 117 bytes.
    const uint64_t exact = head.size() + body.size();
    struct Case {
        const char* what;
        uint64_t limit;
        MailAction action;
        bool header;
        // Whether the scan may run at all; a message over the limit is judged without it.
        bool analysed;
        std::string replies;
    };
    // Too large to scan is never clean: refused under reject, marked otherwise.
    const std::string refused = frame(
        'y', nul("554 " + i18n::t("milter.rejected_incomplete", {{"reason", i18n::t("milter.log.too_large")}})));
    // Reaching the limit is allowed, passing it is not: 117 bytes pass with a limit of 117 and
    // fail with 116. With the header switched off, the quarantine case gets a bare accept, and the
    // warning in the log is then the one sign of it.
    const Case cases[] = {
        {"no limit", 0, MailAction::Reject, true, true, frame('h', milter_header_payload("X-VorlandMere", "limpio")) + A},
        {"exactly the limit", exact, MailAction::Reject, false, true, A},
        {"one byte more, reject", exact - 1, MailAction::Reject, true, false, refused},
        {"one byte more, tag, header on", exact - 1, MailAction::Tag, true, false,
         frame('h', milter_header_payload("X-VorlandMere", "incompleto")) + A},
        {"one byte more, quarantine, header off", exact - 1, MailAction::Quarantine, false, false, A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log::Capture cap;
        Driven d(runtime(c.action, c.header, c.limit));
        d.send('M');
        d.send('L', milter_header_payload("Subject", "hola"));
        d.send('N');
        // Sent as 60 and 40 bytes, so that the second chunk is the one that crosses the limit.
        d.send('B', body.substr(0, 60));
        d.send('B', body.substr(60));
        EXPECT_EQ(d.send('E'), c.replies);
        EXPECT_EQ(d.scanned.size(), c.analysed ? 1u : 0u);
        // Read before the second message is sent, so the single line belongs to the first.
        auto lines = at_target(cap, log_target::kSession);
        ASSERT_EQ(lines.size(), 1u);
        if (c.analysed) {
            EXPECT_EQ(lines[0].message, i18n::t("milter.log.clean"));
            continue;
        }
        EXPECT_EQ(lines[0].level, log::Level::Warn);
        EXPECT_EQ(lines[0].message, i18n::t("milter.log.too_large"));
        // The headers and the first chunk were kept; the chunk that crossed
        // the limit and everything after it were not.
        EXPECT_EQ(lines[0].fields, (log::Fields{{"bytes", std::to_string(head.size() + 60)}}));
        // The next message starts empty after its "M".
        d.send('M');
        d.send('B', "second");
        // This message has no headers and no "N", so the buffer holds its six body bytes and no
        // blank line. The mark for being too large is gone as well: the message is scanned and
        // called clean.
        EXPECT_EQ(d.send('E'), c.header ? frame('h', milter_header_payload("X-VorlandMere", "limpio")) + A : A);
        ASSERT_EQ(d.scanned.size(), 1u);
        EXPECT_EQ(d.scanned[0], "second");
    }
}

TEST(MilterSession, AbortAndResetDropTheMessage) {
    // A limit of 10 bytes against a chunk of 13. With the tag action and the status header off,
    // both outcomes reply with the bare accept, so the scans recorded in d.scanned tell them
    // apart.
    Driven d(runtime(MailAction::Tag, false, 10));
    d.send('M');
    d.send('B', "0123456789ABC");  // over the limit
    EXPECT_EQ(d.send('A'), "");
    d.send('B', "abc");  // the mark stays after an abort
    EXPECT_EQ(d.send('E'), A);
    EXPECT_TRUE(d.scanned.empty());
    d.send('B', "0123456789ABC");
    EXPECT_EQ(d.send('K'), "");  // starts over: no mark, empty buffer
    d.send('B', "abc");
    // The "abc" after the reset is scanned, and the later check shows it alone, without any of the
    // bytes sent before it.
    EXPECT_EQ(d.send('E'), A);
    EXPECT_EQ(d.scanned, (std::vector<std::string>{"abc"}));
}

TEST(MilterSession, SenderStatusHeadersAreRemovedBeforeTheFiltersOwn) {
    // Deleted last to first, whatever case the sender wrote the name in,
    // before the filter's header; only on a message that is let through.
    auto drop = [](uint32_t index) { return frame('m', be(index) + milter_header_payload("X-VorlandMere", "")); };
    // What follows the removals on a clean message when the status header is on.
    const std::string clean = frame('h', milter_header_payload("X-VorlandMere", "limpio")) + A;
    // The index counts headers of the same name and ignores the others and the case: the third
    // header here is number 2, since "Subject" does not count. Removing number 2 before number 1
    // leaves the lower number valid.
    const std::vector<std::pair<std::string, std::string>> two = {
        {"X-VorlandMere", "limpio"}, {"Subject", "hola"}, {"x-vorlandmere", "limpio"}};
    struct Case {
        const char* what;
        std::string before;
        MailAction action;
        bool header;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string replies;
        std::size_t warns;
    };
    const std::string marker = "INFECTADO: Eicar-Test-Signature (parte#0)";
    // Removal does not depend on the status header being switched on, but on the right to change
    // headers: 0x21 lacks 0x10, so the sender's headers stay and one warning is logged. A rejected
    // message gets just its "y".
    const Case cases[] = {
        {"none", "", MailAction::Reject, true, {{"Subject", "hola"}}, "hola\r\n", clean, 0},
        {"one", "", MailAction::Reject, true, {{"X-VorlandMere", "limpio"}}, "hola\r\n", drop(1) + clean, 0},
        {"two, any case", "", MailAction::Reject, true, two, "hola\r\n", drop(2) + drop(1) + clean, 0},
        {"header off: still removed", "", MailAction::Reject, false, two, "hola\r\n", drop(2) + drop(1) + A, 0},
        {"tag", "", MailAction::Tag, true, two, test::kEicar,
         drop(2) + drop(1) + frame('h', milter_header_payload("X-VorlandMere", marker)) + A, 0},
        {"rejected: nothing to remove", "", MailAction::Reject, true, two, test::kEicar,
         frame('y', nul("554 " + i18n::t("milter.rejected", {{"threat", "Eicar-Test-Signature"}}))), 0},
        {"changing not granted", negotiate(0x21), MailAction::Reject, true, two, "hola\r\n", clean, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Exchange e = exchange(c.before + message(c.body, c.headers), runtime(c.action, c.header));
        ASSERT_GE(e.replies.size(), c.replies.size());
        // Compared from the end, since the "c" replies and, in the last case, the negotiation
        // reply come first.
        EXPECT_EQ(e.replies.substr(e.replies.size() - c.replies.size()), c.replies);
        std::size_t warns = 0;
        for (auto& r : e.session_log)
            if (r.message == i18n::t("milter.log.change_not_granted")) {
                ++warns;
                // The warning gives the number of headers left in place; the one case that expects
                // it sends two.
                EXPECT_EQ(r.fields, (log::Fields{{"cabeceras", "2"}}));
            }
        EXPECT_EQ(warns, c.warns);
    }
    // A second message counts its own headers only.
    Exchange e = exchange(message("hola\r\n", two) + message("hola\r\n"), runtime());
    // The four "c" stand directly before the clean verdict, so no removal was sent for the second
    // message, which has no such header.
    EXPECT_TRUE(e.replies.ends_with(C + C + C + C + clean)) << e.replies.size();
}

TEST(MilterSession, ReplyTextsStayWithinAnSmtpReplyLine) {
    // A detection name of 2,000 bytes, its cut falling inside a character.
    std::string name = "Nombre.";
    while (name.size() < 2000) name += "\u00e9\u20ac";
    struct Case {
        const char* what;
        std::string before;
        MailAction action;
    };
    const Case cases[] = {
        {"reject", "", MailAction::Reject},
        {"held: quarantine not offered", negotiate(0x01), MailAction::Quarantine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto settings = runtime(c.action);
        // Driven directly with a scan that reports one detection of that name, so the length of
        // the reply depends on the name alone.
        MilterSession session(
            [&](std::string_view, core::Instant) {
                records::ScanReport r;
                r.detections.push_back(records::Detection{name, records::DetectionKind::Hash,
                                                          records::Severity::High, "test", {}});
                return r;
            },
            settings);
        // The handler takes a payload without its framing, so the 4 length bytes and the command
        // are cut off.
        if (!c.before.empty()) session.handle(MilterPacket{'O', c.before.substr(5)});
        session.handle(MilterPacket{'M', ""});
        session.handle(MilterPacket{'B', "x"});
        const std::string out = session.handle(MilterPacket{'E', ""}).frames;
        // The smallest frame this test can take apart: 4 length bytes, the command and the NUL.
        // The check keeps the size - 6 below from wrapping.
        ASSERT_GE(out.size(), 6u);
        ASSERT_EQ(out[4], 'y');
        const std::string reply = out.substr(5, out.size() - 6);  // without the NUL
        ASSERT_EQ(out.back(), '\0');
        EXPECT_TRUE(reply.starts_with("554 ")) << reply;
        // With an enhanced status code and CR LF the line is still 512 octets at most.
        EXPECT_LE(reply.size() + std::string("5.7.1 \r\n").size(), 512u) << reply.size();
        // Shortening has to stop between characters; a cut inside one would leave invalid UTF-8
        // before the dots.
        EXPECT_TRUE(utf8::is_valid(reply));
        EXPECT_TRUE(reply.ends_with("...")) << reply;
    }
}

TEST(MilterSession, ClientKeyFromTheConnectionInformation) {
    // Two bytes, port 25 with the high byte first. The size is given because the first one is a
    // NUL.
    const std::string port = std::string("\x00\x19", 2);
    struct Case {
        const char* what;
        // The host name with its NUL, one byte for the family, two for the port, then the address.
        std::string payload;
        std::string key;
    };
    // The key is made from the family and the address; the host name and the port play no part, so
    // connections from one address share a key. Whatever has no IPv4 or IPv6 address, or is cut
    // short, falls under the common key "local".
    const Case cases[] = {
        {"IPv4", nul("mx.example.org") + "4" + port + nul("192.0.2.7"), "4:192.0.2.7"},
        {"IPv6", nul("mx") + "6" + port + nul("2001:db8::1"), "6:2001:db8::1"},
        {"no closing NUL", nul("mx") + "4" + port + "192.0.2.8", "4:192.0.2.8"},
        {"Unix socket", nul("localhost") + "L" + port + nul("/run/s"), "local"},
        {"unknown family", nul("localhost") + "U", "local"},
        {"no NUL at all", "mx", "local"},
        {"cut after the family", nul("mx") + "4", "local"},
    };
    for (const Case& c : cases) EXPECT_EQ(milter_client_key(c.payload), c.key) << c.what;
}

TEST(MilterSession, IdleLimitsRunOnlyWhereTheMailServerSpeaks) {
    // Short limits everywhere: after DATA the mail server receives the
    // message from its client and sends nothing until it has it all, so no
    // limit may run there; once it sends the message, the content limit does.
    struct Case {
        const char* what;
        std::string sent;
        bool ends_within_3s;
    };
    // Ends with "T", the one place among these cases where the session has to wait without a
    // limit.
    const std::string data = negotiate(0x1FF) + frame('M', nul("<a@b>")) + frame('R', nul("<c@d>")) + frame('T');
    // Any packet after DATA brings the limit back, even one that just carries macros, because it
    // shows that the mail server is speaking again.
    const Case cases[] = {
        {"after the negotiation", negotiate(0x1FF), true},
        {"after MAIL and RCPT", negotiate(0x1FF) + frame('M', nul("<a@b>")) + frame('R', nul("<c@d>")), true},
        {"after DATA", data, false},
        {"after DATA and macros", data + frame('D', "L"), true},
        {"after DATA and one header", data + frame('L', nul("Subject") + nul("x")), true},
        {"after a whole message", negotiate(0x1FF) + message("hola\r\n"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // Both limits are 500 ms, so a session that applies either of them closes well within the
        // 3 s of watching.
        std::thread t([fd = sv[1]] { serve_milter_connection(UniqueFd(fd), engine_ptr(), runtime(), {500ms, 500ms}); });
        ASSERT_TRUE(write_all(sv[0], c.sent).is_ok());
        // Read replies until the session closes or 3 s pass.
        const auto until = std::chrono::steady_clock::now() + 3s;
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() < until) {
            pollfd p{sv[0], POLLIN, 0};
            // Polls in steps of 100 ms, so the loop also ends on time when the session stays open
            // and sends nothing.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            // Replies are read and dropped; a read without data means that the session has hung
            // up.
            closed = ::read(sv[0], buf, sizeof buf) <= 0;
        }
        EXPECT_EQ(closed, c.ends_within_3s);
        ::shutdown(sv[0], SHUT_RDWR);
        // The session after DATA is still waiting at this point. The shutdown above ends its read,
        // without which this join would block.
        t.join();
        ::close(sv[0]);
    }
}

TEST(MilterSession, DefaultLimitsOutlastTheMailServersOwn) {
    // Postfix waits up to smtpd_timeout (300 s) for each SMTP command and
    // milter_content_timeout (300 s) for the filter while sending content.
    EXPECT_GT(IdleLimits{}.between_commands, 300s);
    // Being equal is enough here, while the pause between commands has to be strictly longer than
    // the 300 s.
    EXPECT_GE(IdleLimits{}.content, 300s);
}

TEST(MilterSession, AnalysisWaitsForAScanSlotThenDefers) {
    // One slot, held elsewhere: the message waits its scan time, then is
    // deferred; once the slot is free, the next message is analysed.
    auto slots = std::make_shared<ScanSlots>(1);
    // Taken under another client's key, so the session is held up by the total and not by the
    // share of its own client.
    auto held = slots->acquire("4:192.0.2.1", 0s);
    ASSERT_TRUE(held);
    // Copied because runtime() hands out a pointer to const; the copy can take the short scan
    // time.
    auto settings = std::make_shared<MailRuntime>(*runtime());
    settings->scan_timeout = 300ms;
    std::size_t scans = 0;
    MilterSession session(
        [&](std::string_view, core::Instant) {
            ++scans;
            return records::ScanReport{};
        },
        settings, slots);
    session.handle(MilterPacket{'C', nul("mx") + "4" + std::string("\0\x19", 2) + nul("192.0.2.2")});
    log::Capture cap;
    session.handle(MilterPacket{'M', ""});
    const auto t0 = std::chrono::steady_clock::now();
    // This call blocks for the whole scan time while it waits for the slot.
    const std::string deferred = session.handle(MilterPacket{'E', ""}).frames;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    // A 451 is a temporary failure, so the sender keeps the message and tries again: nothing is
    // lost and nothing goes through unscanned.
    EXPECT_EQ(deferred, frame('y', nul("451 4.7.1 VorlandMere Antivirus no pudo analizar el mensaje a tiempo: "
                                       "vuelva a intentarlo mas tarde")));
    EXPECT_EQ(scans, 0u);
    auto lines = at_target(cap, log_target::kSession);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, i18n::t("milter.log.scans_busy"));
    EXPECT_EQ(lines[0].fields, (log::Fields{{"max", "1"}, {"cliente", "4:192.0.2.2"}}));
    // Gives the slot back. The same session then goes on with its next message, which shows that a
    // deferral does not end it.
    held.reset();
    session.handle(MilterPacket{'M', ""});
    EXPECT_EQ(session.handle(MilterPacket{'E', ""}).frames,
              frame('h', milter_header_payload("X-VorlandMere", "limpio")) + A);
    EXPECT_EQ(scans, 1u);
    // The session returns its slot once the analysis is done and does not keep it until the
    // connection closes.
    EXPECT_EQ(slots->in_use(), 0u);
}

TEST(ScanSlots, OneClientHoldsAtMostAQuarter) {
    // A quarter of 8 is 2, the share the test works with.
    auto slots = std::make_shared<ScanSlots>(8);
    EXPECT_EQ(slots->per_client(), 2u);
    // Leases sit in optionals so that one can be given back by resetting it while the others stay
    // held.
    std::vector<std::optional<ScanSlots::Lease>> held;
    for (int i = 0; i < 2; ++i) held.push_back(slots->acquire("a", 0s));
    EXPECT_FALSE(slots->acquire("a", 50ms)) << "a third slot for the same client";
    // Six more leases on top of the two for "a" make eight, with no client above its two.
    for (const char* c : {"b", "b", "c", "c", "d", "d"}) {
        held.push_back(slots->acquire(c, 0s));
        ASSERT_TRUE(held.back()) << c;
    }
    EXPECT_FALSE(slots->acquire("e", 50ms)) << "all eight in use";
    // A slot freed while waiting is taken.
    std::thread freer([&] {
        std::this_thread::sleep_for(100ms);
        // Indexes 0 and 1 belong to "a". The vector is not changed while this thread runs, so the
        // access needs no lock.
        held[2].reset();  // one of b's
    });
    // Succeeds about 100 ms into the wait, when the slot comes free; the 5 s are a margin. The
    // lease is a temporary and is given back at the end of the statement.
    EXPECT_TRUE(slots->acquire("e", 5s));
    freer.join();
    // Small caps still give every client one slot.
    EXPECT_EQ(ScanSlots(3).per_client(), 1u);
    // A count of 0 is raised to one slot, as otherwise no message could be analysed.
    EXPECT_EQ(ScanSlots(0).slots(), 1u);
}

// ---------------------------------------------------------------- miltertest

// Sessions served on a Unix socket in a folder of the test's own, one
// thread per connection, as the listener serves them.
class AcceptLoop {
public:
    // path_ is built from dir_, which therefore has to be declared before it.
    explicit AcceptLoop(std::shared_ptr<const MailRuntime> settings) : path_(dir_ / "milter.sock") {
        fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; the structure was zeroed, so the path
        // stays terminated.
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_.get(), 8), 0);
        // Started last, when the socket is already listening, so a client can connect as soon as
        // the constructor returns.
        thread_ = std::thread([this, settings] {
            for (;;) {
                int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    if (errno == EINTR) continue;
                    // An error other than EINTR ends the loop; the shutdown in the destructor uses
                    // this to stop the thread.
                    return;
                }
                std::lock_guard<std::mutex> lock(mu_);
                sessions_.emplace_back(
                    [c, settings] { serve_milter_connection(UniqueFd(c), engine_ptr(), settings, {20s, 20s}); });
            }
        });
    }
    // The order matters: the shutdown wakes the accepting thread, and joining it first means that
    // no session can be added while the others are joined. That is why the list is read here
    // without the lock.
    ~AcceptLoop() {
        ::shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
        for (auto& t : sessions_) t.join();
    }
    std::string address() const { return "unix:" + path_; }
    const testing::TempDir& dir() const { return dir_; }

private:
    testing::TempDir dir_;
    std::string path_;
    UniqueFd fd_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::thread> sessions_;
};

// Runs a miltertest script that sends `msg` (headers one by one, then its
// body from a file) and then runs `checks`.
testing::RunResult miltertest(const AcceptLoop& loop, const std::string& msg, const std::string& checks) {
    // The first blank line separates headers and body. Messages have to use bare LF; with CR LF it
    // would not be found.
    std::size_t split = msg.find("\n\n");
    EXPECT_NE(split, std::string::npos);
    // The calls return nil on success, so each step stops the script with an error naming the step
    // that failed.
    std::string lua = "conn = mt.connect('" + loop.address() + "', 5, 0.2)\n"
                      "if conn == nil then error('connect') end\n"
                      "mt.set_timeout(20)\n"
                      "if mt.conninfo(conn, 'localhost', '127.0.0.1') ~= nil then error('conninfo') end\n"
                      "if mt.mailfrom(conn, '<a@example.org>') ~= nil then error('mailfrom') end\n"
                      "if mt.rcptto(conn, '<b@example.org>') ~= nil then error('rcptto') end\n";
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t pos = 0;
    // Keeps the newline of the last header, so each line in the loop ends in one and the search
    // for it succeeds.
    const std::string head = msg.substr(0, split + 1);
    while (pos < head.size()) {
        std::size_t eol = head.find('\n', pos);
        std::string line = head.substr(pos, eol - pos);
        pos = eol + 1;
        // A folded line belongs to the header before it and is joined to its value with the
        // newline kept. The first line of a message must therefore not be a folded one.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            headers.back().second += "\n" + line;
            continue;
        }
        std::size_t colon = line.find(':');
        // Expects "Name: value" and skips the colon and the space after it.
        headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    // Values go into Lua long brackets, where quotes, backslashes and the newlines of folded
    // headers need no escaping. A value must not contain the closing "]==]".
    for (auto& [n, v] : headers)
        lua += "if mt.header(conn, [==[" + n + "]==], [==[" + v + "]==]) ~= nil then error('header') end\n";
    testing::write_file(loop.dir() / "body", msg.substr(split + 2));
    // The checks have to come after the end of the message, because the verdict's actions and the
    // final reply do not exist before it.
    lua += "if mt.eoh(conn) ~= nil then error('eoh') end\n"
           "if mt.bodyfile(conn, '" + (loop.dir() / "body") + "') ~= nil then error('body') end\n"
           "if mt.eom(conn) ~= nil then error('eom') end\n" +
           checks + "mt.disconnect(conn)\n";
    testing::write_file(loop.dir() / "t.lua", lua);
    return testing::run_program({"miltertest", "-s", loop.dir() / "t.lua"}, {}, 60);
}

// Builds the infected message at run time with zip and Python, so the threat sits inside an
// archive inside an attachment. The text is returned whole, and the folder is no longer needed
// afterwards.
std::string eicar_zip_message() {
    testing::TempDir dir;
    testing::write_file(dir / "eicar.com", test::kEicar);
    test::sh(dir, "zip -q a.zip eicar.com");
    return test::py_message(R"(
m = EmailMessage(); m['From'] = 'a@example.org'; m['To'] = 'b@example.org'; m['Subject'] = 'zip'
m.set_content('see attached\n')
m.add_attachment(open(sys.argv[1], 'rb').read(), maintype='application', subtype='zip', filename='a.zip')
out(m)
)", {dir / "a.zip"});
}

TEST(MilterSessionMiltertest, VerdictsAsTheMailServerSeesThem) {
    const std::string clean = test::py_message(R"(
m = EmailMessage(); m['From'] = 'a@example.org'; m['Subject'] = 'hola'
m.set_content('hola mundo\n')
out(m)
)");
    const std::string infected = eicar_zip_message();
    // The place in brackets leads from the attachment to the file inside it, so this also checks
    // that the archive was opened.
    const std::string marker = "INFECTADO: Eicar-Test-Signature (a.zip \u203A eicar.com)";
    struct Case {
        const char* what;
        MailAction action;
        // Points at one of the two strings above, which outlive the table; the zip message is
        // built once and shared by three cases.
        const std::string* msg;
        std::string checks;
    };
    const Case cases[] = {
        {"clean", MailAction::Reject, &clean,
         "if not mt.eom_check(conn, MT_HDRADD, 'X-VorlandMere', 'limpio') then error('no limpio header') end\n"
         "if mt.getreply(conn) ~= SMFIR_ACCEPT then error('not accepted') end\n"},
        {"reject", MailAction::Reject, &infected,
         "if mt.getreply(conn) ~= SMFIR_REPLYCODE then error('no reply code') end\n"
         // miltertest splits the reply at its first two spaces: code,
         // enhanced code, text; ours has no enhanced code.
         "if not mt.eom_check(conn, MT_SMTPREPLY, '554', 'Mensaje', "
         "'rechazado por VorlandMere Antivirus: Eicar-Test-Signature') then error('not 554') end\n"},
        {"tag", MailAction::Tag, &infected,
         "if not mt.eom_check(conn, MT_HDRADD, 'X-VorlandMere', [==[" + marker +
             "]==]) then error('no marker header') end\n"
             "if mt.getreply(conn) ~= SMFIR_ACCEPT then error('not accepted') end\n"},
        {"quarantine", MailAction::Quarantine, &infected,
         "if not mt.eom_check(conn, MT_QUARANTINE, 'VorlandMere Antivirus: Eicar-Test-Signature') then "
         "error('no quarantine') end\n"
         "if not mt.eom_check(conn, MT_HDRADD, 'X-VorlandMere', [==[" + marker +
             "]==]) then error('no marker header') end\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own socket and settings. The loop is destroyed at the end of the
        // round, after miltertest has disconnected, so joining its sessions does not have to wait
        // for their idle limits.
        AcceptLoop loop(runtime(c.action, true));
        testing::RunResult r = miltertest(loop, *c.msg, c.checks);
        // A failed check calls error() in the script, which makes miltertest exit with a status
        // other than 0; its output names the check.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

}  // namespace
}  // namespace vorlandmere::mail
