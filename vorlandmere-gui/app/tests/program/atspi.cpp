/*
 * Runs a private D-Bus session with the accessibility bus launcher on it, and reaches it through
 * short-lived child processes: `dbus-send` to see that the launcher is up, a Python reader for
 * trees and actions. The constructor must finish its two waits before the address is of use; a
 * failure is kept in `error_`, which the reader calls return instead of running. Trees and actions
 * both pass through `run_reader`, which turns the reader's output into JSON or an error. The free
 * functions at the end work on that JSON and on shown texts, and need no bus.
 */
#include "atspi.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "vorlandmere/base/process.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"

namespace vorlandmere::gui::testing {

namespace {

using namespace std::chrono_literals;

// The session bus lives as long as its one child: the launcher, which
// the shell becomes after it wrote its own pid and the bus address.
constexpr const char* kLauncherScript =
    "printf '%s %s\\n' \"$$\" \"$DBUS_SESSION_BUS_ADDRESS\" > \"$1/address.tmp\" && "
    "mv \"$1/address.tmp\" \"$1/address\" && exec /usr/libexec/at-spi-bus-launcher";

}  // namespace

AtspiBus::AtspiBus(std::string dir) : dir_(std::move(dir)) {
    ::mkdir(dir_.c_str(), 0700);
    vorlandmere::service::testing::ServiceOptions o;
    // After `-c` and the script, "sh" becomes the script's `$0` and `dir_` its `$1`, the folder
    // the address file is written to.
    o.args = {"--", "/bin/sh", "-c", kLauncherScript, "sh", dir_};
    // The launcher puts the accessibility bus's socket in the runtime
    // folder (the home's cache without one): each bus needs its own, or
    // buses started side by side take each other's place.
    o.env = {"XDG_RUNTIME_DIR=" + dir_};
    session_.emplace("/usr/bin/dbus-run-session", o, dir_);

    const std::string path = dir_ + "/address";
    std::string line;
    // The script renames the finished file into place, so a line read here is whole. The result of
    // the wait is not needed: after a timeout `line` is empty, no pid or address is parsed from
    // it, and the check below reports the failure.
    vorlandmere::service::testing::wait_until(
        [&] {
            std::ifstream in(path);
            return in && std::getline(in, line) && !line.empty();
        },
        10s);
    std::istringstream fields(line);
    fields >> launcher_pid_ >> address_;
    if (launcher_pid_ <= 0 || address_.empty()) {
        error_ = "the accessibility bus did not start: " + session_->err();
        return;
    }
    // The window asks the session bus for the accessibility bus: wait until
    // the launcher answers for it, so that no one races it.
    auto owned = vorlandmere::service::testing::wait_until(
        [&] {
            vorlandmere::RunOptions ro;
            ro.time_limit = 5s;
            auto out = vorlandmere::run_process(
                {"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + address_, "/usr/bin/dbus-send", "--session",
                 "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"},
                ro);
            // Exit status 0 only tells that the bus answered. The name has an owner only when the
            // printed reply says `boolean true`; until then the question is asked again.
            return out.is_ok() && out->status() == 0 && out->out.find("boolean true") != std::string::npos;
        },
        10s);
    if (!owned) error_ = "the accessibility bus launcher did not register: " + session_->err();
}

AtspiBus::~AtspiBus() {
    if (!session_) return;
    // The pid must be checked first: it stays -1 when no address was read, and `kill` with -1
    // signals every process the caller may signal.
    if (launcher_pid_ > 0) ::kill(launcher_pid_, SIGTERM);
    // The session bus ends when its child did; a stuck one is killed.
    if (session_->wait(10) < 0 && launcher_pid_ > 0) ::kill(launcher_pid_, SIGKILL);
}

std::vector<std::string> AtspiBus::env() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + address_, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"};
}

// Every failure comes back as an error text: a bus that never started, a reader that did not run,
// a nonzero exit with its stderr, or output that is not JSON.
Result<nlohmann::json, std::string> AtspiBus::run_reader(std::vector<std::string> args, int timeout_secs) const {
    if (!ready()) return err(error_);
    // Only the private bus: no X display to find another accessibility bus
    // by, and no address inherited from the machine's session.
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "-u",
                                     "DISPLAY",
                                     "-u",
                                     "AT_SPI_BUS_ADDRESS",
                                     "DBUS_SESSION_BUS_ADDRESS=" + address_,
                                     VORLANDMERE_PYTHON3,
                                     VORLANDMERE_ATSPI_TREE};
    args.push_back("--timeout");
    args.push_back(std::to_string(timeout_secs));
    argv.insert(argv.end(), args.begin(), args.end());
    vorlandmere::RunOptions ro;
    // The process limit is 15 seconds longer than the reader's own timeout (35 for the default
    // 20), so that the reader can give up by itself and its reason reaches the caller.
    ro.time_limit = std::chrono::seconds(timeout_secs + 15);
    auto out = vorlandmere::run_process(argv, ro);
    if (out.is_err()) return err(std::string("the accessibility reader did not run"));
    if (out->status() != 0) return err("accessibility reader: " + out->err);
    // With exceptions turned off, `parse` returns a discarded value for bad input, which the next
    // line tests.
    auto j = nlohmann::json::parse(out->out, nullptr, false);
    if (j.is_discarded()) return err("accessibility reader wrote no JSON: " + out->out + out->err);
    return j;
}

