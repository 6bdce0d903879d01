// The window as a screen reader meets it, for the program tests: a private
// session bus with the accessibility bus launcher on it, the environment
// that makes the window program publish its accessible tree there, and
// the Python reader (atspi_tree.py) that reads the tree back as JSON or
// runs an accessible action.
//
//   AtspiBus bus(dir_ / "a11y");
//   ASSERT_TRUE(bus.ready()) << bus.error();
//   start({"--sin-daemon"}, bus.env());      // the shared window fixture
//   auto tree = bus.tree(process_->pid(), NodeQuery{"page tab list"});
//   auto tabs = find_nodes(*tree, "page tab");
//   bus.act(process_->pid(), {"page tab", "Security"}, "Press");
//
// nav_bar_test.cpp's `Accessibility` fixture shows the whole use.
//
// Every test gets a bus of its own, so nothing on the machine's own session
// bus is seen or touched.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"

namespace vorlandmere::gui::testing {

// A node of the tree by its AT-SPI role name ("page tab", "push button")
// and, when given, its accessible name; `nth` counts matches in tree order
// from 0.
struct NodeQuery {
    NodeQuery(std::string role_name, std::optional<std::string> node_name = std::nullopt, int index = 0)
        : role(std::move(role_name)), name(std::move(node_name)), nth(index) {}

    std::string role;
    std::optional<std::string> name;
    int nth = 0;
};

class AtspiBus {
public:
    // Starts the bus; `dir` (made when missing) holds its address and logs.
    explicit AtspiBus(std::string dir);
    // Stops the launcher, which takes the accessibility bus with it, and
    // then the session bus.
    ~AtspiBus();
    AtspiBus(const AtspiBus&) = delete;
    AtspiBus& operator=(const AtspiBus&) = delete;

    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; }

    // "NAME=value" entries for the window program's environment: the
    // session bus and Qt's switch that publishes the tree without asking
    // the desktop whether a screen reader runs.
    std::vector<std::string> env() const;

    // The accessible tree of process `pid` (its application node), once it
    // has a node matching `wait_for` when one is given; the error is the
    // reader's reason. `timeout_secs` bounds the wait.
    Result<nlohmann::json, std::string> tree(pid_t pid, const std::optional<NodeQuery>& wait_for = std::nullopt,
                                             int timeout_secs = 20) const;
    // Runs the action named `action` ("Press", "SetFocus") of the node;
    // true when the program reports it done.
    Result<bool, std::string> act(pid_t pid, const NodeQuery& node, std::string_view action,
                                  int timeout_secs = 20) const;
    // Replaces the node's whole text through its EditableText interface;
    // true when the program reports it done (false also when the node has
    // no such interface).
    Result<bool, std::string> set_text(pid_t pid, const NodeQuery& node, std::string_view text,
                                       int timeout_secs = 20) const;

private:
    Result<bool, std::string> on_node(std::string_view command, pid_t pid, const NodeQuery& node,
                                      std::vector<std::string> rest, int timeout_secs) const;
    Result<nlohmann::json, std::string> run_reader(std::vector<std::string> args, int timeout_secs) const;

    std::string dir_;
    std::string address_;
    std::string error_;
    std::optional<vorlandmere::service::testing::ServiceProcess> session_;  // dbus-run-session
    pid_t launcher_pid_ = -1;  // at-spi-bus-launcher, its child
};

// Nodes of `tree` (a node as `AtspiBus::tree` gives it) with that role and
// name, in tree order (the node itself first, then its children depth
// first).
std::vector<nlohmann::json> find_nodes(const nlohmann::json& tree, std::string_view role,
                                       const std::optional<std::string>& name = std::nullopt);

// The roles of a node's children, in order.
std::vector<std::string> child_roles(const nlohmann::json& node);

// Whether a UTF-8 text holds a pictograph (arrows, dingbats, symbols,
// emoji and their variation selector): drawn beside a word, not read.
bool has_pictograph(std::string_view text);
// The text without its pictographs, runs of spaces made one and trimmed:
// what a screen reader should be given for a shown text.
std::string without_pictographs(std::string_view text);

}  // namespace vorlandmere::gui::testing
