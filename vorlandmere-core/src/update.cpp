/*
 * Reads an update manifest and checks a downloaded bundle against it. parse_manifest streams the
 * JSON through ManifestReader, whose callbacks keep the known fields and stop at the first
 * problem, while a shared byte count lets that problem be placed by line and column.
 * verify_downloaded_bundle then compares the digest, has the bundle parsed with the given keys,
 * and compares serials, in that order, returning the bundle only when all of it holds. Failures
 * carry a kind and its details, which update_error_text turns into a translated message.
 */
#include "vorlandmere/core/update.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <optional>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/base/sha256.hpp"

namespace vorlandmere::core {

namespace {

// A char iterator that records how far the JSON reader has read, so that a
// problem found in a value can be placed by line and column.
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;
    const char* p;
    const char* base;
    // A pointer, not a count, because the parser copies its iterators: whichever copy advances,
    // the total lands in the one variable parse_manifest owns.
    std::size_t* consumed;
    reference operator*() const { return *p; }
    CountingIterator& operator++() {
        ++p;
        *consumed = static_cast<std::size_t>(p - base);
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return p == o.p; }
    bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

// Where `offset` falls in `text`: `problem` placed by line and column.
std::string placed(std::string problem, std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return i18n::t("engine.update.at",
                   {{"problem", std::move(problem)}, {"line", std::to_string(line)}, {"column", std::to_string(col)}});
}

// The value kinds and wanted types as the configuration reader words them.
std::string found(std::string_view id, std::string value = {}) { return i18n::t(id, {{"value", std::move(value)}}); }
std::string integer_text(auto v) { return found("cfg.read.found.integer", std::to_string(v)); }
std::string invalid_type(const std::string& what, const std::string& wanted) {
    return i18n::t("cfg.read.invalid_type", {{"found", what}, {"wanted", wanted}});
}
std::string invalid_value(const std::string& what, const std::string& wanted) {
    return i18n::t("cfg.read.invalid_value", {{"found", what}, {"wanted", wanted}});
}
std::string unsigned_type(std::string_view type) { return i18n::t("cfg.read.want.unsigned", {{"type", std::string(type)}}); }

// Takes the parser's events for one manifest. A callback returns false to stop the parse, normally
// through fail. depth_ is 0 before the outer object, 1 among its fields and higher inside nested
// values; only events at depths 0 and 1 are judged, so unknown fields may hold anything that is
// valid JSON.
class ManifestReader : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit ManifestReader(std::string_view text, const std::size_t* consumed) : text_(text), consumed_(consumed) {}

    std::optional<std::string> problem;     // without the position
    std::optional<std::size_t> syntax_at;  // where the text stops being JSON
    std::optional<uint64_t> serial, created;
    std::optional<std::string> bundle, sha256;