// Only the role and name of `wait_for` are passed on; its `nth` plays no part in the wait.
Result<nlohmann::json, std::string> AtspiBus::tree(pid_t pid, const std::optional<NodeQuery>& wait_for,
                                                   int timeout_secs) const {
    std::vector<std::string> args = {"tree", "--pid", std::to_string(pid)};
    if (wait_for) {
        args.insert(args.end(), {"--wait-role", wait_for->role});
        if (wait_for->name) args.insert(args.end(), {"--wait-name", *wait_for->name});
    }
    return run_reader(std::move(args), timeout_secs);
}

Result<bool, std::string> AtspiBus::on_node(std::string_view command, pid_t pid, const NodeQuery& node,
                                            std::vector<std::string> rest, int timeout_secs) const {
    std::vector<std::string> args = {std::string(command), "--pid", std::to_string(pid), "--role", node.role,
                                     "--nth",              std::to_string(node.nth)};
    if (node.name) args.insert(args.end(), {"--name", *node.name});
    args.insert(args.end(), rest.begin(), rest.end());
    auto out = run_reader(std::move(args), timeout_secs);
    if (out.is_err()) return err(std::move(out).error());
    // An error means the reader failed; a plain false means it ran but did not report the action
    // done, also when "done" is absent.
    return out->value("done", false);
}

Result<bool, std::string> AtspiBus::act(pid_t pid, const NodeQuery& node, std::string_view action,
                                        int timeout_secs) const {
    return on_node("do", pid, node, {"--action", std::string(action)}, timeout_secs);
}

Result<bool, std::string> AtspiBus::set_text(pid_t pid, const NodeQuery& node, std::string_view text,
                                             int timeout_secs) const {
    return on_node("set-text", pid, node, {"--text", std::string(text)}, timeout_secs);
}

namespace {

// Adds a copy of each match, parent before children, and goes on below a match, so nested matches
// are found too. Without `name` any name matches, while an empty `name` matches only nodes whose
// name is empty or absent.
void collect(const nlohmann::json& node, std::string_view role, const std::optional<std::string>& name,
             std::vector<nlohmann::json>& out) {
    // `value` throws on anything but an object, so other JSON is passed over here.
    if (!node.is_object()) return;
    if (node.value("role", "") == role && (!name || node.value("name", "") == *name)) out.push_back(node);
    if (auto it = node.find("children"); it != node.end() && it->is_array())
        for (const auto& child : *it) collect(child, role, name, out);
}

}  // namespace

std::vector<nlohmann::json> find_nodes(const nlohmann::json& tree, std::string_view role,
                                       const std::optional<std::string>& name) {
    std::vector<nlohmann::json> out;
    collect(tree, role, name, out);
    return out;
}

std::vector<std::string> child_roles(const nlohmann::json& node) {
    std::vector<std::string> out;
    // A child without a role gives an empty string, which keeps positions in step with the
    // children.
    if (auto it = node.find("children"); it != node.end() && it->is_array())
        for (const auto& child : *it) out.push_back(child.value("role", ""));
    return out;
}

namespace {

// The code points of a UTF-8 text (each with its length in bytes).
std::vector<std::pair<char32_t, std::size_t>> code_points(std::string_view s) {
    std::vector<std::pair<char32_t, std::size_t>> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length, and the mask below keeps its payload bits. U+2192 is E2
        // 86 92: n is 3, E2 & 0F gives 2, then 86 makes it 0x86 and 92 makes it 0x2192.
        // Well-formed UTF-8 is assumed.
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? b : b & (0x7F >> n);
        for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        // A sequence cut off by the end of the text counts only the bytes present, so the lengths
        // add up to the text's size.
        out.emplace_back(c, std::min(n, s.size() - i));
        i += n;
    }
    return out;
}

// The first range also covers mathematical operators such as U+2264, so those count as pictographs
// too.
bool pictograph(char32_t c) { return (c >= 0x2190 && c <= 0x2BFF) || (c >= 0x1F000 && c <= 0x1FAFF) || c == 0xFE0F; }

}  // namespace

bool has_pictograph(std::string_view text) {
    for (const auto& [c, n] : code_points(text))
        if (pictograph(c)) return true;
    return false;
}

std::string without_pictographs(std::string_view text) {
    std::string kept;
    std::size_t at = 0;
    for (const auto& [c, n] : code_points(text)) {
        if (!pictograph(c)) kept.append(text.substr(at, n));
        // `at` is a byte offset into `text` and must move past dropped code points as well.
        at += n;
    }
    // Spaces are joined only after the removal, because a dropped sign leaves its neighbours side
    // by side: "a → b" becomes "a  b", then "a b". Leading spaces are skipped by the same test;
    // only the plain space character is treated so.
    std::string out;
    for (const char ch : kept) {
        if (ch == ' ' && (out.empty() || out.back() == ' ')) continue;
        out.push_back(ch);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace vorlandmere::gui::testing
