// The window with no service on the machine (the test's own mount
// namespace, an empty /run): from its first frame every page says the
// service is not running, home shows none of the in-process engine's state
// as the machine's, and the firewall page shows the file's lists marked as
// not verified, to root without the notice that editing needs root.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "vorlandmere/config/load.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

class WithoutTheService : public InSandbox {
protected:
    void SetUp() override {
        InSandbox::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        config_ = service::testing::write_test_config(
            sandbox_->root(), {{"firewall",
                                {"enabled = true",
                                 R"(reglas = ["permitir entrada tcp puerto 22", "permitir salida tcp puerto 80,443"])",
                                 R"(excepciones = ["192.0.2.7"])", "bloqueadas = []"}}});
    }
    void TearDown() override {
        if (process_) process_->signal(SIGKILL);
    }

    static std::int64_t ticks(const nlohmann::json& s) { return s.value("ticks", std::int64_t{0}); }

    // Every text of the dump's items.
    static std::vector<std::string> texts(const nlohmann::json& s) {
        std::vector<std::string> out;
        for (const auto& [name, places] : s["items"].items())
            for (const auto& place : places)
                if (place.contains("text") && place["text"].is_string()) out.push_back(place["text"]);
        return out;
    }
};

struct Size {
    int width = 0, height = 0;  // 0: the window's own default size
};

TEST_F(WithoutTheService, EveryPageSaysSoFromTheFirstFrameAndHomeShowsNoState) {
    for (const char* lang_name : {"es", "ar"}) {
        for (const Size size : {Size{}, Size{918, 520}}) {
            SCOPED_TRACE(std::string(lang_name) + " " + std::to_string(size.width) + "x" + std::to_string(size.height));
            const i18n::Lang lang = *i18n::parse_language_code(lang_name);
            const std::string said = i18n::tr(lang, "gui.no_service");
            std::remove(dump_path().c_str());
            start({}, {std::string("VORLANDMERE_ANV_LANG=") + lang_name});

            // The first dump of the shown window already says it.
            auto j = state_when([](const nlohmann::json& s) { return s.value("window_visible", false); });
            EXPECT_EQ(j["message_text"], said);
            EXPECT_EQ(j["root"]["status_unknown"], true);
            EXPECT_EQ(j["root"]["home_state_title"], i18n::tr(lang, "gui.state.unknown"));
            const std::string id = window_of(j);
            ASSERT_FALSE(id.empty());
            int height = 680;
            if (size.width) {
                resize_window(id, size.width, size.height);
                j = state_when([&](const nlohmann::json& s) { return s["page_area"]["height"] == size.height; });
                height = size.height;
            }

            // A whole status cycle later (40 ticks; once per language) home
            // still shows no state: the in-process engine's is not the
            // machine's.
            const std::int64_t from = ticks(j);
            j = state_when([&](const nlohmann::json& s) {
                return (size.width || ticks(s) > from + 41) && s["busy_count"] == 0 &&
                       !item(s, "value_line", 3).is_null();
            }, 60s);
            EXPECT_EQ(j["root"]["home_state_title"], i18n::tr(lang, "gui.state.unknown"));
            EXPECT_EQ(j["root"]["home_state_detail"], said);
            for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(item(j, "value_line", i)["text"], "\u2014") << i;
            EXPECT_EQ(j["root"]["status_stale"], false) << "nothing was lost: it was never there";

            // Every page, by its shortcut, says it in the notice line, inside
            // the window.
            for (int page = 0; page < 8; ++page) {
                SCOPED_TRACE(page);
                keys(id, {"Control_L", std::to_string(page + 1)});
                j = state_when([&](const nlohmann::json& s) {
                    const auto line = item(s, "notice_line");
                    return s["page"] == page && s["busy_count"] == 0 && !line.is_null() && line.value("visible", false);
                }, 30s);
                ASSERT_EQ(j["page"], page);
                const auto line = item(j, "notice_line");
                EXPECT_EQ(line.value("text", ""), said);
                const Rect r = Rect::of(line);
                EXPECT_GT(r.height, 0);
                EXPECT_LE(r.y + r.height, height);
                for (const std::string& text : texts(j)) {
                    EXPECT_EQ(text.find(i18n::tr(lang, "client.no_daemon")), std::string::npos) << text;
                    EXPECT_EQ(text.find(i18n::tr(lang, "gui.no_backend")), std::string::npos) << text;
                }
                if (page != 6) continue;
                // The firewall page: the file's two rules and one exception,
                // said to be unverified; root is not told it is not root.
                j = state_when([](const nlohmann::json& s) {
                    return s["root"]["fw_rules"] == 2 && s["root"]["fw_exceptions"] == 1;
                });
                EXPECT_EQ(j["root"]["fw_rules"], 2);
                EXPECT_EQ(j["root"]["fw_exceptions"], 1);
                EXPECT_EQ(j["root"]["running_as_root"], true);
                EXPECT_NE(j["root"]["fw_state_line"].get<std::string>().find(i18n::tr(lang, "gui.fw.not_verified")),
                          std::string::npos)
                    << j["root"]["fw_state_line"];
                EXPECT_TRUE(item(j, "admin_notice_text").is_null() ||
                            !item(j, "admin_notice_text").value("visible", false));
            }
            process_->signal(SIGKILL);
            process_->wait(10);
            process_.reset();
        }
    }
}

// An entry added on the firewall page while the service is not there is
// saved to the file and shown in its list, with the line that it applies
// when the service starts.
TEST_F(WithoutTheService, AnEntryAddedIsSavedAndSaidToWaitForTheService) {
    start({"--pagina", "firewall"}, {"VORLANDMERE_ANV_LANG=es"});
    auto j = state_when([](const nlohmann::json& s) {
        return s.value("window_visible", false) && s["page"] == 6 && s["root"]["fw_rules"] == 2 && s["busy_count"] == 0;
    });
    ASSERT_EQ(j["root"]["fw_rules"], 2) << process_->err();
    const std::string id = window_of(j);
    ASSERT_FALSE(id.empty());
    j = settled_item("entry_field", [](const nlohmann::json&) { return true; });
    click_item(id, j, "entry_field");
    type_text(id, "permitir entrada tcp puerto 8080");
    state_when([](const nlohmann::json& s) { return s["root"]["fw_new_rule"] == "permitir entrada tcp puerto 8080"; });
    keys(id, {"Return"});

    const std::string saved = i18n::tr(i18n::Lang::Es, "gui.saved_service_down");
    j = state_when([&](const nlohmann::json& s) { return s["message_text"] == saved && s["busy_count"] == 0; });
    EXPECT_EQ(j["message_text"], saved);
    EXPECT_EQ(j["message_is_error"], false);
    EXPECT_EQ(j["root"]["fw_rules"], 3);
    auto file = config::load_config(config_);
    ASSERT_TRUE(file.is_ok());
    const auto& rules = file->firewall.reglas;
    EXPECT_NE(std::find(rules.begin(), rules.end(), "permitir entrada tcp puerto 8080"), rules.end());
}

}  // namespace
}  // namespace vorlandmere::gui::testing
