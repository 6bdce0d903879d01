// The help page in the real window, in Spanish, against the scripted fake
// service: opened from the command line it shows the first topic, a word
// that no topic holds leaves the notice and an empty topic view, and F1 on
// the quarantine page opens that page's topic.
#include <string>

#include "vorlandmere/client/help.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

class HelpPageProgram : public AgainstTheFake {
protected:
    static std::string text_of(const nlohmann::json& state, const std::string& name) {
        const nlohmann::json found = item(state, name);
        return found.is_object() ? found.value("text", "") : "";
    }

    // How many items of that name the window holds.
    static std::size_t count_of(const nlohmann::json& state, const std::string& name) {
        return state.contains("items") && state["items"].contains(name) ? state["items"][name].size() : 0;
    }

    // The dump once the help page shows the topic `id`, its title and one
    // block per line of its text.
    nlohmann::json showing(const client::TemaAyuda& topic) {
        const std::size_t lines = client::formatear_texto_ayuda(topic.texto).size();
        return state_when([&](const nlohmann::json& s) {
            return s.value("window_visible", false) && s["page"] == 7 && s["root"]["help_topic"] == std::string(topic.id) &&
                   text_of(s, "help_topic_title") == topic.titulo && count_of(s, "help_topic_block") == lines;
        });
    }
};

TEST_F(HelpPageProgram, OpensFromTheCommandLineOnTheFirstTopic) {
    const auto all = client::buscar_temas(i18n::Lang::Es, "");
    ASSERT_FALSE(all.empty());
    const client::TemaAyuda& first = *all.front();

    start_window({"--pagina", "ayuda"}, {"VORLANDMERE_ANV_LANG=es"});
    const auto s = showing(first);
    ASSERT_EQ(s["page"], 7) << process_->err();
    EXPECT_EQ(s["root"]["help_topic"], std::string(first.id));
    EXPECT_EQ(text_of(s, "help_page_title"), i18n::tr(i18n::Lang::Es, "gui.help.title"));
    EXPECT_EQ(item(s, "help_index_tab").value("checked", false), true);
    EXPECT_EQ(item(s, "help_az_tab").value("checked", true), false);
    EXPECT_FALSE(item(s, "help_topic_list_a").is_null());
    EXPECT_TRUE(item(s, "help_topic_list_b").is_null());
    EXPECT_TRUE(item(s, "help_no_results").is_null());
    // The frame's context-help button is not shown on the help page.
    EXPECT_TRUE(item(s, "help_context_button").is_null());
    const Rect title = Rect::of(item(s, "help_topic_title"));
    EXPECT_GT(title.width, 0);
    EXPECT_GT(title.height, 0);
}

TEST_F(HelpPageProgram, AWordNoTopicHoldsLeavesTheNoticeAndAnEmptyTopicView) {
    const std::string word = "zqxwvj";
    ASSERT_TRUE(client::buscar_temas(i18n::Lang::Es, word).empty());
    const auto all = client::buscar_temas(i18n::Lang::Es, "");
    ASSERT_FALSE(all.empty());

    start_window({"--pagina", "ayuda"}, {"VORLANDMERE_ANV_LANG=es"});
    auto s = showing(*all.front());
    const std::string id = window_of(s);
    ASSERT_FALSE(id.empty());
    click_item(id, s, "help_search_field");
    type_text(id, word);

    s = state_when([&](const nlohmann::json& j) {
        return j["root"]["help_search"] == word && j["root"]["help_index"] == 0 &&
               !item(j, "help_no_results").is_null();
    });
    ASSERT_EQ(s["root"]["help_search"], word);
    EXPECT_EQ(text_of(s, "help_search_field"), word);
    EXPECT_EQ(s["root"]["help_topic"], "");
    EXPECT_EQ(s["root"]["help_blocks"], 0);
    const nlohmann::json notice = item(s, "help_no_results");
    ASSERT_TRUE(notice.is_object());
    EXPECT_EQ(notice.value("visible", false), true);
    EXPECT_EQ(notice.value("text", ""), i18n::tr(i18n::Lang::Es, "gui.help.no_results"));
    // The notice's text stands 14 in from the right panel's corner; the topic view
    // over it holds an empty title and no block.
    const Rect panel = Rect::of(item(s, "help_right_panel"));
    const Rect at = Rect::of(item(s, "help_no_results_text"));
    EXPECT_EQ(at.x - panel.x, 14);
    EXPECT_EQ(at.y - panel.y, 14);
    EXPECT_EQ(text_of(s, "help_topic_title"), "");
    EXPECT_EQ(count_of(s, "help_topic_block"), 0u);
    // The index list stays, empty.
    EXPECT_FALSE(item(s, "help_topic_list_a").is_null());
}

TEST_F(HelpPageProgram, F1OnTheQuarantinePageOpensItsTopic) {
    const client::TemaAyuda* topic = client::tema_ayuda(i18n::Lang::Es, "cuarentena.que-es");
    ASSERT_NE(topic, nullptr);

    start_window({"--pagina", "cuarentena"}, {"VORLANDMERE_ANV_LANG=es"});
    auto s = state_when([](const nlohmann::json& j) {
        return j.value("window_visible", false) && j["page"] == 2 && !item(j, "help_context_button").is_null();
    });
    ASSERT_EQ(s["page"], 2) << process_->err();
    const std::string id = window_of(s);
    ASSERT_FALSE(id.empty());

    keys(id, {"F1"});
    s = showing(*topic);
    ASSERT_EQ(s["page"], 7);
    EXPECT_EQ(s["root"]["help_topic"], "cuarentena.que-es");
    EXPECT_EQ(text_of(s, "help_topic_title"), std::string(topic->titulo));
    EXPECT_TRUE(item(s, "help_no_results").is_null());
}

}  // namespace
}  // namespace vorlandmere::gui::testing
