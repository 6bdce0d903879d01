// The quarantine page in the real window against the scripted fake
// service: entering the page asks for the list, a restore asks for the
// item's way back to where it came from, and the next list replaces the row.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/records/quarantine_item.hpp"
#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

using client::testing::ok_reply;
using client::testing::ScriptedReply;

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kPath = "/home/ana/informe.pdf";

std::string list_reply(const std::vector<records::Item>& items) {
    std::string out = "[";
    for (const records::Item& i : items) out += (out.size() > 1 ? "," : "") + records::item_to_json(i).value().dump();
    return ok_reply(out + "]");
}

records::Item quarantined() {
    records::Item i;
    i.id = kId;
    i.original_path = kPath;
    i.sha256 = std::string(64, 'a');
    i.size = 68;
    i.quarantined_at = DateTime{1767323045, 0, 0};
    records::Detection d;
    d.name = "Eicar-Test";
    i.detections.push_back(d);
    return i;
}

class QuarantinePage : public AgainstTheFake {
protected:
    // The text of a named item of the dump, or "" when there is none.
    static std::string text_of(const nlohmann::json& state, const std::string& name) {
        const nlohmann::json it = item(state, name);
        return it.is_object() ? it.value("text", "") : "";
    }

    // Clicks the shown row's restore button until the fake sees one restore
    // request. On a loaded machine an X click now and then never reaches
    // the window; a lost click sends nothing, so clicking again cannot make
    // a second request, and the callers check that exactly one came.
    bool click_restore(const std::string& id, nlohmann::json state) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            click_item(id, state, "quarantine_row_restore");
            if (wait_for_requests("quarantine_restore", 1, 3s)) return true;
            state = settled_item("quarantine_row_restore", [](const nlohmann::json& s) {
                return Program::item(s, "quarantine_row_restore").is_object();
            });
        }
        return false;
    }
};

TEST_F(QuarantinePage, EnteringListsRestoreSendsTheIdAndTheNextListReplacesTheRow) {
    // Start-up's list and the page's list hold the item; the list after
    // the restore is the fake's default, an empty quarantine.
    serve({ScriptedReply::reply(list_reply({quarantined()})).for_cmd("quarantine_list"),
           ScriptedReply::reply(list_reply({quarantined()})).for_cmd("quarantine_list"),
           ScriptedReply::reply(ok_reply("\"" + kPath + "\"")).for_cmd("quarantine_restore")});
    start_window({}, {"VORLANDMERE_ANV_LANG=en"});
    ASSERT_TRUE(wait_for_requests("quarantine_list", 1)) << process_->err();
    auto j = state_when([](const nlohmann::json& s) {
        return s.value("window_visible", false) && s["busy_count"] == 0;
    });
    const std::string id = window_of(j);
    ASSERT_FALSE(id.empty());

    keys(id, {"Control_L", "3"});
    ASSERT_TRUE(wait_for_requests("quarantine_list", 2)) << nlohmann::json(fake_cmds()).dump();
    j = settled_item("quarantine_row_restore", [](const nlohmann::json& s) {
        return s["page"] == 2 && s["busy_count"] == 0 && Program::item(s, "quarantine_row_restore").is_object();
    });
    EXPECT_EQ(text_of(j, "quarantine_row_threat"), "\u26a0  Eicar-Test");
    EXPECT_EQ(text_of(j, "quarantine_row_path"), kPath);
    EXPECT_TRUE(item(j, "quarantine_notice_text").is_null());

    // As drawn: a white card, the threat in red, the path in grey.
    const Screenshot shot = screenshot(id);
    ASSERT_FALSE(shot.empty());
    const Rect card = Rect::of(item(j, "quarantine_row_card"));
    EXPECT_EQ(card.height, 72);
    EXPECT_GT(shot.count_near(card, Rgb::hex("#ffffff"), 2), card.width * card.height / 2);
    EXPECT_GT(shot.count_near(Rect::of(item(j, "quarantine_row_threat")), Rgb::hex("#c8372d"), 30), 10);
    EXPECT_GT(shot.count_near(Rect::of(item(j, "quarantine_row_path")), Rgb::hex("#78808c"), 30), 10);

    ASSERT_TRUE(click_restore(id, j)) << nlohmann::json(fake_cmds()).dump();
    const auto restores = fake_requests("quarantine_restore");
    ASSERT_EQ(restores.size(), 1u);
    EXPECT_EQ(restores[0]["id"], kId);
    ASSERT_TRUE(restores[0].contains("dest"));
    EXPECT_TRUE(restores[0]["dest"].is_null()) << restores[0].dump();
    EXPECT_EQ(restores[0]["overwrite"], false) << restores[0].dump();
    bool raw_seen = false;
    for (const auto& r : fake_->requests())
        raw_seen = raw_seen || r.bytes.find("\"dest\":null,\"overwrite\":false") != std::string::npos;
    EXPECT_TRUE(raw_seen);

    // The success message, then the empty list: the row goes and the
    // notice comes.
    const std::string restored = i18n::tr_args(i18n::Lang::En, "cli.quarantine.restored", {{"path", kPath}});
    ASSERT_TRUE(wait_for_requests("quarantine_list", 3)) << nlohmann::json(fake_cmds()).dump();
    j = state_when([&](const nlohmann::json& s) {
        return s["message_text"] == restored && Program::item(s, "quarantine_row_restore").is_null() &&
               Program::item(s, "quarantine_notice_text").is_object();
    });
    EXPECT_EQ(j["message_is_error"], false);
    EXPECT_EQ(j["root"]["quarantine_rows"], 0);
    EXPECT_EQ(fake_requests("quarantine_restore").size(), 1u);
}


TEST_F(QuarantinePage, RefusedRestoreShowsTheErrorAndKeepsTheRow) {
    serve({ScriptedReply::reply(list_reply({quarantined()})).for_cmd("quarantine_list").repeated(),
           ScriptedReply::reply(client::testing::error_reply("el destino ya existe")).for_cmd("quarantine_restore")});
    start_window({"--pagina", "cuarentena"}, {"VORLANDMERE_ANV_LANG=en"});
    auto j = settled_item("quarantine_row_restore", [](const nlohmann::json& s) {
        return s.value("window_visible", false) && s["page"] == 2 && s["busy_count"] == 0 &&
               Program::item(s, "quarantine_row_restore").is_object();
    });
    const std::string id = window_of(j);
    ASSERT_FALSE(id.empty());
    const std::size_t lists = fake_requests("quarantine_list").size();

    ASSERT_TRUE(click_restore(id, j)) << nlohmann::json(fake_cmds()).dump();
    j = state_when([](const nlohmann::json& s) { return s["message_text"] == "el destino ya existe"; });
    EXPECT_EQ(j["message_is_error"], true);
    EXPECT_EQ(text_of(j, "quarantine_row_path"), kPath);
    EXPECT_TRUE(item(j, "quarantine_notice_text").is_null());
    // A failure asks for no new list.
    EXPECT_EQ(fake_requests("quarantine_list").size(), lists);
    EXPECT_EQ(fake_requests("quarantine_restore").size(), 1u);
}

}  // namespace
}  // namespace vorlandmere::gui::testing
