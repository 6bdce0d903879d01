/*
 * Parses raw mail with GMime and answers questions about the resulting tree: its parts, their
 * kind, name and decoded body, and header fields that contradict each other. Everything starts at
 * MimeMessage::parse, which sets GMime up first; each MimeMessage then owns one reference to its
 * GMime message and drops it when destroyed. The part list stops at an attached message, and
 * attached_message opens that one as a MimeMessage of its own, parsing the decoded bytes again
 * where a transfer encoding had hidden it.
 */
#include "vorlandmere/mail/mime.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/log/log.hpp"

namespace vorlandmere::mail {

namespace {

// The value of the first parameter named exactly `name`; none when absent.
std::optional<std::string> exact_parameter(GMimeParamList* list, const char* name) {
    if (!list) return std::nullopt;
    const int n = g_mime_param_list_length(list);
    for (int i = 0; i < n; ++i) {
        GMimeParam* p = g_mime_param_list_get_parameter_at(list, i);
        const char* pname = p ? g_mime_param_get_name(p) : nullptr;
        // Case counts here, unlike in GMime's own lookup: "FileName" is not taken for "filename".
        if (pname && std::strcmp(pname, name) == 0) {
            const char* value = g_mime_param_get_value(p);
            // A parameter without a value becomes an empty string, which attachment_name treats
            // like an absent one.
            return std::string(value ? value : "");
        }
    }
    return std::nullopt;
}

// message/rfc822 and its kin that GMime kept as a leaf because of their
// transfer encoding.
bool is_encoded_message_object(GMimeObject* object) {
    // GMimeMessagePartial derives from GMimePart and would pass the first test, but it holds a
    // fragment that cannot be parsed as a whole message.
    if (!GMIME_IS_PART(object) || GMIME_IS_MESSAGE_PARTIAL(object)) return false;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    return type && (g_mime_content_type_is_type(type, "message", "rfc822") ||
                    g_mime_content_type_is_type(type, "message", "global") ||
                    g_mime_content_type_is_type(type, "message", "news"));
}

// A header value as one line without the space around it.
std::string unfolded(const char* raw) {
    // Only the line breaks go, the white space of the fold stays: "text/plain;", CR LF, tab,
    // "charset=x" becomes one line with the tab still inside.
    std::string out;
    for (const char* p = raw ? raw : ""; *p; ++p)
        if (*p != '\r' && *p != '\n') out.push_back(*p);
    const std::size_t first = out.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of(" \t") - first + 1);
}

// Adds the repeated, differing Content-Type and Content-Transfer-Encoding
// fields of one header list.
void collect_repeated(GMimeHeaderList* list, std::vector<RepeatedField>& out) {
    if (!list) return;
    RepeatedField type, encoding;
    const int n = g_mime_header_list_get_count(list);
    for (int i = 0; i < n; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        const char* name = h ? g_mime_header_get_name(h) : nullptr;
        const gint64 offset = h ? g_mime_header_get_offset(h) : -1;
        // A negative offset means the header has no known place in the source; cast to size_t
        // below it would become a huge position.
        if (!name || offset < 0) continue;
        RepeatedField* field = g_ascii_strcasecmp(name, "Content-Type") == 0                ? &type
                               : g_ascii_strcasecmp(name, "Content-Transfer-Encoding") == 0 ? &encoding
                                                                                             : nullptr;
        if (field) field->occurrences.push_back({std::size_t(offset), unfolded(g_mime_header_get_raw_value(h))});
    }
    for (RepeatedField* f : {&type, &encoding}) {
        const auto& o = f->occurrences;
        // Each value is compared with the first, case included. Two equal Content-Type fields are
        // not reported; text/plain beside text/html is, with all occurrences. An empty list gives
        // false before front() is reached.
        if (std::any_of(o.begin(), o.end(), [&](const auto& x) { return x.value != o.front().value; }))
            out.push_back(std::move(*f));
    }
}

}  // namespace

void init_mime() {
    // parse() comes through here on every call, perhaps from several threads; call_once lets one
    // run g_mime_init while the others wait for it to finish.
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

PartKind MimePart::kind() const {
    // The order of the tests decides: type comes before disposition, so an inline text/html part
    // is Html and not InlineBinary. An image marked inline is InlineBinary, and one with another
    // disposition or none is Binary.
    if (GMIME_IS_MULTIPART(object_)) return PartKind::Container;
    if (GMIME_IS_MESSAGE_PART(object_) || is_encoded_message_object(object_)) return PartKind::AttachedMessage;
    GMimeContentType* type = g_mime_object_get_content_type(object_);
    if (type && g_mime_content_type_is_type(type, "text", "html")) return PartKind::Html;
    if (type && g_mime_content_type_is_type(type, "text", "*")) return PartKind::Text;
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object_);
    const char* d = disposition ? g_mime_content_disposition_get_disposition(disposition) : nullptr;
    if (d && g_ascii_strcasecmp(d, GMIME_DISPOSITION_INLINE) == 0) return PartKind::InlineBinary;
    return PartKind::Binary;
}

std::optional<std::string> MimePart::attachment_name() const {
    // GMime keeps the disposition and the type of the last header of each
    // kind, which is the one that counts.
    std::optional<std::string> name;
    if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(object_))
        name = exact_parameter(g_mime_content_disposition_get_parameters(d), "filename");
    // The filename of the disposition wins; the name of the content type is used only when that is
    // absent or empty.
    if (!name || name->empty()) {
        if (GMimeContentType* t = g_mime_object_get_content_type(object_))
            name = exact_parameter(g_mime_content_type_get_parameters(t), "name");
    }
    if (!name || name->empty()) return std::nullopt;
    // The sender chooses the name: it must not break a header or a log line.
    return log::escape_control(utf8::decode_lossy(*name));
}

