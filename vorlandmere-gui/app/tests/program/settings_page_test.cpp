// The settings page in the real window: Discard reads the configuration
// file again (and a file that cannot be read keeps the edits), and under
// Arabic the page keeps its left-to-right order with the captions aligned
// right.
#include <filesystem>
#include <string>
#include <vector>

#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

class SettingsDiscard : public AgainstTheFake {
protected:
    void SetUp() override {
        AgainstTheFake::SetUp();
        if (IsSkipped()) return;
        // The test configuration as a save in English writes it (two header
        // lines, an empty line, the record), with a mail action other than
        // the one the edit chooses.
        auto loaded = config::load_config(config_);
        ASSERT_TRUE(loaded.is_ok());
        config::Config c = std::move(loaded).value();
        c.mail.action = config::MailAction::Tag;
        file_ = dir_ / "anv.toml";
        bytes_ = i18n::tr(i18n::Lang::En, "client.config_header1") + "\n" +
                 i18n::tr(i18n::Lang::En, "client.config_header2") + "\n\n" + config::config_to_toml_text(c);
        vorlandmere::testing::write_file(file_, bytes_);
    }

    // The window on the settings page, `mail.action` edited to "reject" as
    // its row's editor would and the list searched down to that key.
    nlohmann::json edited_window() {
        start_window({"--pagina", "configuracion"},
                     {"VORLANDMERE_ANV_CONFIG=" + file_, "VORLANDMERE_ANV_LANG=en", "ANV_TEST_EDIT=mail.action=reject"});
        auto j = state_when([](const nlohmann::json& s) {
            return s.value("window_visible", false) && !Program::item(s, "settings_search_field").is_null() &&
                   s["busy_count"] == 0;
        });
        id_ = window_of(j);
        EXPECT_FALSE(id_.empty());
        EXPECT_EQ(j["message_text"], "Action on an infected message = Reject the message (not saved)");
        EXPECT_FALSE(j["message_is_error"].get<bool>());
        click_item(id_, j, "settings_search_field");
        type_text(id_, "mail.action");
        return state_when([](const nlohmann::json& s) { return text_of(s, "settings_row_value_mail.action") == "reject"; },
                          10s);
    }

    // The text a named item of the dump shows, or "" when it is absent.
    static std::string text_of(const nlohmann::json& state, const std::string& name) {
        const nlohmann::json found = item(state, name);
        return found.is_object() ? found.value("text", "") : "";
    }

    std::string file_;
    std::string bytes_;
    std::string id_;
};

TEST_F(SettingsDiscard, DiscardShowsTheFileAgainAndASaveWritesItUnchanged) {
    auto j = edited_window();
    const auto requests = j["requests"];
    click_item(id_, j, "settings_discard_button");
    j = state_when([](const nlohmann::json& s) { return text_of(s, "settings_row_value_mail.action") == "tag"; }, 10s);
    EXPECT_EQ(text_of(j, "settings_row_value_mail.action"), "tag");
    EXPECT_EQ(j["message_text"], "");
    EXPECT_EQ(j["requests"], requests) << "Discard sends nothing";

    click_item(id_, j, "settings_save_button");
    j = state_when([&](const nlohmann::json& s) {
        return s["requests"].size() > requests.size() && s["busy_count"] == 0 && s["message_text"] != "";
    });
    EXPECT_EQ(j["requests"][requests.size()], "GuardarAjustes");
    // The window's file is not the service's: saved, not applied.
    EXPECT_FALSE(j["message_is_error"].get<bool>()) << j["message_text"];
    EXPECT_EQ(vorlandmere::testing::read_file(file_), bytes_);
}

// The window runs as root, so a mode of 0 would not stop its read: the
// file is replaced by a folder.
TEST_F(SettingsDiscard, AFileThatCannotBeReadKeepsTheEdit) {
    auto j = edited_window();
    const auto requests = j["requests"];
    std::filesystem::remove(file_);
    std::filesystem::create_directory(file_);
    click_item(id_, j, "settings_discard_button");
    j = state_when([](const nlohmann::json& s) { return s["message_is_error"] == true; }, 10s);
    EXPECT_NE(j["message_text"], "");
    EXPECT_EQ(text_of(j, "settings_row_value_mail.action"), "reject");
    EXPECT_EQ(j["requests"], requests);
}

using SettingsPageArabic = Program;

// The profile buttons keep their left-to-right order from the left edge,
// and the card's caption has its ink at the right end.
TEST_F(SettingsPageArabic, ButtonsKeepTheirOrderAndTheCaptionAlignsRight) {
    start({"--sin-daemon", "--pagina", "configuracion"}, {"VORLANDMERE_ANV_LANG=ar"});
    const auto j = state_when([](const nlohmann::json& s) {
        return s.value("window_visible", false) && s["right_to_left"] == true &&
               !Program::item(s, "settings_profile_caption").is_null();
    });
    const std::string id = window_of(j);
    ASSERT_FALSE(id.empty());
    const Screenshot shot = screenshot(id);
    ASSERT_FALSE(shot.empty());

    const Rect card = Rect::of(item(j, "settings_profile_card"));
    int previous_end = card.x;
    for (const char* name : {"settings_profile_button_maxima", "settings_profile_button_equilibrado",
                             "settings_profile_button_servidor", "settings_profile_button_servidor_correo"}) {
        const Rect b = Rect::of(item(j, name));
        EXPECT_GT(b.x, previous_end) << name;
        EXPECT_FALSE(shot.at(b.x + 3, b.y + 3).near(Rgb::hex("#ffffff"), 3)) << name;
        previous_end = b.x + b.width;
    }
    EXPECT_LT(Rect::of(item(j, "settings_profile_button_maxima")).x, card.x + card.width / 4);

    // The caption's ink: dark pixels in the right half, none in the left.
    const Rect caption = Rect::of(item(j, "settings_profile_caption"));
    const Rect left{caption.x, caption.y, caption.width / 2, caption.height};
    const Rect right{caption.x + caption.width / 2, caption.y, caption.width - caption.width / 2, caption.height};
    const Rgb ink = Rgb::hex("#2b3240");
    EXPECT_EQ(shot.count_near(left, ink, 60), 0);
    EXPECT_GT(shot.count_near(right, ink, 60), 20);
    if (HasFailure()) shot.write_ppm(dir_ / "settings_ar.ppm");
}

}  // namespace
}  // namespace vorlandmere::gui::testing
