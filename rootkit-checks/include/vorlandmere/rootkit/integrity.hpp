// Package integrity: asks the system's package manager to verify installed
// files against its database and reports system binaries whose content
// changed or that are gone. Runs the manager as a child of the caller and
// returns findings (check id "integridad_paquetes") or a translated error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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

// How to list the installed packages, where the manager's verification
// also takes package names: the listing program and its arguments. None for
// apk, whose audit takes folders, not packages.
std::optional<ManagerCommand> package_list_command(PackageManager m);

// The installed package names a listing printed, one a line: dpkg-query's
// "<name>\t<status>" lines without the packages whose status is
// not-installed, the bare names of rpm and pacman. None when a line is not a
// name the manager could take as one argument (empty, white space, a leading
// "-").
std::optional<std::vector<std::string>> parse_package_list(PackageManager m, std::string_view text);

// How many packages one verification run is given: about forty runs over the
// whole system, so that the start-up cost of each stays small beside the
// verification itself, and at least 16 a run.
std::size_t packages_per_run(std::size_t total);

// Packages verified so far out of all of them; called once the packages are
// listed (done = 0) and after each group. Not called when the manager cannot
// verify by package or its listing fails, then the whole system is verified
// in one run.
using IntegrityProgress = std::function<void(std::size_t done, std::size_t total)>;

// Runs the manager's verification, reading its output while it runs; at the
// limit the child (and its process group) is killed and reaped. The limit
// covers the listing and every group. The findings are the same as those of
// one run over the whole system: the entries are sorted by path before the
// findings are made.
Result<std::vector<Finding>, std::string> run_integrity_check(std::chrono::nanoseconds limit,
                                                              const std::string& root = "/",
                                                              const IntegrityProgress& progress = {});

// The package that installed each path, from "<packages>: <path>" lines of
// `dpkg -S` (several owners stay as dpkg writes them, "a, b"); diversion
// lines and paths not asked for are skipped.
std::map<std::string, std::string> parse_owner_lines(std::string_view text, const std::vector<std::string>& paths);

// Asks the package manager, in one run, which package installed each path.
// Only dpkg answers in a form that names both; for the other managers the
// map is empty. Paths no package owns are left out.
Result<std::map<std::string, std::string>, std::string> package_owners(const std::vector<std::string>& paths,
                                                                       std::chrono::nanoseconds limit,
                                                                       const std::string& root = "/");

}  // namespace vorlandmere::rootkit
