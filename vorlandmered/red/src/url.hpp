// A small split of an absolute URL into its parts, for showing URLs and
// reading proxy addresses; requests themselves are parsed by libcurl.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlandmere::red::detail {

struct UrlParts {
    std::string scheme;    // as written
    std::string userinfo;  // before the last "@" of the authority
    std::string host;      // IPv6 addresses keep their brackets
    int port = 0;          // 0 when not written
    std::string port_text; // as written (may be empty)
    std::string path;      // up to "?" or "#"
};

// Nothing when there is no "scheme://" or the port is not a number up to 65535.
std::optional<UrlParts> split_url(std::string_view url);

}  // namespace vorlandmere::red::detail
