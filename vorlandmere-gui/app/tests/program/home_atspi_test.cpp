// The home page as a screen reader meets it over AT-SPI, under Hebrew: the
// mirrored banner and quick actions in reading order, and the buttons'
// Press action doing what a click does.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "atspi.hpp"
#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

// Every node of the tree as (role, name), in tree order.
void flatten(const nlohmann::json& node, std::vector<std::pair<std::string, std::string>>& out) {
    out.emplace_back(node.value("role", ""), node.value("name", ""));
    if (auto it = node.find("children"); it != node.end() && it->is_array())
        for (const auto& child : *it) flatten(child, out);
}

using HomeScreenReader = AgainstTheFake;

TEST_F(HomeScreenReader, HebrewReadsTheButtonFirstAndTheActionsMirroredAndPressActs) {
    AtspiBus bus(dir_ / "bus");
    ASSERT_TRUE(bus.ready()) << bus.error();
    serve({client::testing::ScriptedReply::reply(client::testing::ok_reply(R"("ok")")).for_cmd("update_now")});
    std::vector<std::string> env = bus.env();
    env.push_back("VORLANDMERE_ANV_LANG=he");
    start_window({}, env);
    const auto j = state_when([](const nlohmann::json& s) {
        return s.value("window_visible", false) && s["busy_count"] == 0 && !Program::item(s, "home_actions_b").is_null() &&
               s["root"].value("home_state_title", "") != "";
    });
    const std::string title = j["root"]["home_state_title"];
    // The buttons' names are their texts without the pictographs drawn
    // beside them.
    const std::string scan = without_pictographs(item(j, "scan_button").value("text", ""));
    const std::string update = without_pictographs(item(j, "update_button").value("text", ""));
    const std::string integrity = without_pictographs(item(j, "integrity_button").value("text", ""));
    const std::string rootkits = without_pictographs(item(j, "rootkits_button").value("text", ""));

    const auto tree = bus.tree(process_->pid(), NodeQuery{"push button", rootkits});
    ASSERT_TRUE(tree.is_ok()) << tree.error() << "\n" << process_->err();
    std::vector<std::pair<std::string, std::string>> nodes;
    flatten(*tree, nodes);
    auto position = [&](const std::string& role, const std::string& name) {
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].first == role && nodes[i].second == name) return static_cast<int>(i);
        ADD_FAILURE() << role << " \"" << name << "\" not in " << tree->dump();
        return -1;
    };
    EXPECT_LT(position("push button", scan), position("image", title));
    EXPECT_LT(position("push button", update), position("push button", integrity));
    EXPECT_LT(position("push button", integrity), position("push button", rootkits));

    // Press: the update stays home, the rootkit check opens the security
    // page; each sends its request.
    auto pressed = bus.act(process_->pid(), {"push button", update}, "Press");
    ASSERT_TRUE(pressed.is_ok()) << pressed.error();
    EXPECT_TRUE(*pressed);
    ASSERT_TRUE(wait_for_requests("update_now", 1)) << process_->err();
    EXPECT_EQ(state_when([](const nlohmann::json& s) { return s["busy_count"] == 0; })["page"], 0);

    pressed = bus.act(process_->pid(), {"push button", rootkits}, "Press");
    ASSERT_TRUE(pressed.is_ok()) << pressed.error();
    EXPECT_TRUE(*pressed);
    EXPECT_TRUE(wait_for_requests("rootkit_scan", 1)) << process_->err();
    EXPECT_EQ(state_when([](const nlohmann::json& s) { return s["page"] == 3; })["page"], 3);
}

}  // namespace
}  // namespace vorlandmere::gui::testing
