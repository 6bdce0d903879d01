// The help topic's blocks and the two topic lists in the real window,
// against the scripted fake service: a search highlights the lines of the
// open topic that hold it and a topic opened after clearing it has none; a
// phrase of the A-Z list that starts with an accented letter opens its
// topic; in Arabic a code block still starts at the left.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorlandmere/client/help.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

// One topic line of the dump: the block (the highlight's background) and
// its text. A highlighted line's text sits 3 in from the block's corner.
struct Line {
    Rect block;
    Rect text;
    std::string shown;
    bool highlighted() const { return text.x - block.x == 3 && text.y - block.y == 3; }
};

// One row of a topic list: its click area and its text. Topic and phrase
// rows indent their text more (20 and 18) than heading and letter rows (8
// and 6), which do not take clicks.
struct Row {
    Rect area;
    Rect text;
    std::string shown;
    bool clickable() const { return text.x - area.x >= 18; }
};

class HelpTopicsProgram : public AgainstTheFake {
protected:
    static std::vector<Line> lines(const nlohmann::json& s) {
        std::vector<Line> out;
        if (!s.contains("items")) return out;
        const auto& items = s["items"];
        if (!items.contains("help_topic_line_block") || !items.contains("help_topic_line_text")) return out;
        const auto& blocks = items["help_topic_line_block"];
        const auto& texts = items["help_topic_line_text"];
        for (std::size_t i = 0; i < std::min(blocks.size(), texts.size()); ++i)
            out.push_back({Rect::of(blocks[i]), Rect::of(texts[i]), texts[i].value("text", "")});
        return out;
    }

    // The rows of a list as the dump holds them: `prefix` "help_index_row"
    // or "help_az_row".
    static std::vector<Row> rows(const nlohmann::json& s, const std::string& prefix) {
        std::vector<Row> out;
        if (!s.contains("items")) return out;
        const auto& items = s["items"];
        if (!items.contains(prefix + "_click") || !items.contains(prefix + "_text")) return out;
        const auto& areas = items[prefix + "_click"];
        const auto& texts = items[prefix + "_text"];
        for (std::size_t i = 0; i < std::min(areas.size(), texts.size()); ++i)
            out.push_back({Rect::of(areas[i]), Rect::of(texts[i]), texts[i].value("text", "")});
        return out;
    }

    // The dump once `pred` holds for it within `limit`, else nothing; a
    // miss is not a failure (the caller tries something else).
    std::optional<nlohmann::json> poll(const std::function<bool(const nlohmann::json&)>& pred,
                                       std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            if (auto j = state(); j && pred(*j)) return j;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < end);
        return std::nullopt;
    }

    static bool inside(const Rect& inner, const Rect& outer) {
        return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
               inner.y + inner.height <= outer.y + outer.height;
    }

    static bool on_help_page(const nlohmann::json& s) {
        return s.value("window_visible", false) && s["page"] == 7 && s["root"]["help_blocks"].get<int>() > 0;
    }

    // The leftmost and rightmost columns of `area` with ink darker than the
    // white panel.
    static std::pair<int, int> ink_columns(const Screenshot& shot, const Rect& area) {
        int first = -1, last = -1;
        for (int x = area.x; x < area.x + area.width; ++x)
            for (int y = area.y; y < area.y + area.height; ++y) {
                const Rgb c = shot.at(x, y);
                if (c.r + c.g + c.b < 3 * 160) {
                    if (first < 0) first = x;
                    last = x;
                    break;
                }
            }
        return {first, last};
    }
};

