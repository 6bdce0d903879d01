// Every page's title at one place: the same start and top on each page
// that has one, as the window places it and as a screen reader's
// extents say, at the smallest size and at the default one, in a language
// read from the left and in one read from the right.
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "atspi.hpp"
#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

class PageTitles : public Program {
protected:
    // Every page in turn, at the smallest and at the default size.
    void check(const std::string& lang);

    // The extents of the page's own label of `text` (not the navigation
    // entry of the same words), as a screen reader reads them.
    std::optional<Rect> page_label(const AtspiBus& bus, const nlohmann::json& state, const std::string& text) {
        const auto tree = bus.tree(process_->pid(), NodeQuery{"label", text});
        EXPECT_TRUE(tree.is_ok()) << (tree.is_ok() ? "" : tree.error());
        if (tree.is_err()) return std::nullopt;
        const Rect area = Rect::of(state["page_area"]);
        for (const auto& label : find_nodes(*tree, "label", text)) {
            const auto& e = label["extents"];
            const Rect r{e[0], e[1], e[2], e[3]};
            if (r.x >= area.x && r.x < area.x + area.width) return r;
        }
        return std::nullopt;
    }
};

struct Page {
    int index;
    const char* title;  // the title's item
};

void PageTitles::check(const std::string& lang) {
    const Page pages[] = {{1, "scan_title"},         {2, "quarantine_page_title"}, {3, "security_title_line"},
                          {4, "settings_title"},     {5, "events_title"},          {6, "page_title"},
                          {7, "help_page_title"}};
    {
        AtspiBus bus(dir_ / ("bus-" + lang));
        ASSERT_TRUE(bus.ready()) << bus.error();
        std::vector<std::string> env = bus.env();
        env.push_back("VORLANDMERE_ANV_LANG=" + lang);
        start({"--sin-daemon"}, env);
        auto j = visible_state();
        const std::string id = window_of(j);
        ASSERT_FALSE(id.empty());
        for (const auto& [width, height] : {std::pair{918, 520}, std::pair{980, 680}}) {
            SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
            resize_window(id, width, height);
            state_when([&](const nlohmann::json& s) {
                return s["page_area"].is_object() && s["page_area"]["height"] == height &&
                       s["page_area"]["width"] == width - 210;
            });
            std::optional<Rect> first;
            std::string first_name;
            for (const Page& p : pages) {
                SCOPED_TRACE(p.title);
                keys(id, {"Control_L", std::to_string(p.index + 1)});
                j = settled_item(p.title, [&](const nlohmann::json& s) {
                    return s["page"] == p.index && !Program::item(s, p.title).is_null() &&
                           s["page_area"]["height"] == height;
                });
                // A low settings page gives its list the title's room.
                if (!item(j, p.title).value("visible", true)) continue;
                const Rect r = Rect::of(item(j, p.title));
                const std::string text = item(j, p.title).value("text", "");
                // The text's own extents, as a screen reader finds them:
                // Spanish at the smallest size, Arabic at the default one
                // (reading the tree is the slow part).
                if ((lang == "es") == (width == 918)) {
                    const std::optional<Rect> read = page_label(bus, j, text);
                    ASSERT_TRUE(read) << text;
                    EXPECT_EQ(read->x, r.x);
                    EXPECT_EQ(read->y, r.y);
                }
                if (!first) {
                    first = r;
                    first_name = p.title;
                    continue;
                }
                // Every title's text stands at its item's top; the rows
                // with a button beside the title keep it at the left in
                // every language, as the full-width titles start there.
                EXPECT_EQ(r.y, first->y) << "vs " << first_name;
                EXPECT_EQ(r.x, first->x) << "vs " << first_name;
            }
        }
        process_->signal(SIGTERM);
        process_->wait(10);
        process_.reset();
    }
}

// A language read from the left and one read from the right, each a test
// of its own.
TEST_F(PageTitles, EveryTitleStandsAtOnePlaceInSpanish) { check("es"); }
TEST_F(PageTitles, EveryTitleStandsAtOnePlaceInArabic) { check("ar"); }

}  // namespace
}  // namespace vorlandmere::gui::testing