std::string MimePart::decoded_body() const {
    // Containers and attached messages that GMime has parsed have no body of their own and give an
    // empty string, as does a part without content.
    if (!GMIME_IS_PART(object_)) return {};
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object_));
    if (!content) return {};
    GMimeStream* out = g_mime_stream_mem_new();
    // Undoes the transfer encoding only; no character set conversion.
    g_mime_data_wrapper_write_to_stream(content, out);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    std::string body;
    // The array belongs to the stream, so it is copied before the unref below. Passing the length
    // keeps NUL bytes in binary data.
    if (bytes && bytes->len) body.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    g_object_unref(out);
    return body;
}

bool MimePart::holds_unread_content() const {
    if (!GMIME_IS_MULTIPART(object_)) return false;
    GMimeMultipart* m = GMIME_MULTIPART(object_);
    // When the declared boundary does not occur in the body, GMime finds no children and the text
    // ends up in the prologue. With at least one child the prologue is ordinary preamble and is
    // not reported.
    if (g_mime_multipart_get_count(m) > 0) return false;
    const char* prologue = g_mime_multipart_get_prologue(m);
    if (!prologue) return false;
    for (const char* p = prologue; *p; ++p)
        if (!g_ascii_isspace(*p)) return true;
    return false;
}

bool MimePart::is_encoded_message() const { return is_encoded_message_object(object_); }

std::optional<MimeMessage> MimePart::attached_message() const {
    // An encoded message would otherwise hide its attachments behind one
    // more layer of base64.
    if (is_encoded_message_object(object_)) return MimeMessage::parse(decoded_body());
    if (!GMIME_IS_MESSAGE_PART(object_)) return std::nullopt;
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object_));
    if (!inner) return std::nullopt;
    // The parent only lends the inner message. This reference is the one ~MimeMessage drops, and
    // it lets the result outlive the parent.
    g_object_ref(inner);
    return MimeMessage(inner);
}

std::optional<MimeMessage> MimeMessage::parse(std::string_view bytes) {
    init_mime();
    // The memory stream copies the bytes, so the view, such as the temporary from decoded_body(),
    // need not outlive this call. The parser holds its own reference to the stream, hence the
    // early unref.
    GMimeStream* stream =
        g_mime_stream_mem_new_with_buffer(bytes.data(), static_cast<size_t>(bytes.size()));
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    g_object_unref(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    if (!message) return std::nullopt;
    return MimeMessage(message);
}

std::vector<MimePart> MimeMessage::parts() const { return parts_of(message_); }

std::vector<MimePart> MimeMessage::parts_of(GMimeMessage* message) {
    std::vector<MimePart> out;
    GMimeObject* top = g_mime_message_get_mime_part(message);
    if (!top) return out;
    // Depth first without recursion: nesting depth is the sender's choice.
    std::vector<std::pair<GMimeObject*, std::size_t>> todo{{top, 0}};
    while (!todo.empty()) {
        // A copy, as pop_back and emplace_back would leave a reference dangling.
        const auto [o, depth] = todo.back();
        todo.pop_back();
        out.push_back(MimePart(o, depth));
        if (GMIME_IS_MULTIPART(o)) {
            GMimeMultipart* m = GMIME_MULTIPART(o);
            // Pushed last to first, so that the stack gives them back in message order: a
            // container with A and B lists itself, A, whatever A contains, then B.
            for (int i = g_mime_multipart_get_count(m) - 1; i >= 0; --i)
                if (GMimeObject* child = g_mime_multipart_get_part(m, i)) todo.emplace_back(child, depth + 1);
        }
    }
    return out;
}

// Unlike parts(), this walk also enters attached messages that GMime has parsed. Those still
// encoded stay leaves, and their inner fields are found only through the result of
// attached_message().
std::vector<RepeatedField> MimeMessage::repeated_fields() const {
    std::vector<RepeatedField> out;
    // The message's own header list holds the top-level part's Content-*
    // headers as well; the same header is counted once, by its offset.
    std::vector<GMimeMessage*> messages{message_};
    while (!messages.empty()) {
        GMimeMessage* m = messages.back();
        messages.pop_back();
        collect_repeated(g_mime_object_get_header_list(GMIME_OBJECT(m)), out);
        for (const MimePart& part : parts_of(m)) {
            collect_repeated(g_mime_object_get_header_list(part.object_), out);
            if (GMIME_IS_MESSAGE_PART(part.object_))
                if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part.object_)))
                    messages.push_back(inner);
        }
    }
    // std::unique drops neighbours only, so equal offsets must be brought together first: 900,
    // 120, 120 becomes 120, 900. front() is valid because collect_repeated adds only fields with
    // at least two occurrences.
    std::sort(out.begin(), out.end(), [](const RepeatedField& a, const RepeatedField& b) {
        return a.occurrences.front().offset < b.occurrences.front().offset;
    });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const RepeatedField& a, const RepeatedField& b) {
                              return a.occurrences.front().offset == b.occurrences.front().offset;
                          }),
              out.end());
    return out;
}

// The source is left with null, so its destructor does not drop the reference a second time.
MimeMessage::MimeMessage(MimeMessage&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}

MimeMessage& MimeMessage::operator=(MimeMessage&& other) noexcept {
    // Without this test a self-move would release the message and then store the dangling pointer
    // again.
    if (this != &other) {
        if (message_) g_object_unref(message_);
        message_ = std::exchange(other.message_, nullptr);
    }
    return *this;
}

MimeMessage::~MimeMessage() {
    if (message_) g_object_unref(message_);
}

}  // namespace vorlandmere::mail
