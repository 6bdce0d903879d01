// The firewall page in the real window, against the scripted fake service.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vorlandmere/i18n/catalog.hpp"
#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

class FirewallPageProgram : public AgainstTheFake {
protected:
    // The banner's sentence in a dump, or empty.
    static std::string pending_line(const nlohmann::json& s) {
        const auto line = item(s, "pending_line");
        return line.is_null() ? std::string() : line.value("text", std::string());
    }
};

// A firewall state reply: enabled in the configuration, table not loaded.
std::string enabled_not_loaded() {
    return R"({"habilitado":true,"activo":false,"modo":"nft","otros":[],"sin_confirmar":false,"revertido":false,)"
           R"("reglas":0,"excepciones":0,"castigados":[],"c2":0,"c2_lista":[],"sesiones_ssh":[],)"
           R"("nft_disponible":true})";
}

// A firewall state reply with a change waiting `secs` seconds for
// confirmation.
std::string pending(int secs) {
    return R"({"habilitado":true,"activo":true,"modo":"nft","otros":[],"sin_confirmar":true,"revertido":false,)"
           R"("pendiente_segundos":)" +
           std::to_string(secs) +
           R"(,"reglas":0,"excepciones":0,"castigados":[],"c2":0,"c2_lista":[],"sesiones_ssh":[],)"
           R"("nft_disponible":true})";
}

// Whether the sentence states `secs` seconds.
bool states(const std::string& line, int secs) {
    return line.find(" " + std::to_string(secs) + " s") != std::string::npos;
}

// Opened on the firewall page from the command line, the window asks for
// the firewall state and colours the state line amber.
TEST_F(FirewallPageProgram, OpensFromTheCommandLineWithAnAmberStateLine) {
    serve({client::testing::ScriptedReply::reply(client::testing::ok_reply(enabled_not_loaded()))
               .for_cmd("firewall_status")
               .repeated()});
    start_window({"--pagina", "firewall"});
    ASSERT_TRUE(wait_for_requests("firewall_status", 1)) << process_->err();

    const auto s = state_when([](const nlohmann::json& j) {
        const auto line = item(j, "state_line");
        return j.value("window_visible", false) && j["page"] == 6 && j["busy_count"] == 0 && !line.is_null() &&
               line.value("visible", false) && !line.value("text", std::string()).empty();
    });
    ASSERT_EQ(s["page"], 6);
    EXPECT_EQ(s["root"]["fw_enabled"], true);
    EXPECT_EQ(s["root"]["fw_active"], false);
    ASSERT_FALSE(item(s, "firewall_status_card").is_null());
    ASSERT_FALSE(item(s, "refresh_button").is_null());

    const Rect line = Rect::of(item(s, "state_line"));
    ASSERT_GT(line.width, 0);
    ASSERT_GT(line.height, 0);
    const Screenshot shot = screenshot(window_of(s));
    ASSERT_FALSE(shot.empty());
    // The glyphs' solid pixels are amber; none is green or grey.
    const int amber = shot.count_near(line, Rgb::hex("#d69e20"), 24);
    const int green = shot.count_near(line, Rgb::hex("#22a054"), 24);
    const int grey = shot.count_near(line, Rgb::hex("#78808c"), 24);
    EXPECT_GT(amber, 20);
    EXPECT_EQ(green, 0);
    EXPECT_EQ(grey, 0);
}

// A loaded firewall with one C2 block whose line starts with white space,
// as the service writes them.
std::string with_one_c2_block() {
    return R"({"habilitado":true,"activo":true,"modo":"principal","otros":[],"sin_confirmar":false,"revertido":false,)"
           R"("reglas":0,"excepciones":0,"castigados":[],"c2":1,"c2_lista":["  203.0.113.9 expira 2026-01-01"],)"
           R"("sesiones_ssh":[],"nft_disponible":true})";
}

