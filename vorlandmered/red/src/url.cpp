/*
 * Splits an absolute URL into parts and builds from them a form fit for display. The splitter
 * works from the outside in: scheme, authority, then userinfo, port and host, with the path last.
 * It checks only the scheme's characters, the brackets and the port, and decodes nothing. The
 * display function drops userinfo, query and fragment, with a simpler cut for text that doesn't
 * split.
 */
#include "url.hpp"

#include "vorlandmere/red/agent.hpp"

namespace vorlandmere::red {

namespace detail {

std::optional<UrlParts> split_url(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    UrlParts p;
    p.scheme = std::string(url.substr(0, sep));
    for (char c : p.scheme)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    std::string_view rest = url.substr(sep + 3);
    auto auth_end = rest.find_first_of("/?#");
    std::string_view auth = rest.substr(0, auth_end);
    // substr throws when its start is past the end, so a URL with nothing after the authority
    // needs its own case.
    std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
    // Userinfo must go before the port search, or the colon in "user:pw@host" would be taken for
    // the port separator.
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
        p.userinfo = std::string(auth.substr(0, at));
        auth.remove_prefix(at + 1);
    }
    std::string_view hostport = auth;
    std::size_t colon = std::string_view::npos;
    if (!hostport.empty() && hostport.front() == '[') {
        auto close = hostport.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        if (close + 1 < hostport.size()) {
            if (hostport[close + 1] != ':') return std::nullopt;
            // Only a colon right after the bracket counts, so those inside "[::1]:8080" stay in
            // the host.
            colon = close + 1;
        }
    } else {
        colon = hostport.rfind(':');
    }
    if (colon != std::string_view::npos) {
        p.port_text = std::string(hostport.substr(colon + 1));
        p.host = std::string(hostport.substr(0, colon));
        if (!p.port_text.empty()) {
            // Five digits keep v at 99999 or less, so the sum can't overflow before the range
            // check.
            if (p.port_text.size() > 5) return std::nullopt;
            int v = 0;
            for (char c : p.port_text) {
                if (c < '0' || c > '9') return std::nullopt;
                v = v * 10 + (c - '0');
            }
            if (v > 65535) return std::nullopt;
            p.port = v;
        }
    } else {
        p.host = std::string(hostport);
    }
    auto path_end = tail.find_first_of("?#");
    p.path = std::string(tail.substr(0, path_end));
    return p;
}

}  // namespace detail

std::string url_para_mostrar(std::string_view url) {
    auto p = detail::split_url(url);
    if (!p) {
        // Not an absolute URL: still never show a query, a fragment or
        // anything before an "@".
        std::string_view s = url.substr(0, url.find_first_of("?#"));
        if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
        return std::string(s);
    }
    std::string out = p->scheme + "://" + p->host;
    if (!p->port_text.empty()) out += ":" + p->port_text;
    out += p->path;
    return out;
}

}  // namespace vorlandmere::red
