// Package integrity: asks the system's package manager to verify installed
// files against its database and reports system binaries whose content
// changed or that are gone. Runs the manager as a child of the caller and
// returns findings (check id "integridad_paquetes") or a translated error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/rootkit/rootkit.hpp"

namespace vorlandmere::rootkit {

// The limit the service and the clients give a verification.
inline constexpr std::chrono::seconds kIntegrityLimit{600};

// In detection order.
enum class PackageManager : uint8_t { Rpm, Dpkg, Pacman, Apk };

struct ManagerCommand {
    std::string_view program;
    std::vector<std::string_view> args;
};
const ManagerCommand& manager_command(PackageManager m);

struct IntegrityEntry {
    std::string path;
    bool missing = false;  // false: the content differs

    bool operator==(const IntegrityEntry&) const = default;
};

// What a parser made of the output: the entries sorted by path (content
// changes before missing files at the same path, exact repeats removed), and
// how many lines had the manager's report form, whether or not they gave an
// entry (a configuration file, a path outside the system folders).
struct ParsedOutput {
    std::vector<IntegrityEntry> entries;
    std::size_t lines_read = 0;
};

// rpm -Va and dpkg --verify: "<flags> [<marker>] /path".
ParsedOutput parse_verify_output(std::string_view text);
// pacman -Qkk: "warning: <package>: /path (<reason>)".
ParsedOutput parse_pacman_output(std::string_view text);
// apk audit --system: "<flag> path", the path without its leading "/" and
// "U" marking changed content.
ParsedOutput parse_apk_output(std::string_view text);

bool is_system_binary_path(std::string_view path);

// The first of rpm, dpkg, pacman and apk that is a regular file in an
// absolute folder of PATH and whose package database exists under `root`.
std::optional<PackageManager> detect_package_manager(const std::string& root = "/");

// Runs the manager's verification, reading its output while it runs; at the
// limit the child (and its process group) is killed and reaped.
Result<std::vector<Finding>, std::string> run_integrity_check(std::chrono::nanoseconds limit,
                                                              const std::string& root = "/");

}  // namespace vorlandmere::rootkit