    bool null() override { return scalar(found("cfg.read.found.null")); }
    bool boolean(bool v) override { return scalar(found("cfg.read.found.boolean", v ? "true" : "false")); }
    bool number_integer(number_integer_t v) override {
        // Passed on so that both integer callbacks share one set of range rules. What remains is
        // negative, which a known field reports as an invalid value instead of an invalid type.
        if (v >= 0) return number_unsigned(static_cast<uint64_t>(v));
        return scalar(integer_text(v), true);
    }
    bool number_unsigned(number_unsigned_t v) override {
        if (depth_ == 0) return fail(invalid_type(integer_text(v), manifest_object()));
        if (depth_ != 1) return true;
        if (key_ == "serial") {
            // This limit is what lets parse_manifest narrow the serial to 32 bits without loss:
            // 4294967295 passes and 4294967296 is refused. The created field takes the full 64
            // bits.
            if (v > UINT32_MAX) return fail(invalid_value(integer_text(v), unsigned_type("u32")));
            serial = v;
        } else if (key_ == "created") {
            created = v;
        } else if (key_ == "bundle" || key_ == "sha256") {
            return fail(invalid_type(integer_text(v), i18n::t("cfg.read.want.string")));
        }
        return true;
    }
    // The parser also delivers integers too large for 64 bits this way. The source text is
    // reported, not the rounded number.
    bool number_float(number_float_t, const string_t& s) override { return scalar(found("cfg.read.found.float", s)); }
    bool string(string_t& v) override {
        if (depth_ == 1 && (key_ == "bundle" || key_ == "sha256")) {
            (key_ == "bundle" ? bundle : sha256) = v;
            return true;
        }
        // Reached by strings that are not wanted here: an error at the top level or for serial and
        // created, ignored elsewhere.
        return scalar(found("cfg.read.found.string", "\"" + v + "\""));
    }
    bool binary(binary_t&) override { return scalar(found("cfg.read.found.bytes")); }
    bool start_object(std::size_t) override {
        // Tested before the depth goes up, while key_ still names the field this object would be
        // the value of.
        if (depth_ == 1 && is_known(key_)) return fail(invalid_type(found("cfg.read.found.map"), expected(key_)));
        ++depth_;
        if (depth_ == 1) seen_.clear();
        return true;
    }
    bool end_object() override {
        if (--depth_ == 0) {
            // Depth 0 is reached only when the outer object closes, as an outer array is refused
            // at its start. The created field is not required and later defaults to 0.
            for (const char* k : {"serial", "bundle", "sha256"}) {
                if ((std::string_view(k) == "serial" && !serial) || (std::string_view(k) == "bundle" && !bundle) ||
                    (std::string_view(k) == "sha256" && !sha256))
                    return fail(i18n::t("cfg.read.missing_field", {{"name", k}}));
            }
        }
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return fail(invalid_type(found("cfg.read.found.sequence"), manifest_object()));
        if (depth_ == 1 && is_known(key_)) return fail(invalid_type(found("cfg.read.found.sequence"), expected(key_)));
        // Arrays count as depth just like objects, so an object inside an unknown array is not
        // mistaken for the manifest itself.
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& k) override {
        // Keys of nested objects are neither stored nor compared. Among the outer ones a repeat is
        // refused even when the field is unknown, so no value can silently replace an earlier one.
        if (depth_ == 1) {
            for (const auto& s : seen_)
                if (s == k) return fail(i18n::t("cfg.read.duplicate_field", {{"name", k}}));
            seen_.push_back(k);
            key_ = k;
        }
        return true;
    }
    // The library's own message is English; the place is what helps.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        // Kept apart from problem because the parser supplies its own position here, and message
        // prefers it to the running count.
        syntax_at = position;
        return false;
    }

    std::string message() const {
        if (syntax_at) return placed(i18n::t("engine.update.json_syntax"), text_, *syntax_at);
        // The count shows how far the parser had read when a callback refused, so the place is
        // around the end of the offending token, not its start. For a missing field it is the
        // closing brace.
        return placed(problem.value_or(i18n::t("engine.update.json_syntax")), text_, *consumed_);
    }

private:
    static bool is_known(std::string_view k) { return k == "serial" || k == "bundle" || k == "sha256" || k == "created"; }
    static std::string manifest_object() { return i18n::t("engine.update.want_manifest"); }
    static std::string expected(std::string_view k) {
        if (k == "serial") return unsigned_type("u32");
        if (k == "created") return unsigned_type("u64");
        return i18n::t("cfg.read.want.string");
    }
    // Shared answer for values no field accepted: an error in place of the whole manifest or of a
    // known field, and otherwise a pass.
    bool scalar(const std::string& what, bool negative = false) {
        if (depth_ == 0) return fail(invalid_type(what, manifest_object()));
        if (depth_ == 1 && is_known(key_)) return fail(negative ? invalid_value(what, expected(key_)) : invalid_type(what, expected(key_)));
        return true;
    }
    bool fail(std::string msg) {
        // The first problem is kept, and the false result ends the parse.
        if (!problem) problem = std::move(msg);
        return false;
    }

    std::string_view text_;
    const std::size_t* consumed_;
    int depth_ = 0;
    std::string key_;
    std::vector<std::string> seen_;
};

}  // namespace

