// The settings page in the real window: Discard reads the configuration
// file again (and a file that cannot be read keeps the edits), the rows'
// editors (the hidden enrolment token, a listed key holding an unlisted
// value), and under Arabic the page keeps its left-to-right order with the
// captions aligned right.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "atspi.hpp"
#include "vorlandmere/base/process.hpp"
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
        return state_when([](const nlohmann::json& s) { return action_shown(s) == shown("reject"); }, 10s);
    }

    // What the combo box of the `mail.action` row shows, or "" while the
    // list is not down to that row.
    static std::string action_shown(const nlohmann::json& state) {
        if (item(state, "settings_row_mail.action").is_null()) return "";
        const nlohmann::json found = item(state, "settings_choice_editor");
        return found.is_object() && item(state, "settings_choice_editor", 1).is_null()
                   ? found.value("displayText", "")
                   : "";
    }
    static std::string shown(const std::string& action) { return i18n::tr(i18n::Lang::En, "val.mail." + action); }

    std::string file_;
    std::string bytes_;
    std::string id_;
};

TEST_F(SettingsDiscard, DiscardShowsTheFileAgainAndASaveWritesItUnchanged) {
    auto j = edited_window();
    const auto requests = j["requests"];
    click_item(id_, j, "settings_discard_button");
    j = state_when([](const nlohmann::json& s) { return action_shown(s) == shown("tag"); }, 10s);
    EXPECT_EQ(action_shown(j), shown("tag"));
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
    EXPECT_EQ(action_shown(j), shown("reject"));
    EXPECT_EQ(j["requests"], requests);
}

// The rows' editors in the real window, on the advanced keys, with a
// configuration whose log level is a value outside the level list. The log
// level is a text with a list of values; the response mode's reader refuses
// any word outside its list, so no file that loads can hold one there.
class SettingsRowEditors : public AgainstTheFake {
protected:
    void SetUp() override {
        AgainstTheFake::SetUp();
        if (IsSkipped()) return;
        auto loaded = config::load_config(config_);
        ASSERT_TRUE(loaded.is_ok());
        config::Config c = std::move(loaded).value();
        c.logging.level = "verbose";
        file_ = dir_ / "anv.toml";
        vorlandmere::testing::write_file(file_, config::config_to_toml_text(c));
    }

    // The window on the settings page with the advanced keys listed and the
    // list searched down to `key`'s row.
    nlohmann::json row_of(const std::string& key) {
        start_window({"--pagina", "configuracion"}, {"VORLANDMERE_ANV_CONFIG=" + file_, "VORLANDMERE_ANV_LANG=en"});
        auto j = state_when([](const nlohmann::json& s) {
            return s.value("window_visible", false) && !item(s, "settings_advanced_check").is_null() &&
                   s["busy_count"] == 0;
        });
        id_ = window_of(j);
        EXPECT_FALSE(id_.empty());
        click_item(id_, j, "settings_advanced_check");
        j = state_when([](const nlohmann::json& s) { return prop(s, "settings_advanced_check", "checked") == true; },
                       10s);
        click_item(id_, j, "settings_search_field");
        type_text(id_, key);
        return state_when([&](const nlohmann::json& s) { return only_row(s, key); }, 10s);
    }

    // A field of the first item of that name; null when the item is absent
    // or lacks it.
    static nlohmann::json prop(const nlohmann::json& s, const std::string& name, const std::string& field) {
        const nlohmann::json found = item(s, name);
        return found.is_object() && found.contains(field) ? found[field] : nlohmann::json();
    }

    // Whether the list holds `key`'s row and no other.
    static bool only_row(const nlohmann::json& s, const std::string& key) {
        return !item(s, "settings_row_" + key).is_null() && item(s, "settings_row_label", 1).is_null();
    }

    std::string file_;
    std::string id_;
};

