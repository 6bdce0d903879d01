/*
 * Picks the HTTP proxy for a request from environment variables. The lookup goes through a
 * ProxyEnv, so the choice itself never calls getenv directly. Variables are tried from most to
 * least specific, then the no-proxy list can cancel the result, and only then is the address
 * parsed with split_url. An empty optional means a direct connection, while an error means a proxy
 * was configured but can't be used.
 */
#include "vorlandmere/red/proxy.hpp"

#include <cstdlib>
#include <vector>

#include "url.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::red {

ProxyEnv ProxyEnv::process() {
    return ProxyEnv{[](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    }};
}

namespace {
std::string lower(std::string_view s) { return utf8::ascii_lower(s); }
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}
}  // namespace

// Both sides are reduced to lower case without brackets or outer dots, then compared whole or as a
// suffix. Ports aren't split off, so an entry "a.org:80" doesn't match host "a.org".
bool no_proxy_matches(std::string_view list, std::string_view host) {
    std::string h = lower(host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    while (!h.empty() && h.back() == '.') h.pop_back();
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        std::string entry = lower(trim(list.substr(start, end - start)));
        start = end + 1;
        if (entry == "*") return true;
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
        while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        // Without this skip, the empty entry in "a,,b" would equal an empty host.
        if (entry.empty()) continue;
        if (h == entry) return true;
        if (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
            h[h.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

Result<std::optional<ProxyChoice>, std::string> choose_proxy(const ProxyEnv& env, std::string_view scheme,
                                                              std::string_view host) {
    std::string s = lower(scheme);
    std::vector<std::string> names = {s + "_proxy"};
    std::string upper = s;
    for (auto& c : upper) c = static_cast<char>(c - 'a' + 'A');
    names.push_back(upper + "_PROXY");
    names.push_back("all_proxy");
    names.push_back("ALL_PROXY");
    if (s == "https") {
        names.push_back("http_proxy");
        names.push_back("HTTP_PROXY");
    }
    std::optional<std::string> value;
    std::string variable;
    for (const auto& n : names) {
        auto v = env.get(n.c_str());
        if (v && !trim(*v).empty()) {
            value = std::string(trim(*v));
            variable = n;
            break;
        }
    }
    if (!value) return std::optional<ProxyChoice>{};
    // Checked before parsing, so an exempt host connects directly even when the proxy value is
    // malformed.
    auto exempt = env.get("no_proxy");
    if (!exempt || exempt->empty()) exempt = env.get("NO_PROXY");
    if (exempt && no_proxy_matches(*exempt, host)) return std::optional<ProxyChoice>{};

    std::string text = *value;
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto parts = detail::split_url(text);
    if (!parts || lower(parts->scheme) != "http" || parts->host.empty())
        return err(i18n::t("svc.red.proxy_not_http", {{"variable", variable}}));
    ProxyChoice c;
    c.variable = variable;
    c.host = parts->host;
    c.port = parts->port ? parts->port : 80;
    c.userinfo = parts->userinfo;
    return std::optional<ProxyChoice>{std::move(c)};
}

}  // namespace vorlandmere::red