// The firewall page with its C2 card in one language, the fake answering
// every state request with one C2 block.
class FirewallC2Card : public AgainstTheFake {
protected:
    // The named items of a dump that lie within `outer`.
    static std::vector<Rect> inside(const nlohmann::json& s, const std::string& name, const Rect& outer) {
        std::vector<Rect> found;
        if (!s.contains("items") || !s["items"].contains(name)) return found;
        for (const auto& place : s["items"][name]) {
            const Rect r = Rect::of(place);
            if (r.x >= outer.x && r.y >= outer.y && r.x + r.width <= outer.x + outer.width &&
                r.y + r.height <= outer.y + outer.height)
                found.push_back(r);
        }
        return found;
    }

    // The dump once the C2 row is shown and has kept its place for 200 ms.
    nlohmann::json settled_row() {
        nlohmann::json place;
        auto since = std::chrono::steady_clock::now();
        return state_when([&](const nlohmann::json& s) {
            const auto row = item(s, "firewall_blocked_row");
            if (!s.value("window_visible", false) || s["page"] != 6 || s["busy_count"] != 0 || !row.is_object())
                return false;
            const nlohmann::json now = {row["x"], row["y"], row["width"], row["height"]};
            if (now != place) {
                place = now;
                since = std::chrono::steady_clock::now();
                return false;
            }
            return std::chrono::steady_clock::now() - since >= 200ms;
        });
    }

    // Opens the page and waits for the row; scrolls the content until the
    // row is inside the scroll view, since the card is the page's last.
    nlohmann::json open(const std::string& lang) {
        serve({client::testing::ScriptedReply::reply(client::testing::ok_reply(with_one_c2_block()))
                   .for_cmd("firewall_status")
                   .repeated(),
               client::testing::ScriptedReply::reply(client::testing::ok_reply("true")).for_cmd("firewall_c2_remove")});
        start_window({"--pagina", "firewall"}, {"VORLANDMERE_ANV_LANG=" + lang});
        EXPECT_TRUE(wait_for_requests("firewall_status", 1)) << process_->err();
        nlohmann::json s = settled_row();
        for (int turn = 0; turn < 10; ++turn) {
            const Rect view = Rect::of(item(s, "firewall_scroll"));
            const Rect row = Rect::of(item(s, "firewall_blocked_row"));
            if (row.y + row.height <= view.y + view.height - 14) break;
            wheel(window_of(s), view.x + view.width / 2, view.y + view.height / 2, 3);
            s = settled_row();
        }
        return s;
    }

    struct RowParts {
        Rect row, text, button;
    };
    RowParts parts_of(const nlohmann::json& s) {
        RowParts p;
        p.row = Rect::of(item(s, "firewall_blocked_row"));
        const auto texts = inside(s, "mono_text_line", p.row);
        const auto buttons = inside(s, "mono_action_button", p.row);
        EXPECT_EQ(texts.size(), 1u);
        EXPECT_EQ(buttons.size(), 1u);
        if (!texts.empty()) p.text = texts[0];
        if (!buttons.empty()) p.button = buttons[0];
        return p;
    }
};

// As root in English: the row shows the whole line with the button after
// it; Unblock sends the line's address, and the reply's message shows.
TEST_F(FirewallC2Card, UnblockSendsTheAddressAndShowsTheReplyMessage) {
    nlohmann::json s = open("en");
    ASSERT_EQ(s["root"]["running_as_root"], true) << "the program tests run as root";
    ASSERT_EQ(s["root"]["fw_c2_rows"], 1);
    const auto row = item(s, "firewall_blocked_row");
    EXPECT_EQ(row.value("text", std::string()), "  203.0.113.9 expira 2026-01-01");
    EXPECT_EQ(row["height"], 36);
    const RowParts p = parts_of(s);
    ASSERT_GT(p.button.width, 0);
    EXPECT_GT(p.button.x, p.text.x + p.text.width);
    EXPECT_TRUE(item(s, "firewall_empty_note").is_null() || !item(s, "firewall_empty_note").value("visible", true));

    const std::string id = window_of(s);
    ASSERT_FALSE(id.empty());
    // A click lost on a loaded X server sends nothing; the next one does.
    bool sent = false;
    for (int attempt = 0; attempt < 3 && !sent; ++attempt) {
        click(id, p.button.x + p.button.width / 2, p.button.y + p.button.height / 2);
        sent = wait_for_requests("firewall_c2_remove", 1, 3s);
    }
    ASSERT_TRUE(sent) << nlohmann::json(fake_cmds()).dump();
    const auto removes = fake_requests("firewall_c2_remove");
    ASSERT_EQ(removes.size(), 1u);
    EXPECT_EQ(removes[0]["ip"], "203.0.113.9") << removes[0].dump();

    const std::string removed = i18n::tr_args(i18n::Lang::En, "fw.c2.removed", {{"ip", "203.0.113.9"}});
    s = state_when([&](const nlohmann::json& j) { return j["message_text"] == removed; });
    EXPECT_EQ(s["message_text"], removed);
    EXPECT_EQ(s["message_is_error"], false);
    EXPECT_EQ(item(s, "notice_line").value("text", std::string()), removed);
}