// The token typed into its hidden field reaches the working copy, and
// neither the list nor the message line ever shows it.
TEST_F(SettingsRowEditors, TheEnrolmentTokenIsSentButNeverShown) {
    const std::string key = "console.enroll_token";
    auto j = row_of(key);
    ASSERT_FALSE(item(j, "settings_text_editor").is_null());
    EXPECT_EQ(prop(j, "settings_text_editor", "text"), "") << "the field starts empty";
    click_item(id_, j, "settings_text_editor");
    // Enter on the empty field, then the token: by the time the typed text
    // is in the field the Enter has been handled, and it changed nothing.
    keys(id_, {"Return"});
    type_text(id_, "abc");
    j = state_when([](const nlohmann::json& s) { return prop(s, "settings_text_editor", "text") == "abc"; },
                   10s);
    EXPECT_EQ(j["message_text"], "") << "an empty Enter sends nothing";
    const nlohmann::json hidden = prop(j, "settings_text_editor", "displayText");
    ASSERT_TRUE(hidden.is_string());
    EXPECT_EQ(hidden.get<std::string>().find("abc"), std::string::npos) << hidden;

    keys(id_, {"Return"});
    j = state_when([](const nlohmann::json& s) { return s["message_text"] != ""; }, 10s);
    const std::string mask(config::kMaskedSecret);
    EXPECT_FALSE(j["message_is_error"].get<bool>()) << j["message_text"];
    EXPECT_EQ(j["message_text"], i18n::tr_args(i18n::Lang::En, "gui.settings.changed_unsaved",
                                               {{"key", i18n::tr(i18n::Lang::En, "opt." + key)}, {"value", mask}}));
    // The rebuilt row: an empty field again, and no text of the window that
    // holds the token.
    j = state_when([&](const nlohmann::json& s) {
        return only_row(s, key) && prop(s, "settings_text_editor", "text") == "";
    }, 10s);
    for (const auto& [name, places] : j["items"].items())
        for (const auto& place : places)
            for (const char* field : {"text", "displayText"})
                EXPECT_EQ(place.value(field, "").find("abc"), std::string::npos) << name << " " << field;
    EXPECT_EQ(vorlandmere::testing::read_file(file_).find("abc"), std::string::npos) << "nothing saved";
}

// A key with a list of values that holds a value outside it is edited as
// text; once it holds a listed value the rebuilt row offers the list.
TEST_F(SettingsRowEditors, AValueOutsideTheListIsTextUntilItIsAListedOne) {
    auto j = row_of("logging.level");
    EXPECT_TRUE(item(j, "settings_choice_editor").is_null());
    ASSERT_FALSE(item(j, "settings_text_editor").is_null());
    EXPECT_EQ(prop(j, "settings_text_editor", "text"), "verbose");

    click_item(id_, j, "settings_text_editor");
    keys(id_, {"Control_L", "a"});
    type_text(id_, "info");
    j = state_when([](const nlohmann::json& s) { return prop(s, "settings_text_editor", "text") == "info"; },
                   10s);
    keys(id_, {"Return"});
    j = state_when([](const nlohmann::json& s) { return !item(s, "settings_choice_editor").is_null(); }, 10s);
    EXPECT_TRUE(item(j, "settings_text_editor").is_null());
    EXPECT_EQ(prop(j, "settings_choice_editor", "displayText"), i18n::tr(i18n::Lang::En, "val.log.info"));
    EXPECT_FALSE(j["message_is_error"].get<bool>()) << j["message_text"];
}

// The settings page as a screen reader uses it: the editors carry their
// row's label as their name, and a check box's Toggle is an edit like a
// click, so Save changes the file by that one key and no other (read back
// by Python's own TOML reader).
class SettingsScreenReader : public AgainstTheFake {};

