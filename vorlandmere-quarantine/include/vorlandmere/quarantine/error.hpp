// The error of every quarantine store operation, with its display text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorlandmere::quarantine {

struct QuarantineError {
    enum class Kind : uint8_t {
        Io,
        Protected,
        Changed,
        NotFound,
        Corrupt,
        DestinationExists,
        BadId,
        InUse,
        HardLinked,
        ContentLost,
    };
    Kind kind = Kind::Io;
    std::string subject;      // the path, or the id for NotFound, Corrupt and BadId
    int os_error = 0;         // Io: the errno
    std::string description;  // Io: replaces the system's text when not empty

    static QuarantineError io(std::string path, int code) { return {Kind::Io, std::move(path), code, {}}; }
    // An Io error whose description is a text of its own rather than an errno's.
    static QuarantineError io_text(std::string path, std::string description) {
        return {Kind::Io, std::move(path), 0, std::move(description)};
    }
    static QuarantineError make(Kind kind, std::string subject) { return {kind, std::move(subject), 0, {}}; }

    bool operator==(const QuarantineError&) const = default;
};

// The text callers show or log, in the current language: "<path>: <system
// error>" for Io, the catalog text with {path} or {id} otherwise. Paths
// that are not valid UTF-8 are shown with U+FFFD.
std::string to_string(const QuarantineError& e);

}  // namespace vorlandmere::quarantine
