// A small wrapper over GMime: parse one message from bytes, list its parts
// in document order, and read each part's kind, attachment name, decoded
// body and attached message. GMime types stay out of every other file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _GMimeMessage;
struct _GMimeObject;

namespace vorlandmere::mail {

// Initialises GMime for the process. The program calls it before it starts
// any thread; parsing calls it as well, so a library user that forgets
// still gets a working parser (only the first call does anything).
void init_mime();

enum class PartKind : uint8_t {
    Container,        // multipart: its children follow it in the part list
    AttachedMessage,  // message/rfc822 and the like, encoded or not: walked as a message
    Text,             // text/* other than HTML
    Html,             // text/html
    Binary,           // any other leaf
    InlineBinary,     // a non-text leaf marked inline
};

class MimeMessage;

// One header field that a part carries more than once with values that
// differ (Content-Type, Content-Transfer-Encoding). Readers disagree on which
// one counts: the parser keeps the last, many mail programs the first.
struct RepeatedField {
    struct Occurrence {
        std::size_t offset;  // where the header's name starts in the parsed bytes
        std::string value;   // unfolded and trimmed
    };
    std::vector<Occurrence> occurrences;  // in header order
};

// One part of a message. A view: valid while the message it came from lives.
class MimePart {
public:
    PartKind kind() const;
    // The `filename` parameter of the part's Content-Disposition, else the
    // `name` parameter of its Content-Type; parameter names compared
    // exactly. Made valid UTF-8 and with control characters escaped as log
    // lines escape them, so it can go into a header or a log field as it
    // is. None when neither parameter is present or the value is empty.
    std::optional<std::string> attachment_name() const;
    // A leaf's body with the transfer encoding undone and the character set
    // left as the sender wrote it; empty for containers and messages.
    std::string decoded_body() const;
    // An attached message sent with a transfer encoding (base64 or
    // quoted-printable): GMime leaves it a leaf, and it is parsed from its
    // decoded body when asked for.
    bool is_encoded_message() const;
    // The message a message part carries; none for other kinds or when the
    // parser found no message in it.
    std::optional<MimeMessage> attached_message() const;
    // How many multipart sections enclose the part within its message (0
    // for the top-level part).
    std::size_t depth() const { return depth_; }
    // A multipart section that the parser left without parts although it
    // holds text: nested deeper than the parser reads, or without its
    // boundary. Its content is then only in the section's preamble.
    bool holds_unread_content() const;

private:
    friend class MimeMessage;
    MimePart(_GMimeObject* object, std::size_t depth) : object_(object), depth_(depth) {}
    _GMimeObject* object_;
    std::size_t depth_;
};

// How deeply GMime's parser nests multipart sections; the content of a
// deeper one stays unparsed in that section's preamble.
inline constexpr std::size_t kMimeParserDepth = 1024;

// One parsed message; holds one reference to GMime's message.
class MimeMessage {
public:
    // One parser per call, default settings. None when the bytes are not a
    // message.
    static std::optional<MimeMessage> parse(std::string_view bytes);

    // Every part in document order, the top-level part first; a container's
    // children follow it; an attached message's parts are not listed here.
    std::vector<MimePart> parts() const;

    // The Content-Type and Content-Transfer-Encoding fields that some part
    // of this message, or of a message attached to it unencoded, repeats
    // with differing values; offsets into the bytes this message was parsed
    // from.
    std::vector<RepeatedField> repeated_fields() const;

    MimeMessage(MimeMessage&& other) noexcept;
    MimeMessage& operator=(MimeMessage&& other) noexcept;
    MimeMessage(const MimeMessage&) = delete;
    MimeMessage& operator=(const MimeMessage&) = delete;
    ~MimeMessage();

private:
    friend class MimePart;
    explicit MimeMessage(_GMimeMessage* message) : message_(message) {}
    static std::vector<MimePart> parts_of(_GMimeMessage* message);
    _GMimeMessage* message_;
};

}  // namespace vorlandmere::mail