TEST_F(SettingsScreenReader, ToggleOnACheckBoxThenSaveChangesThatKeyInTheFile) {
    // The test configuration as a save writes it: every key of the record.
    auto loaded = config::load_config(config_);
    ASSERT_TRUE(loaded.is_ok());
    const std::string file = dir_ / "anv.toml";
    vorlandmere::testing::write_file(file, config::config_to_toml_text(*loaded));
    const std::string before = dir_ / "before.toml";
    vorlandmere::testing::write_file(before, vorlandmere::testing::read_file(file));
    AtspiBus bus(dir_ / "bus");
    ASSERT_TRUE(bus.ready()) << bus.error();
    std::vector<std::string> env = bus.env();
    env.push_back("VORLANDMERE_ANV_CONFIG=" + file);
    env.push_back("VORLANDMERE_ANV_LANG=en");
    start_window({"--pagina", "configuracion"}, env);
    auto j = state_when([](const nlohmann::json& s) {
        return s.value("window_visible", false) && !item(s, "settings_search_field").is_null() && s["busy_count"] == 0;
    });
    const std::string id = window_of(j);
    ASSERT_FALSE(id.empty());
    click_item(id, j, "settings_search_field");
    type_text(id, "realtime.enabled");
    j = state_when([](const nlohmann::json& s) {
        return !item(s, "settings_row_realtime.enabled").is_null() && item(s, "settings_row_label", 1).is_null();
    });
    ASSERT_EQ(item(j, "settings_bool_editor")["checked"], false);

    const std::string label = i18n::tr(i18n::Lang::En, "opt.realtime.enabled");
    const auto tree = bus.tree(process_->pid(), NodeQuery{"check box", label});
    ASSERT_TRUE(tree.is_ok()) << "no check box named after its row: " << tree.error();
    for (const auto& field : find_nodes(*tree, "text")) EXPECT_NE(field.value("name", ""), "") << field.dump();
    auto toggled = bus.act(process_->pid(), {"check box", label}, "Toggle");
    ASSERT_TRUE(toggled.is_ok()) << toggled.error();
    EXPECT_TRUE(*toggled);
    j = state_when([](const nlohmann::json& s) { return s["message_text"] != ""; }, 10s);
    EXPECT_FALSE(j["message_is_error"].get<bool>()) << j["message_text"];
    EXPECT_NE(j["message_text"].get<std::string>().find(label), std::string::npos) << j["message_text"];

    const auto requests = j["requests"].size();
    const std::string save = item(j, "settings_save_button")["text"];
    auto pressed = bus.act(process_->pid(), {"push button", save}, "Press");
    ASSERT_TRUE(pressed.is_ok()) << pressed.error();
    j = state_when([&](const nlohmann::json& s) {
        return s["requests"].size() > requests && s["busy_count"] == 0 && s["message_text"] != j["message_text"];
    });
    EXPECT_FALSE(j["message_is_error"].get<bool>()) << j["message_text"];

    const std::string diff =
        "import sys, tomllib\n"
        "def flat(d, p=''):\n"
        "    out = {}\n"
        "    for k, v in d.items():\n"
        "        if isinstance(v, dict): out.update(flat(v, p + k + '.'))\n"
        "        else: out[p + k] = v\n"
        "    return out\n"
        "a = flat(tomllib.load(open(sys.argv[1], 'rb')))\n"
        "b = flat(tomllib.load(open(sys.argv[2], 'rb')))\n"
        "for k in sorted(set(a) | set(b)):\n"
        "    if a.get(k, '<absent>') != b.get(k, '<absent>'): print(k, a.get(k, '<absent>'), b.get(k, '<absent>'))\n";
    auto out = vorlandmere::run_process({VORLANDMERE_PYTHON3, "-c", diff, before, file}, {});
    ASSERT_TRUE(out.is_ok());
    ASSERT_EQ(out->status(), 0) << out->err;
    EXPECT_EQ(out->out, "realtime.enabled False True\n");
}

using SettingsPageAtTheMinimum = Program;

// At the window's smallest size the list still shows at least three whole
// rows.
TEST_F(SettingsPageAtTheMinimum, TheListShowsThreeRows) {
    for (const std::string lang : {"es", "ar"}) {
        SCOPED_TRACE(lang);
        std::remove(dump_path().c_str());
        start({"--sin-daemon", "--pagina", "configuracion"}, {"VORLANDMERE_ANV_LANG=" + lang});
        auto j = state_when([](const nlohmann::json& s) {
            return s.value("window_visible", false) && !item(s, "settings_list").is_null();
        });
        resize_window(window_of(j), 918, 520);
        j = settled_item("settings_list", [](const nlohmann::json& s) { return s["page_area"]["height"] == 520; });
        const Rect list = Rect::of(item(j, "settings_list"));
        int whole = 0;
        for (std::size_t i = 0;; ++i) {
            const nlohmann::json card = item(j, "settings_row_card", i);
            if (card.is_null()) break;
            const Rect r = Rect::of(card);
            if (card.value("visible", false) && r.y >= list.y && r.y + r.height <= list.y + list.height) ++whole;
        }
        EXPECT_GE(whole, 3) << "list " << list.y << "+" << list.height;
        if (const char* keep = std::getenv("ANV_TEST_SHOTS"); keep && *keep)
            screenshot(window_of(j)).write_ppm(std::string(keep) + "/settings_918x520_" + lang + ".ppm");
        process_->signal(SIGKILL);
        process_->wait(10);
    }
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
