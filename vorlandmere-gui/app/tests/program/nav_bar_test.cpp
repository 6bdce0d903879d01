// The window's frame and navigation bar as a screen reader meets them, over
// a private accessibility bus, on the X server this test program runs
// under.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "atspi.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace {

using namespace std::chrono_literals;
using vorlandmere::gui::testing::AtspiBus;
using vorlandmere::gui::testing::child_roles;
using vorlandmere::gui::testing::find_nodes;
using vorlandmere::gui::testing::NodeQuery;
using vorlandmere::service::testing::ServiceOptions;
using vorlandmere::service::testing::ServiceProcess;

class Accessibility : public ::testing::Test {
protected:
    void SetUp() override {
        const char* d = std::getenv("DISPLAY");
        if (!d || !*d) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
        bus_.emplace(dir_ / "bus");
        ASSERT_TRUE(bus_->ready()) << bus_->error();
    }
    void TearDown() override {
        if (window_) {
            window_->signal(SIGTERM);
            window_->wait(10);
        }
    }

    void start(const std::string& lang = "en") {
        ServiceOptions o;
        o.args = {"--sin-daemon"};
        o.env = {"DISPLAY=" + std::string(std::getenv("DISPLAY")), "VORLANDMERE_ANV_CONFIG=" + (dir_ / "missing.toml"),
                 "VORLANDMERE_ANV_LANG=" + lang, "QT_SCALE_FACTOR=1", "XDG_RUNTIME_DIR=" + dir_.path(),
                 "HOME=/home/ana"};
        if (const char* auth = std::getenv("XAUTHORITY")) o.env.push_back(std::string("XAUTHORITY=") + auth);
        for (auto& e : bus_->env()) o.env.push_back(e);
        window_.emplace(VORLANDMERE_ANV_TEST, o, dir_.path());
    }

    // The tree once the node `wait_for` is in it.
    nlohmann::json tree(const NodeQuery& wait_for) {
        auto t = bus_->tree(window_->pid(), wait_for);
        EXPECT_TRUE(t.is_ok()) << (t.is_ok() ? "" : t.error()) << "\n" << window_->err();
        return t.is_ok() ? *t : nlohmann::json::object();
    }

    static bool has(const nlohmann::json& list, const std::string& value) {
        return std::find(list.begin(), list.end(), value) != list.end();
    }

    vorlandmere::testing::TempDir dir_;
    std::optional<AtspiBus> bus_;
    std::optional<ServiceProcess> window_;
};

TEST_F(Accessibility, FrameIsNamedAsTheTitleAndHoldsTheHelpButton) {
    start();
    const auto t = tree({"push button"});
    const auto frames = find_nodes(t, "frame");
    ASSERT_EQ(frames.size(), 1u) << t.dump(1);
    EXPECT_EQ(frames[0]["name"], "Home \u2014 VorlandMere-ANV");
    // The help button reads its words without the question mark the
    // caption puts before them.
    const auto help = find_nodes(frames[0], "push button", "Help on this page");
    ASSERT_EQ(help.size(), 1u) << t.dump(1);
    EXPECT_TRUE(has(help[0]["actions"], "Press")) << help[0].dump();
}

// The bar is the frame's first child where reading starts at the left and
// its last where it starts at the right; the entries keep their order.
TEST_F(Accessibility, BarComesWhereReadingStarts) {
    struct Case {
        std::string lang;
        std::vector<std::string> roles;
    };
    for (const Case& c : {Case{"en", {"page tab list", "push button"}}, Case{"he", {"push button", "page tab list"}}}) {
        if (window_) {
            window_->signal(SIGTERM);
            window_->wait(10);
        }
        start(c.lang);
        const auto t = tree({"page tab list"});
        const auto frames = find_nodes(t, "frame");
        ASSERT_EQ(frames.size(), 1u) << t.dump(1);
        EXPECT_EQ(child_roles(frames[0]), c.roles) << c.lang << "\n" << t.dump(1);
        const auto tabs = find_nodes(t, "page tab");
        ASSERT_EQ(tabs.size(), 8u) << c.lang;
        // Top to bottom in entry order in both directions.
        for (std::size_t k = 1; k < tabs.size(); ++k)
            EXPECT_GT(tabs[k]["extents"][1], tabs[k - 1]["extents"][1]) << c.lang << " entry " << k;
        EXPECT_EQ(tabs[0]["extents"][0], c.lang == "he" ? 770 + 16 : 16) << c.lang;
    }
}

