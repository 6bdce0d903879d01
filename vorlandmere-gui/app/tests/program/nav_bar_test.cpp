// The window's frame and navigation bar on a real X server: as a screen
// reader meets them over a private accessibility bus, and clicked, typed
// at and photographed against the scripted fake service.
#include <algorithm>
#include <chrono>
#include <thread>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "atspi.hpp"
#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

bool has(const nlohmann::json& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

class Accessibility : public Program {
protected:
    void SetUp() override {
        Program::SetUp();
        if (IsSkipped()) return;
        bus_.emplace(dir_ / "bus");
        ASSERT_TRUE(bus_->ready()) << bus_->error();
    }
    void TearDown() override { stop(); }

    // The window in local mode, publishing its tree on the private bus.
    void start_read(const std::string& lang = "en") {
        stop();
        auto env = bus_->env();
        env.push_back("VORLANDMERE_ANV_LANG=" + lang);
        start({"--sin-daemon"}, env);
    }
    void stop() {
        if (!process_) return;
        process_->signal(SIGTERM);
        process_->wait(10);
        process_.reset();
    }

    // The tree once the node `wait_for` is in it.
    nlohmann::json tree(const NodeQuery& wait_for) {
        auto t = bus_->tree(process_->pid(), wait_for);
        EXPECT_TRUE(t.is_ok()) << (t.is_ok() ? "" : t.error()) << "\n" << process_->err();
        return t.is_ok() ? *t : nlohmann::json::object();
    }

    std::optional<AtspiBus> bus_;
};
TEST_F(Accessibility, FrameIsNamedAsTheTitleAndHoldsTheHelpButton) {
    start_read();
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
    for (const std::string lang : {"en", "he"}) {
        start_read(lang);
        const auto t = tree({"page tab list"});
        const auto frames = find_nodes(t, "frame");
        ASSERT_EQ(frames.size(), 1u) << t.dump(1);
        // The page's own nodes come between the help button and the bar.
        const auto roles = child_roles(frames[0]);
        ASSERT_GE(roles.size(), 2u) << lang;
        if (lang == "he") {
            EXPECT_EQ(roles.front(), "push button") << lang << "\n" << t.dump(1);
            EXPECT_EQ(roles.back(), "page tab list") << lang << "\n" << t.dump(1);
        } else {
            EXPECT_EQ(roles[0], "page tab list") << lang << "\n" << t.dump(1);
            EXPECT_EQ(roles[1], "push button") << lang << "\n" << t.dump(1);
        }
        const auto tabs = find_nodes(t, "page tab");
        ASSERT_EQ(tabs.size(), 8u) << lang;
        // Top to bottom in entry order in both directions.
        for (std::size_t k = 1; k < tabs.size(); ++k)
            EXPECT_GT(tabs[k]["extents"][1], tabs[k - 1]["extents"][1]) << lang << " entry " << k;
        EXPECT_EQ(tabs[0]["extents"][0], lang == "he" ? 770 + 16 : 16) << lang;
    }
}

// At the smallest size the window allows, in four scripts, every entry of
// the navigation bar lies inside the window as a screen reader's extents
// say, and so does every foot line as the window places it. With
// ANV_TEST_SHOTS set, the screenshots are kept in that folder.
TEST_F(Accessibility, EveryEntryAndFootLineFitsAtTheSmallestSize) {
    static constexpr int kWidth = 918, kHeight = 520;
    for (const std::string lang : {"es", "en", "ar", "zh"}) {
        SCOPED_TRACE(lang);
        std::remove(dump_path().c_str());
        start_read(lang);
        auto j = visible_state();
        const std::string id = window_of(j);
        ASSERT_FALSE(id.empty());
        resize_window(id, kWidth, kHeight);
        j = state_when([](const nlohmann::json& s) {
            return s["page_area"].is_object() && s["page_area"]["height"] == kHeight &&
                   s["page_area"]["width"] == kWidth - 210;
        });
        ASSERT_EQ(j["page_area"]["height"], kHeight);
        // The layout after the resize, steady.
        j = settled_item("nav_credit_line", [](const nlohmann::json& s) { return s["page_area"]["height"] == kHeight; });

        const auto t = tree({"page tab list"});
        const auto tabs = find_nodes(t, "page tab");
        ASSERT_EQ(tabs.size(), 8u) << t.dump(1);
        for (const auto& tab : tabs) {
            const auto& e = tab["extents"];
            ASSERT_TRUE(e.is_array() && e.size() == 4) << tab.dump();
            EXPECT_GE(e[1].get<int>(), 0) << tab["name"];
            EXPECT_LE(e[1].get<int>() + e[3].get<int>(), kHeight) << tab["name"];
            EXPECT_LE(e[0].get<int>() + e[2].get<int>(), kWidth) << tab["name"];
            EXPECT_GT(e[3].get<int>(), 20) << tab["name"];
        }
        for (const char* line : {"nav_title", "nav_version_line", "nav_busy_line", "nav_credit_line"}) {
            const Rect r = Rect::of(item(j, line));
            EXPECT_GT(r.height, 0) << line;
            EXPECT_LE(r.y + r.height, kHeight) << line;
        }
        const Screenshot shot = screenshot(id);
        EXPECT_EQ(shot.height(), kHeight);
        if (const char* keep = std::getenv("ANV_TEST_SHOTS"); keep && *keep)
            shot.write_ppm(std::string(keep) + "/window_918x520_" + lang + ".ppm");
        stop();
    }
}

// The help page's two index tabs say which one is chosen, as a screen
// reader's selected state.
TEST_F(Accessibility, HelpIndexTabsSayWhichIsChosen) {
    start_read();
    auto j = visible_state();
    const std::string id = window_of(j);
    ASSERT_FALSE(id.empty());
    keys(id, {"Control_L", "8"});
    j = state_when([](const nlohmann::json& s) { return !item(s, "help_az_tab").is_null(); });
    const std::string index = item(j, "help_index_tab")["text"], az = item(j, "help_az_tab")["text"];
    auto t = tree({"push button", az});
    auto tab = [&](const std::string& name) {
        const auto found = find_nodes(t, "push button", name);
        EXPECT_EQ(found.size(), 1u) << name << "\n" << t.dump(1);
        return found.empty() ? nlohmann::json::object() : found[0];
    };
    EXPECT_TRUE(has(tab(index)["states"], "selected")) << tab(index).dump();
    EXPECT_FALSE(has(tab(az)["states"], "selected")) << tab(az).dump();
    EXPECT_TRUE(has(tab(az)["states"], "selectable")) << tab(az).dump();

    auto pressed = bus_->act(process_->pid(), {"push button", az}, "Press");
    ASSERT_TRUE(pressed.is_ok()) << pressed.error();
    state_when([](const nlohmann::json& s) { return s["root"]["help_tab"] == 1; });
    t = tree({"push button", az});
    EXPECT_TRUE(has(tab(az)["states"], "selected")) << tab(az).dump();
    EXPECT_FALSE(has(tab(index)["states"], "selected")) << tab(index).dump();
}

TEST_F(Accessibility, NavigationBarIsAListOfPageTabsInEntryOrder) {
    start_read();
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
    start_read();
    tree({"page tab list"});
    auto pressed = bus_->act(process_->pid(), {"page tab", std::nullopt, 3}, "Press");
    ASSERT_TRUE(pressed.is_ok()) << pressed.error();
    EXPECT_TRUE(*pressed);
    auto t = tree({"frame", "Security \u2014 VorlandMere-ANV"});
    auto tabs = find_nodes(t, "page tab");
    ASSERT_EQ(tabs.size(), 8u) << t.dump(1);
    EXPECT_TRUE(has(tabs[3]["states"], "selected")) << tabs[3].dump();
    EXPECT_FALSE(has(tabs[0]["states"], "selected")) << tabs[0].dump();

    pressed = bus_->act(process_->pid(), {"label", "Firewall"}, "Press");
    ASSERT_TRUE(pressed.is_ok()) << pressed.error();
    t = tree({"frame", "Firewall \u2014 VorlandMere-ANV"});
    EXPECT_EQ(find_nodes(t, "frame", "Firewall \u2014 VorlandMere-ANV").size(), 1u) << t.dump(1);
    EXPECT_EQ(find_nodes(t, "push button", "Help on this page").size(), 1u) << t.dump(1);

    // The help page has no help row: its button is gone from the tree.
    pressed = bus_->act(process_->pid(), {"page tab", "Help"}, "Press");
    ASSERT_TRUE(pressed.is_ok()) << pressed.error();
    t = tree({"frame", "Help \u2014 VorlandMere-ANV"});
    EXPECT_EQ(find_nodes(t, "push button", "Help on this page").size(), 0u) << t.dump(1);
    EXPECT_EQ(find_nodes(t, "page tab").size(), 8u) << t.dump(1);
}

// Against the fake service, through the X server: a click opens the
// entry's page (with the page's own request) and leaves the entry selected
// and focused; the bar's colours on screen.
using NavigationAgainstTheFake = AgainstTheFake;

bool near(const Rgb& have, const char* want) { return have.near(Rgb::hex(want), 2); }

TEST_F(NavigationAgainstTheFake, ClickOpensThePageAndTheEntryShowsSelectedAndFocused) {
    serve();
    start_window();
    auto j = state_when([](const nlohmann::json& s) {
        return s.value("window_visible", false) && s["busy_count"] == 0 && !Program::item(s, "nav_item_2").is_null();
    });
    const std::string id = window_of(j);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(wait_for_requests("quarantine_list", 1));

    click_item(id, j, "nav_item_2");
    j = state_when([](const nlohmann::json& s) { return s["page"] == 2 && s["busy_count"] == 0; }, 5s);
    EXPECT_EQ(j["page"], 2);
    // Entering the quarantine page asks for the list again.
    EXPECT_TRUE(wait_for_requests("quarantine_list", 2)) << nlohmann::json(fake_cmds()).dump();

    const Rect entry = Rect::of(item(j, "nav_item_2"));
    EXPECT_EQ(entry.x, 16);
    EXPECT_EQ(entry.width, 178);
    EXPECT_EQ(entry.height, 42);
    const Rect other = Rect::of(item(j, "nav_item_5"));
    Screenshot shot;
    // The fill and the border come with the next frame.
    for (int tries = 0; tries < 20; ++tries) {
        shot = screenshot(id);
        if (near(shot.at(entry.x + 170, entry.y + 21), "#2962b4") && near(shot.at(entry.x + 89, entry.y), "#ffffff"))
            break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(shot.empty());
    EXPECT_TRUE(near(shot.at(entry.x + 170, entry.y + 21), "#2962b4")) << shot.at(entry.x + 170, entry.y + 21).str();
    EXPECT_TRUE(near(shot.at(entry.x + 89, entry.y + 1), "#ffffff")) << shot.at(entry.x + 89, entry.y + 1).str();
    EXPECT_TRUE(near(shot.at(entry.x + 89, entry.y + 2), "#2962b4")) << shot.at(entry.x + 89, entry.y + 2).str();
    EXPECT_TRUE(near(shot.at(other.x + 170, other.y + 21), "#1c2a42")) << shot.at(other.x + 170, other.y + 21).str();
    EXPECT_TRUE(near(shot.at(100, 600), "#1c2a42")) << shot.at(100, 600).str();
    EXPECT_TRUE(near(shot.at(209, 300), "#1c2a42")) << shot.at(209, 300).str();
    EXPECT_TRUE(near(shot.at(210, 300), "#f4f6f9")) << shot.at(210, 300).str();
    if (HasFailure()) shot.write_ppm(dir_ / "nav.ppm");
}

// Keys typed at a focused entry: Return and Space open its page, the same
// keys with Control, Shift or Alt do not (the entry of the events page
// would have asked the fake for events).
TEST_F(NavigationAgainstTheFake, ReturnAndSpaceWithoutModifiersOpenTheFocusedEntrysPage) {
    serve();
    start_window();
    auto j = state_when([](const nlohmann::json& s) {
        return s.value("window_visible", false) && s["busy_count"] == 0 && !Program::item(s, "nav_item_4").is_null();
    });
    const std::string id = window_of(j);
    ASSERT_FALSE(id.empty());

    // The settings entry takes the focus with its click; Tab moves it to
    // the events entry.
    click_item(id, j, "nav_item_4");
    j = state_when([](const nlohmann::json& s) { return s["page"] == 4; }, 5s);
    ASSERT_EQ(j["page"], 4);
    keys(id, {"Tab"});
    for (const std::vector<std::string>& chord : std::vector<std::vector<std::string>>{
             {"Control_L", "Return"}, {"Shift_L", "space"}, {"Alt_L", "Return"}, {"Control_L", "space"}})
        keys(id, chord);
    // A marker typed after them: Control+3 is the window's own shortcut.
    keys(id, {"Control_L", "3"});
    j = state_when([](const nlohmann::json& s) { return s["page"] == 2; }, 5s);
    EXPECT_EQ(j["page"], 2);
    EXPECT_TRUE(fake_requests("events").empty()) << nlohmann::json(fake_cmds()).dump();

    struct Case {
        const char* entry;
        const char* key;
        int page;
    };
    for (const Case& c : {Case{"nav_item_5", "Return", 5}, Case{"nav_item_6", "space", 6}}) {
        // Focus the entry before, then Tab onto this one.
        const int before = c.page - 1;
        click_item(id, j, "nav_item_" + std::to_string(before));
        j = state_when([before](const nlohmann::json& s) { return s["page"] == before; }, 5s);
        keys(id, {"Tab"});
        keys(id, {c.key});
        j = state_when([&c](const nlohmann::json& s) { return s["page"] == c.page; }, 5s);
        EXPECT_EQ(j["page"], c.page) << c.entry << " " << c.key;
    }
    EXPECT_TRUE(wait_for_requests("events", 1)) << nlohmann::json(fake_cmds()).dump();
}

}  // namespace
}  // namespace vorlandmere::gui::testing
