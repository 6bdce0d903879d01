// Fuzz target: the readers of text from outside the program that this
// layer parses itself: URLs to show (a server's Location among them),
// proxy variables and no_proxy lists.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "url.hpp"
#include "vorlandmere/red/agent.hpp"
#include "vorlandmere/red/proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string shown = vorlandmere::red::url_para_mostrar(text);
    // What is shown never holds a query or a fragment.
    if (shown.find_first_of("?#") != std::string::npos) __builtin_trap();
    (void)vorlandmere::red::detail::split_url(text);

    // First line: the proxy variable; second: no_proxy; the rest: the host.
    auto nl = text.find('\n');
    std::string proxy(text.substr(0, nl));
    std::string_view rest = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto nl2 = rest.find('\n');
    std::string exempt(rest.substr(0, nl2));
    std::string host(nl2 == std::string_view::npos ? std::string_view{} : rest.substr(nl2 + 1));
    vorlandmere::red::ProxyEnv env{[&](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "https_proxy") return proxy;
        if (std::string_view(name) == "no_proxy") return exempt;
        return std::nullopt;
    }};
    (void)vorlandmere::red::choose_proxy(env, "https", host);
    (void)vorlandmere::red::no_proxy_matches(exempt, host);
    return 0;
}