TEST_F(HelpTopicsProgram, ASearchHighlightsLinesOfTheOpenTopicAndNotOfOneOpenedAfterClearingIt) {
    const std::string word = "cuarentena";
    ASSERT_FALSE(client::buscar_temas(i18n::Lang::Es, word).empty());

    start_window({"--pagina", "ayuda"}, {"VORLANDMERE_ANV_LANG=es"});
    auto s = state_when([](const nlohmann::json& j) { return on_help_page(j) && !lines(j).empty(); });
    ASSERT_TRUE(on_help_page(s)) << process_->err();
    const std::string id = window_of(s);
    ASSERT_FALSE(id.empty());
    for (const Line& l : lines(s)) EXPECT_FALSE(l.highlighted()) << "before any search: " << l.shown;

    click_item(id, s, "help_search_field");
    type_text(id, word);
    s = state_when([&](const nlohmann::json& j) {
        if (j["root"]["help_search"] != word || !on_help_page(j)) return false;
        const auto ls = lines(j);
        return std::any_of(ls.begin(), ls.end(), [](const Line& l) { return l.highlighted(); });
    });
    ASSERT_EQ(s["root"]["help_search"], word);
    const auto found = lines(s);
    int highlighted = 0;
    const Screenshot shot = screenshot(id);
    ASSERT_FALSE(shot.empty());
    for (const Line& l : found) {
        if (!l.highlighted()) continue;
        ++highlighted;
        std::string lower = l.shown;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_NE(lower.find(word), std::string::npos) << "highlighted without the word: " << l.shown;
        // The 3-wide frame left of the text is the highlight's yellow.
        const Rect frame{l.block.x, l.block.y + 4, 3, std::max(1, l.block.height - 8)};
        EXPECT_GT(shot.count_near(frame, Rgb::hex("#fff3bf"), 8), 0) << l.shown;
    }
    EXPECT_GE(highlighted, 1);

    // Clear the search, then open another topic from the index.
    click_item(id, s, "help_search_field");
    keys(id, {"Control_L", "a"});
    keys(id, {"BackSpace"});
    s = state_when([](const nlohmann::json& j) { return j["root"]["help_search"] == "" && on_help_page(j); });
    ASSERT_EQ(s["root"]["help_search"], "");
    const std::string before = s["root"]["help_topic"];
    const Rect list = Rect::of(item(s, "help_topic_list_a"));
    const std::string title = s["root"]["help_title"];
    const Row* other = nullptr;
    const auto index = rows(s, "help_index_row");
    for (const Row& r : index)
        if (r.clickable() && r.shown != title && inside(r.area, list)) {
            other = &r;
            break;
        }
    ASSERT_NE(other, nullptr) << "no other topic in view";
    // Right of the title's text, short of the scroll bar over the rows'
    // right edge.
    click(id, other->area.x + other->area.width - 20, other->area.y + other->area.height / 2);
    s = state_when([&](const nlohmann::json& j) {
        return on_help_page(j) && j["root"]["help_topic"] != before && j["root"]["help_title"] == other->shown &&
               !lines(j).empty();
    });
    ASSERT_EQ(s["root"]["help_title"], other->shown);
    for (const Line& l : lines(s)) EXPECT_FALSE(l.highlighted()) << l.shown;
    // No block shows the highlight's yellow: probed in the band at each
    // block's right edge, which text seldom reaches (the glyphs' coloured
    // fringes can come near the yellow elsewhere). The screen follows the
    // dump within a frame or two.
    const auto opened = lines(s);
    auto yellow_bands = [&](const Screenshot& shot) {
        int n = 0;
        for (const Line& l : opened)
            n += shot.count_near({l.block.x + l.block.width - 3, l.block.y + 4, 3, std::max(1, l.block.height - 8)},
                                 Rgb::hex("#fff3bf"), 8);
        return n;
    };
    int yellow = -1;
    for (int look = 0; look < 15 && yellow != 0; ++look) {
        if (look > 0) std::this_thread::sleep_for(200ms);
        const Screenshot after = screenshot(id);
        ASSERT_FALSE(after.empty());
        yellow = yellow_bands(after);
    }
    EXPECT_EQ(yellow, 0);
}

// French files "état de la protection" under "é", at the end of the list:
// the list is scrolled there with the wheel and the phrase clicked.
TEST_F(HelpTopicsProgram, APhraseStartingWithAnAccentedLetterOpensItsTopic) {
    const std::string phrase = "état de la protection";
    const client::TemaAyuda* topic = nullptr;
    for (const client::TemaAyuda* t : client::temas_ayuda(i18n::Lang::Fr))
        for (const auto& f : t->frases)
            if (f == phrase) topic = t;
    ASSERT_NE(topic, nullptr);

    start_window({"--pagina", "ayuda"}, {"VORLANDMERE_ANV_LANG=fr"});
    auto s = state_when(on_help_page);
    ASSERT_TRUE(on_help_page(s)) << process_->err();
    const std::string id = window_of(s);
    ASSERT_FALSE(id.empty());
    ASSERT_NE(s["root"]["help_topic"], std::string(topic->id)) << "the phrase's topic must not be open at first";

    click_item(id, s, "help_az_tab");
    s = state_when([](const nlohmann::json& j) {
        return j["root"]["help_tab"] == 1 && !item(j, "help_topic_list_b").is_null() && !rows(j, "help_az_row").empty();
    });
    ASSERT_EQ(s["root"]["help_tab"], 1);
    const Rect list = Rect::of(item(s, "help_topic_list_b"));

    auto target = [&](const nlohmann::json& j) -> std::optional<Row> {
        for (const Row& r : rows(j, "help_az_row"))
            if (r.clickable() && r.shown == phrase && inside(r.area, list)) return r;
        return std::nullopt;
    };
    std::optional<Row> row = target(s);
    for (int turn = 0; turn < 20 && !row; ++turn) {
        wheel(id, list.x + list.width / 2, list.y + list.height / 2, 5);
        if (!poll([&](const nlohmann::json& d) { return target(d).has_value(); }, 1500ms)) continue;
        // A wheel scroll may still be moving: wait until the row stands
        // still in two dumps in a row.
        std::optional<Row> seen;
        for (int look = 0; look < 30; ++look) {
            std::this_thread::sleep_for(150ms);
            const auto j = state();
            const auto now = j ? target(*j) : std::nullopt;
            if (now && seen && now->area.y == seen->area.y) {
                row = now;
                break;
            }
            seen = now;
        }
    }
    ASSERT_TRUE(row.has_value()) << "the phrase never came into view";

    click(id, row->area.x + row->area.width / 2, row->area.y + row->area.height / 2);
    s = state_when([&](const nlohmann::json& j) { return j["root"]["help_topic"] == std::string(topic->id); });
    EXPECT_EQ(s["root"]["help_topic"], std::string(topic->id));
    EXPECT_EQ(s["root"]["help_title"], std::string(topic->titulo));
    // Still on the A-Z tab.
    EXPECT_EQ(s["root"]["help_tab"], 1);
}

