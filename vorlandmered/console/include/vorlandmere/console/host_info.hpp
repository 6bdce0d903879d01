// The description of this machine sent at enrolment and in every
// heartbeat.
#pragma once

#include <string>
#include <string_view>

namespace vorlandmere::console {

struct HostInfo {
    std::string hostname;  // /proc/sys/kernel/hostname, trimmed; empty when unreadable
    std::string os;        // PRETTY_NAME of /etc/os-release; "Linux" without one
    std::string kernel;    // /proc/sys/kernel/osrelease, trimmed; empty when unreadable
    std::string arch;      // the architecture the service was built for
};

// `root` stands for "/" (tests give a folder of their own).
HostInfo host_info(const std::string& root = "/");

// The value of the first line that begins exactly with "PRETTY_NAME=",
// every double quote at its start and its end removed; "Linux" without
// such a line.
std::string pretty_name(std::string_view os_release);

}  // namespace vorlandmere::console