// In Arabic the row is mirrored: the button stands left of the text.
TEST_F(FirewallC2Card, ArabicPutsTheButtonBeforeTheText) {
    const nlohmann::json s = open("ar");
    ASSERT_EQ(s["right_to_left"], true);
    const RowParts p = parts_of(s);
    ASSERT_GT(p.text.width, 0);
    EXPECT_LT(p.button.x + p.button.width, p.text.x);
    EXPECT_EQ(p.button.x, p.row.x + 4);
}

// While the firewall page shows a pending change, the window asks for the
// firewall state about once a second and the banner shows each reply's
// seconds; the window counts nothing itself. On another page it stops
// asking.
TEST_F(FirewallPageProgram, PendingChangeIsPolledOnlyWhileThePageShows) {
    std::vector<client::testing::ScriptedReply> script;
    for (int secs = 30; secs > 5; --secs)
        script.push_back(client::testing::ScriptedReply::reply(client::testing::ok_reply(pending(secs)))
                             .for_cmd("firewall_status"));
    script.push_back(client::testing::ScriptedReply::reply(client::testing::ok_reply(pending(5)))
                         .for_cmd("firewall_status")
                         .repeated());
    serve(std::move(script));
    start_window({"--pagina", "firewall"});
    auto s = state_when([](const nlohmann::json& j) {
        return j.value("window_visible", false) && j["page"] == 6 && states(pending_line(j), 30);
    });
    ASSERT_TRUE(states(pending_line(s), 30)) << process_->err();
    const std::string id = window_of(s);

    // Each poll's arrival, seen by sampling the fake's record, and the
    // banner stating the seconds of that poll's reply.
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> arrivals;
    std::size_t seen = fake_requests("firewall_status").size();
    const auto limit = Clock::now() + 20s;
    while (arrivals.size() < 6 && Clock::now() < limit) {
        const std::size_t n = fake_requests("firewall_status").size();
        if (n > seen) {
            arrivals.push_back(Clock::now());
            seen = n;
            // The n-th request is answered with 31 - n seconds.
            const int secs = 31 - static_cast<int>(n);
            s = state_when([&](const nlohmann::json& j) { return states(pending_line(j), secs); }, 5s);
            EXPECT_TRUE(states(pending_line(s), secs)) << pending_line(s);
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(arrivals.size(), 6u) << process_->err();
    const double mean =
        std::chrono::duration<double>(arrivals.back() - arrivals.front()).count() / (arrivals.size() - 1);
    // 7 ticks of 150 ms; a loaded machine only makes the ticks late.
    EXPECT_GT(mean, 0.9);
    EXPECT_LT(mean, 1.8);

    // Away from the page, right after a reply was shown (so no reply is on
    // its way to bring the page back), nothing more is asked.
    keys(id, {"Control_L", "1"});
    s = state_when([](const nlohmann::json& j) { return j["page"] == 0; }, 5s);
    ASSERT_EQ(s["page"], 0);
    std::this_thread::sleep_for(300ms);
    const std::size_t away = fake_requests("firewall_status").size();
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(fake_requests("firewall_status").size(), away);
    ASSERT_TRUE(state().has_value());
    EXPECT_EQ((*state())["page"], 0);
    EXPECT_GE((*state())["root"]["fw_countdown"], 0);
}

}  // namespace
}  // namespace vorlandmere::gui::testing
