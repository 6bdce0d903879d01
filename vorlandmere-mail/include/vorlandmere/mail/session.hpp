// The milter protocol session: one connection from the mail server's milter
// client, read one packet at a time, the message rebuilt into one buffer
// and, at its end, analysed and answered with the verdict's frames. The
// same code serves Unix-domain and TCP connections: it only reads from and
// writes to a stream descriptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/core/engine.hpp"
#include "vorlandmere/mail/analyze.hpp"
#include "vorlandmere/mail/engine_holder.hpp"
#include "vorlandmere/mail/scan_slots.hpp"

namespace vorlandmere::mail {

// Received packet lengths (command byte plus payload) the framing allows.
inline constexpr uint32_t kMaxPacketLength = 0x10000000;
// What a packet other than a body chunk may hold: a mail server has no
// reason to send more, and a header packet still passes a single header
// larger than 64 KiB (Postfix's header_size_limit is 102,400 by default).
inline constexpr uint32_t kMaxCommandPacketLength = 65536;
inline constexpr uint32_t kMaxHeaderPacketLength = 1048576;
// The filter's idle limits apply only where the mail server speaks to it. A
// read that waits this long without a byte ends the session while the mail
// server sends a message's headers and body (it sends them from its queue,
// at once, when the client has ended DATA; Postfix's own
// milter_content_timeout is 300 s)...
inline constexpr std::chrono::seconds kMilterIdleLimit{300};
// ...and this long between commands: the mail server forwards each SMTP
// command as it comes, and an SMTP client may stay silent for the server's
// whole smtpd_timeout (300 s by default) before each one, plus the server's
// own delays. Twice that still ends a connection nobody uses any more.
inline constexpr std::chrono::seconds kMilterCommandIdleLimit{600};
// From the reply to DATA to the message's first packet the mail server
// receives the message from its client and sends the filter nothing, for
// as long as that transfer takes: no limit of the filter's runs then.
inline constexpr std::chrono::nanoseconds kNoIdleLimit = std::chrono::nanoseconds::max();

// Actions the filter asks for in the negotiation.
inline constexpr uint32_t kActionAddHeader = 0x01;
inline constexpr uint32_t kActionChangeHeader = 0x10;
inline constexpr uint32_t kActionQuarantine = 0x20;
inline constexpr uint32_t kMilterVersion = 6;

struct MilterPacket {
    char command = 0;
    std::string payload;
};

// Why a session ended early; `text` is what the log line carries.
struct MilterError {
    enum class Kind : uint8_t { BadLength, Truncated, Read, Write, Idle };
    Kind kind = Kind::Read;
    std::string text;
};

// Reads up to `n` bytes into `buf`: the count, 0 at the end of the stream,
// or an error. Interruptions are the source's own business.
using ByteSource = std::function<Result<std::size_t, MilterError>(char* buf, std::size_t n)>;

// One packet, its buffer growing as its bytes arrive. None when the stream
// ends inside the 4 length bytes (a quiet end).
Result<std::optional<MilterPacket>, MilterError> read_milter_packet(const ByteSource& source);

// A source over a stream descriptor: read(2) repeated on EINTR, each wait
// bounded by `idle_limit` (kNoIdleLimit: unbounded).
ByteSource fd_byte_source(int fd, std::chrono::nanoseconds idle_limit);

// The name and value of a header packet's payload, lossily decoded as
// UTF-8; none without a NUL or with an empty name.
std::optional<std::pair<std::string, std::string>> parse_milter_header(std::string_view payload);

// name, NUL, value, NUL.
std::string milter_header_payload(std::string_view name, std::string_view value);

// One frame: length, command, payload.
std::string milter_frame(char command, std::string_view payload = {});

// Writes all of `bytes` without raising SIGPIPE.
Result<void, MilterError> write_all(int fd, std::string_view bytes);

// The protocol state machine, apart from the stream so that tests and the
// fuzz target can drive it packet by packet.
class MilterSession {
public:
    // With `slots`, each analysis waits for a scan slot (up to the scan
    // time-out, then the message is deferred); without, it runs at once.
    MilterSession(ScanFn scan, std::shared_ptr<const MailRuntime> settings,
                  std::shared_ptr<ScanSlots> slots = {});

    // The frames that answer `packet`, in order (none for commands that get
    // no reply), and whether the session ends after it (quit).
    struct Answer {
        std::string frames;
        bool quit = false;
    };
    Answer handle(const MilterPacket& packet);

    // Where the session stands in a message, for the wait before the next
    // packet: between commands; after DATA, while the mail server receives
    // the message and sends nothing; or while it sends the message.
    enum class Phase : uint8_t { Commands, Data, Content };
    Phase phase() const { return phase_; }

private:
    void reset();
    void drop_message();
    void append(std::string_view piece);
    void add_header(std::string& out, std::string_view value);
    void remove_sender_status_headers(std::string& out);
    std::string end_of_message();
    std::string verdict_frames(const MailFindings& findings);

    ScanFn scan_;
    std::shared_ptr<const MailRuntime> settings_;
    std::shared_ptr<ScanSlots> slots_;
    std::string client_;  // the SMTP client's address, from the connection information
    std::string message_;
    std::size_t sender_status_headers_ = 0;  // X-VorlandMere headers the message came with
    bool over_limit_ = false;
    bool header_section_open_ = true;
    Phase phase_ = Phase::Commands;
    bool quarantine_offered_ = true;
    bool header_granted_ = true;
    bool change_header_granted_ = true;
};

// The client's address in a connection information payload (host name,
// NUL, family, port, address, NUL): family and address, or "local" for a
// client without a network address (the sendmail command).
std::string milter_client_key(std::string_view payload);

// The waits that end a session (kNoIdleLimit: none); the wait after DATA
// has none in any case.
struct IdleLimits {
    std::chrono::nanoseconds content = kMilterIdleLimit;
    std::chrono::nanoseconds between_commands = kMilterCommandIdleLimit;
};

// Runs one session to its end over `conn`; the error that ended it, if any.
Result<void, MilterError> run_milter_session(int conn, MilterSession& session, IdleLimits idle = {});

// Runs one session with the snapshots taken when the connection was
// accepted, logs the error that ended it (at INFO an idle limit, once; other
// errors at DEBUG) and closes the connection.
void serve_milter_connection(UniqueFd conn, std::shared_ptr<const core::ScanEngine> engine,
                             std::shared_ptr<const MailRuntime> settings, IdleLimits idle = {},
                             std::shared_ptr<ScanSlots> slots = {});

}  // namespace vorlandmere::mail
