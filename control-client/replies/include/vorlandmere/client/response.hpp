// The reply envelope as the clients read it: `ok`, `error`, `data`, `aviso`,
// either as an object (keys in any order, unknown keys skipped, none of the
// envelope's keys given twice) or as an array of exactly those four values in
// that order. Only JSON white space may stand around the document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/client/replies.hpp"

namespace vorlandmere::client {

struct Response {
    bool ok = false;
    std::optional<std::string> error;  // the service's refusal, as it wrote it
    JsonValue data;                    // null when absent
    std::optional<std::string> aviso;  // a warning beside the result
    bool operator==(const Response&) const = default;
};

// The reader's error says what was wrong, worded by `records::word`.
Result<Response, ReadError> read_response(std::string_view bytes);

}  // namespace vorlandmere::client
