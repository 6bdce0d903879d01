// The home banner after the service was lost: its longest detail line
// ("Last known state: the connection ... was lost") beside the state's
// title, and the scan button still whole inside its card and the window,
// as a screen reader's extents place it, at the smallest size the window
// allows and at its default size.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "atspi.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

using client::testing::ok_reply;
using client::testing::ScriptedReply;

// Real-time protection off: the state's title is one of the longest.
const std::string kStatusOff =
    R"({"version":"3.8.5","uptime_secs":1,"realtime_enabled":false,"watched_filesystems":0,)"
    R"("hash_signatures":1,"rules":1,"bundles":[],"warnings":[],"quarantine_items":0,)"
    R"("quarantine_bytes":0,"rootkit_last_run_secs":null,"rootkit_findings":0,"sensors_active":false,)"
    R"("sensor_alerts":0,"firewall_active":false})";

using BannerAfterLoss = AgainstTheFake;

TEST_F(BannerAfterLoss, ScanButtonStaysInsideItsCardAndTheWindow) {
    struct Size {
        int width, height;
    };
    const Size sizes[] = {{918, 520}, {980, 680}};
    for (const std::string lang : {"es", "ar", "en"}) {
        SCOPED_TRACE(lang);
        const i18n::Lang l = *i18n::parse_language_code(lang);
        AtspiBus bus(dir_ / ("bus-" + lang));
        ASSERT_TRUE(bus.ready()) << bus.error();
        serve({ScriptedReply::reply(ok_reply(kStatusOff)).for_cmd("status").repeated()});
        std::vector<std::string> env = bus.env();
        env.push_back("VORLANDMERE_ANV_LANG=" + lang);
        start_window({}, env);
        auto j = state_when([](const nlohmann::json& s) {
            return s.value("window_visible", false) && s["busy_count"] == 0 && s["root"].value("home_state_title", "") != "" &&
                   !Program::item(s, "update_button").is_null();
        });
        const std::string id = window_of(j);
        ASSERT_FALSE(id.empty());
        // The service goes away; the update finds it gone.
        fake_.reset();
        ::unlink("/run/vorlandmere-anv/vorlandmere-dova.sock");
        click_item(id, j, "update_button");
        const std::string stale = i18n::tr(l, "gui.state.stale");
        j = state_when([&](const nlohmann::json& s) { return s["root"].value("home_state_detail", "") == stale; });
        ASSERT_EQ(j["root"]["home_state_detail"], stale) << process_->err();
        const std::string scan = without_pictographs(item(j, "scan_button").value("text", ""));

        for (const Size& size : sizes) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
            resize_window(id, size.width, size.height);
            state_when([&](const nlohmann::json& s) {
                return s["page_area"].is_object() && s["page_area"]["height"] == size.height;
            });
            j = settled_item("scan_button", [&](const nlohmann::json& s) {
                return s["page_area"]["height"] == size.height && s["page_area"]["width"] == size.width - 210;
            });
            const Rect card = Rect::of(item(j, "scan_card"));
            const auto tree = bus.tree(process_->pid(), NodeQuery{"push button", scan});
            ASSERT_TRUE(tree.is_ok()) << tree.error() << "\n" << process_->err();
            const auto buttons = find_nodes(*tree, "push button", scan);
            ASSERT_EQ(buttons.size(), 1u) << tree->dump(1);
            const auto& e = buttons[0]["extents"];
            const int x = e[0], y = e[1], w = e[2], h = e[3];
            EXPECT_GT(w, 0);
            EXPECT_GT(h, 0);
            EXPECT_GE(x, card.x);
            EXPECT_GE(y, card.y);
            EXPECT_LE(x + w, card.x + card.width) << "card ends at " << card.x + card.width;
            EXPECT_LE(y + h, card.y + card.height) << "card ends at " << card.y + card.height;
            EXPECT_LE(x + w, size.width);
            EXPECT_LE(y + h, size.height);
            // The title and detail lines stay inside the card as well.
            for (const char* line : {"state_title_line", "state_detail_line"}) {
                const Rect r = Rect::of(item(j, line));
                EXPECT_GE(r.x, card.x) << line;
                EXPECT_LE(r.x + r.width, card.x + card.width) << line;
                EXPECT_LE(r.y + r.height, card.y + card.height) << line;
            }
            if (HasFailure()) screenshot(id).write_ppm(dir_ / ("banner-" + lang + "-" + std::to_string(size.width) + ".ppm"));
        }
        end_window();
    }
}

}  // namespace
}  // namespace vorlandmere::gui::testing