// In Arabic every text lines up right but code: its first glyph stands at
// the block's left edge, while a paragraph of the same topic ends at its
// right edge.
TEST_F(HelpTopicsProgram, InArabicACodeBlockStartsAtTheLeftInset) {
    const client::TemaAyuda* topic = client::tema_ayuda(i18n::Lang::Ar, "instalacion.requisitos");
    ASSERT_NE(topic, nullptr);
    std::string code, paragraph;
    for (const auto& b : client::formatear_texto_ayuda(topic->texto)) {
        if (b.tipo == client::TipoBloque::Codigo && code.empty()) code = b.texto;
        if (b.tipo == client::TipoBloque::Parrafo && paragraph.empty()) paragraph = b.texto;
    }
    ASSERT_FALSE(code.empty());
    ASSERT_FALSE(paragraph.empty());

    start_window({"--pagina", "ayuda"}, {"VORLANDMERE_ANV_LANG=ar"});
    auto s = state_when(on_help_page);
    ASSERT_TRUE(on_help_page(s)) << process_->err();
    ASSERT_EQ(s["right_to_left"], true);
    const std::string id = window_of(s);
    ASSERT_FALSE(id.empty());

    if (s["root"]["help_topic"] != std::string(topic->id)) {
        const Rect list = Rect::of(item(s, "help_topic_list_a"));
        std::optional<Row> row;
        for (const Row& r : rows(s, "help_index_row"))
            if (r.clickable() && r.shown == topic->titulo && inside(r.area, list)) row = r;
        ASSERT_TRUE(row.has_value()) << "the topic's row is not in view";
        click(id, row->area.x + row->area.width / 2, row->area.y + row->area.height / 2);
    }
    // Text that is not code starts with a right-to-left mark, which sets
    // its paragraph's direction whatever script its first word is in.
    const std::string rlm = "\u200f";
    auto find = [&](const nlohmann::json& j, const std::string& text) -> std::optional<Line> {
        for (const Line& l : lines(j))
            if (l.shown == text || l.shown == rlm + text) return l;
        return std::nullopt;
    };
    s = state_when([&](const nlohmann::json& j) {
        return j["root"]["help_topic"] == std::string(topic->id) && find(j, code) && find(j, paragraph);
    });
    const auto code_line = find(s, code);
    const auto paragraph_line = find(s, paragraph);
    ASSERT_TRUE(code_line && paragraph_line);
    EXPECT_EQ(code_line->shown, code);
    EXPECT_EQ(paragraph_line->shown, rlm + paragraph);
    const Rect panel = Rect::of(item(s, "help_right_panel"));
    ASSERT_TRUE(inside(code_line->text, panel)) << "the code block is not in view";
    EXPECT_FALSE(code_line->highlighted());

    const Screenshot shot = screenshot(id);
    ASSERT_FALSE(shot.empty());
    const auto [code_first, code_last] = ink_columns(shot, code_line->text);
    ASSERT_GE(code_first, 0) << "no ink in the code block";
    // The first glyph within a few pixels of the text's left edge (its side
    // bearing), and the short command far from the right edge.
    EXPECT_LE(code_first - code_line->text.x, 3);
    EXPECT_LT(code_last, code_line->text.x + code_line->text.width - 20);
    const auto [para_first, para_last] = ink_columns(shot, paragraph_line->text);
    ASSERT_GE(para_last, 0) << "no ink in the paragraph";
    EXPECT_GE(para_last, paragraph_line->text.x + paragraph_line->text.width - 4);
    if (HasFailure()) shot.write_ppm(dir_ / "arabic_code.ppm");
}

}  // namespace
}  // namespace vorlandmere::gui::testing
