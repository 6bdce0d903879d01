/*
 * Hands the renderer three callbacks that look up other firewalls, SSH sessions and the wall clock
 * when called, not when the struct is built.
 */
#include "vorlandmere/base/clock.hpp"
#include "vorlandmere/firewall/nft.hpp"
#include "vorlandmere/firewall/render.hpp"
#include "vorlandmere/firewall/ssh_sessions.hpp"

namespace vorlandmere::firewall {

RenderHost default_render_host() {
    RenderHost host;
    host.other_firewalls = [] { return other_firewalls(); };
    host.ssh_sessions = [] { return ssh_sessions(); };
    host.now = [] { return system_clock().wall().unix_seconds; };
    return host;
}

}  // namespace vorlandmere::firewall