Result<Manifest, std::string> parse_manifest(std::string_view bytes) {
    std::size_t consumed = 0;
    ManifestReader reader(bytes, &consumed);
    // Both iterators share base and the counter, but only copies of the first are advanced; the
    // last serves for comparison.
    CountingIterator first{bytes.data(), bytes.data(), &consumed};
    CountingIterator last{bytes.data() + bytes.size(), bytes.data(), &consumed};
    bool ok = false;
    try {
        // The final argument asks for strict parsing, so anything but whitespace after the outer
        // object makes it fail.
        ok = nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception&) {
        return err(i18n::t("engine.update.bad_manifest", {{"error", placed(i18n::t("engine.update.json_syntax"), bytes, consumed)}}));
    }
    if (!ok) return err(i18n::t("engine.update.bad_manifest", {{"error", reader.message()}}));
    Manifest m;
    // A successful parse means end_object found serial, bundle and sha256, so these three can be
    // read without a further test. Code that loosens that check must change these lines too.
    m.serial = static_cast<uint32_t>(*reader.serial);
    m.bundle = *reader.bundle;
    m.sha256 = *reader.sha256;
    m.created = reader.created.value_or(0);
    // The name must be a single path component. The test for ".." looks anywhere in it, so "a..b"
    // is refused as well as "..".
    if (m.bundle.empty() || m.bundle.find('/') != std::string::npos || m.bundle.find("..") != std::string::npos)
        return err(i18n::t("engine.update.bad_bundle_name", {{"name", m.bundle}}));
    if (!is_sha256_hex(m.sha256)) return err(i18n::t("engine.update.bad_sha256"));
    return m;
}

Result<Bundle, UpdateError> verify_downloaded_bundle(std::string_view bytes, const Manifest& manifest,
                                                     uint32_t installed_serial,
                                                     std::span<const Ed25519PublicKey> keys, EntryData data) {
    auto want = hex_decode(manifest.sha256);
    Sha256Digest got = sha256(bytes);
    // The four-iterator comparison also requires equal lengths, so a decoded digest of another
    // size counts as a mismatch and is not read past its end. A digest that cannot be decoded
    // gives the same error.
    if (!want || !std::equal(got.begin(), got.end(), want->begin(), want->end()))
        return err(UpdateError{UpdateError::Kind::Sha256Mismatch, {}});
    auto bundle = parse_bundle(bytes, keys, data);
    // Every failure of parse_bundle is reported under this kind, with its own text carried along
    // to tell the causes apart.
    if (bundle.is_err())
        return err(UpdateError{UpdateError::Kind::BadSignature, bundle_error_text(bundle.error())});
    // Ties the bundle to the manifest that announced it. Both numbers go into the error, since
    // update_error_text prints them for this kind.
    if (bundle->serial != manifest.serial) {
        UpdateError e{UpdateError::Kind::SerialMismatch, {}};
        e.manifest = manifest.serial;
        e.bundle = bundle->serial;
        return err(std::move(e));
    }
    // An equal serial is refused too: with 7 installed, a bundle of 7 or 6 fails and 8 passes.
    if (bundle->serial <= installed_serial) {
        UpdateError e{UpdateError::Kind::NotNewer, {}};
        e.got = bundle->serial;
        e.have = installed_serial;
        return err(std::move(e));
    }
    return std::move(bundle).value();
}

Result<Bundle, UpdateError> verify_downloaded_bundle(std::string_view bytes, const Manifest& manifest,
                                                     uint32_t installed_serial) {
    // Held in a local variable because the other overload only views the keys through a span.
    auto keys = trusted_keys();
    return verify_downloaded_bundle(bytes, manifest, installed_serial, keys);
}

std::string update_error_text(const UpdateError& e) {
    switch (e.kind) {
        case UpdateError::Kind::Sha256Mismatch: return i18n::t("engine.update.sha256_mismatch");
        case UpdateError::Kind::BadSignature: return i18n::t("engine.update.bad_signature", {{"error", e.error}});
        case UpdateError::Kind::NotNewer:
            return i18n::t("engine.update.not_newer", {{"got", std::to_string(e.got)}, {"have", std::to_string(e.have)}});
        case UpdateError::Kind::SerialMismatch:
            return i18n::t("engine.update.serial_mismatch",
                           {{"bundle", std::to_string(e.bundle)}, {"manifest", std::to_string(e.manifest)}});
    }
    // A kind with no case above ends here and gives an empty text.
    return {};
}

}  // namespace vorlandmere::core