TEST_F(Accessibility, NavigationBarIsAListOfPageTabsInEntryOrder) {
    start();
    const auto t = tree({"page tab list"});
    const auto frames = find_nodes(t, "frame");
    ASSERT_EQ(frames.size(), 1u) << t.dump(1);
    const auto lists = find_nodes(frames[0], "page tab list");
    ASSERT_EQ(lists.size(), 1u) << t.dump(1);
    const auto& bar = lists[0];

    // Logo, title, the eight entries, then the version, busy and credit
    // lines, as a screen reader walks them.
    const std::vector<std::string> roles = {"image", "label", "page tab", "page tab", "page tab", "page tab",
                                            "page tab", "page tab", "page tab", "page tab", "label", "label",
                                            "label"};
    EXPECT_EQ(child_roles(bar), roles) << bar.dump(1);
    const auto& children = bar["children"];
    if (children.size() == roles.size()) {
        EXPECT_EQ(children[1]["name"], "VorlandMere Antivirus");
        EXPECT_EQ(children[10]["name"], "v3.8.5");
        EXPECT_EQ(children[12]["name"], "Protection for Linux");
    }
    // The logo: 88 x 88, 16 + 45 from the bar's left and 16 + 8 from its top.
    const auto logo = find_nodes(bar, "image");
    ASSERT_EQ(logo.size(), 1u);
    EXPECT_EQ(logo[0]["extents"], nlohmann::json::array({61, 24, 88, 88}));

    const std::vector<std::string> names = {"Home",     "Scan",   "Quarantine", "Security",
                                            "Settings", "Events", "Firewall",   "Help"};
    const auto tabs = find_nodes(bar, "page tab");
    ASSERT_EQ(tabs.size(), names.size());
    for (std::size_t k = 0; k < tabs.size(); ++k) {
        EXPECT_EQ(tabs[k]["name"], names[k]) << k;
        EXPECT_TRUE(has(tabs[k]["actions"], "Press")) << tabs[k].dump();
        EXPECT_TRUE(has(tabs[k]["states"], "selectable")) << tabs[k].dump();
        EXPECT_EQ(has(tabs[k]["states"], "selected"), k == 0) << tabs[k].dump();
        // The label inside reads the same words.
        EXPECT_EQ(child_roles(tabs[k]), std::vector<std::string>{"label"}) << tabs[k].dump();
    }
}

// Pressing an entry, or its label, from assistive technology switches the
// page, and the window's title with it.
TEST_F(Accessibility, PressOnAnEntryOrItsLabelSwitchesThePage) {
    start();
    tree({"page tab list"});
    auto pressed = bus_->act(window_->pid(), {"page tab", std::nullopt, 3}, "Press");
    ASSERT_TRUE(pressed.is_ok()) << pressed.error();
    EXPECT_TRUE(*pressed);
    auto t = tree({"frame", "Security \u2014 VorlandMere-ANV"});
    auto tabs = find_nodes(t, "page tab");
    ASSERT_EQ(tabs.size(), 8u) << t.dump(1);
    EXPECT_TRUE(has(tabs[3]["states"], "selected")) << tabs[3].dump();
    EXPECT_FALSE(has(tabs[0]["states"], "selected")) << tabs[0].dump();

    pressed = bus_->act(window_->pid(), {"label", "Firewall"}, "Press");
    ASSERT_TRUE(pressed.is_ok()) << pressed.error();
    t = tree({"frame", "Firewall \u2014 VorlandMere-ANV"});
    EXPECT_EQ(find_nodes(t, "frame", "Firewall \u2014 VorlandMere-ANV").size(), 1u) << t.dump(1);
    EXPECT_EQ(find_nodes(t, "push button", "Help on this page").size(), 1u) << t.dump(1);

    // The help page has no help row: its button is gone from the tree.
    pressed = bus_->act(window_->pid(), {"page tab", "Help"}, "Press");
    ASSERT_TRUE(pressed.is_ok()) << pressed.error();
    t = tree({"frame", "Help \u2014 VorlandMere-ANV"});
    EXPECT_EQ(find_nodes(t, "push button", "Help on this page").size(), 0u) << t.dump(1);
    EXPECT_EQ(find_nodes(t, "page tab").size(), 8u) << t.dump(1);
}

}  // namespace
