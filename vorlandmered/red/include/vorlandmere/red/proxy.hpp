// Which proxy a request takes, from the environment, by our own rules: for
// scheme S the variables S_proxy, S_PROXY, then all_proxy, ALL_PROXY, then
// (for https) http_proxy, HTTP_PROXY; empty values are skipped. Hosts that
// match no_proxy (else NO_PROXY) are reached directly: a comma-separated
// list of host names or suffixes (a leading "." optional), or "*" for all.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vorlandmere/base/result.hpp"

namespace vorlandmere::red {

struct ProxyEnv {
    // Returns the variable's value, or nothing when unset.
    std::function<std::optional<std::string>(const char*)> get;
    static ProxyEnv process();  // the process environment
};

struct ProxyChoice {
    std::string variable;  // which variable named it
    std::string host;
    int port = 0;
    std::string userinfo;  // "user:password" when given, still percent-encoded
};

// Nothing: direct. An error text when the chosen value is not an http proxy URL.
Result<std::optional<ProxyChoice>, std::string> choose_proxy(const ProxyEnv& env, std::string_view scheme,
                                                              std::string_view host);

// Whether `host` is exempted by a no_proxy list.
bool no_proxy_matches(std::string_view list, std::string_view host);

}  // namespace vorlandmere::red
