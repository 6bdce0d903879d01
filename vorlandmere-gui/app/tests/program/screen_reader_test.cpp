// What a screen reader hears of the window over AT-SPI, in Spanish and
// Arabic: a row's buttons name the item they act on, no name carries a
// pictograph, the page tab list moves with the arrow keys, every action is
// offered once and a text field takes text from the reader as from the
// keyboard.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "atspi.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/records/quarantine_item.hpp"
#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

using client::testing::ok_reply;
using client::testing::ScriptedReply;

std::string list_of(const std::vector<std::string>& paths) {
    std::string out = "[";
    int n = 0;
    for (const std::string& path : paths) {
        records::Item i;
        i.id = std::string(31, '0') + std::to_string(n++);
        i.original_path = path;
        i.sha256 = std::string(64, 'a');
        i.size = 68;
        i.quarantined_at = DateTime{1767323045, 0, 0};
        records::Detection d;
        d.name = "Eicar-Test";
        i.detections.push_back(d);
        out += (out.size() > 1 ? "," : "") + records::item_to_json(i).value().dump();
    }
    return ok_reply(out + "]");
}

void each_node(const nlohmann::json& node, const std::function<void(const nlohmann::json&)>& f) {
    f(node);
    if (auto it = node.find("children"); it != node.end() && it->is_array())
        for (const auto& child : *it) each_node(child, f);
}

std::vector<std::string> names_of_role(const nlohmann::json& tree, const std::string& role) {
    std::vector<std::string> out;
    each_node(tree, [&](const nlohmann::json& n) {
        if (n.value("role", "") == role) out.push_back(n.value("name", ""));
    });
    return out;
}

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

using ScreenReader = AgainstTheFake;

TEST_F(ScreenReader, RowButtonsNameTheirItemAndNoNameHasAPictograph) {
    for (const char* lang_name : {"es", "ar"}) {
        SCOPED_TRACE(lang_name);
        const i18n::Lang lang = *i18n::parse_language_code(lang_name);
        AtspiBus bus(dir_ / (std::string("bus-") + lang_name));
        ASSERT_TRUE(bus.ready()) << bus.error();
        serve({ScriptedReply::reply(list_of({"/home/ana/eicar.com", "/home/ana/informe.pdf"}))
                   .for_cmd("quarantine_list")
                   .repeated()});
        std::vector<std::string> env = bus.env();
        env.push_back(std::string("VORLANDMERE_ANV_LANG=") + lang_name);
        start_window({"--pagina", "cuarentena"}, env);
        const auto j = state_when([](const nlohmann::json& s) {
            return s.value("window_visible", false) && s["page"] == 2 && s["root"]["quarantine_rows"] == 2 &&
                   s["busy_count"] == 0;
        });
        ASSERT_EQ(j["root"]["quarantine_rows"], 2) << process_->err();

        const std::string restore = i18n::tr(lang, "gui.btn.restore"), remove = i18n::tr(lang, "gui.btn.delete");
        auto on = [&](const std::string& action, const std::string& item) {
            return i18n::tr_args(lang, "gui.a11y.action_item", {{"action", action}, {"item", item}});
        };
        if (lang == i18n::Lang::Es) {
            EXPECT_EQ(on(restore, "eicar.com"), "Restaurar eicar.com");
        }
        const auto tree = bus.tree(process_->pid(), NodeQuery{"push button", on(restore, "eicar.com")});
        ASSERT_TRUE(tree.is_ok()) << tree.error() << "\n" << process_->err();
        const std::vector<std::string> buttons = names_of_role(*tree, "push button");
        for (const char* file : {"eicar.com", "informe.pdf"}) {
            EXPECT_TRUE(has(buttons, on(restore, file))) << file;
            EXPECT_TRUE(has(buttons, on(remove, file))) << file;
        }
        EXPECT_FALSE(has(buttons, restore)) << "a bare action names no item";
        EXPECT_FALSE(has(buttons, remove)) << "a bare action names no item";

        // No pictograph in any name, here (the threat lines draw one) and
        // on the home page (its quick actions draw them).
        auto no_pictographs = [](const nlohmann::json& t) {
            each_node(t, [&](const nlohmann::json& n) {
                const std::string name = n.value("name", "");
                EXPECT_FALSE(has_pictograph(name)) << n.value("role", "") << " \"" << name << "\"";
            });
        };
        no_pictographs(*tree);
        keys(window_of(j), {"Control_L", "1"});
        const auto home = bus.tree(process_->pid(),
                                   NodeQuery{"push button", without_pictographs(i18n::tr(lang, "gui.btn.rootkits"))});
        ASSERT_TRUE(home.is_ok()) << home.error();
        no_pictographs(*home);
        if (HasFailure()) {
            std::FILE* f = std::fopen((dir_ / (std::string("tree-") + lang_name + ".json")).c_str(), "w");
            if (f) {
                std::fputs(tree->dump(1).c_str(), f);
                std::fclose(f);
            }
        }
        end_window();
    }
}

// Down and Up move along the page tab list, as a platform tab list does:
// the entry reached has the focus and its page opens; Up from the first
// wraps to the last, and End and Home go to the ends.
TEST_F(ScreenReader, ArrowKeysMoveAlongThePageTabList) {
    serve();
    start_window({}, {"VORLANDMERE_ANV_LANG=ar"});
    auto j = settled_item("nav_item_0", [](const nlohmann::json& s) {
        return s.value("window_visible", false) && s["busy_count"] == 0;
    });
    const std::string id = window_of(j);
    ASSERT_FALSE(id.empty());
    click_item(id, j, "nav_item_0");
    j = state_when([](const nlohmann::json& s) { return s["page"] == 0; });
    struct Step {
        const char* key;
        int page;
    };
    for (const Step& step : {Step{"Down", 1}, Step{"Down", 2}, Step{"Up", 1}, Step{"End", 7}, Step{"Down", 0},
                             Step{"Up", 7}, Step{"Home", 0}}) {
        SCOPED_TRACE(step.key);
        keys(id, {step.key});
        j = state_when([&](const nlohmann::json& s) { return s["page"] == step.page; });
        EXPECT_EQ(j["page"], step.page);
    }
}

// Every node offers each of its actions once (a scroll bar too, whose
// Increase and Decrease Qt Quick would list besides those its value gets),
// and a text field is editable through the reader: the text it sets shows in the field
// and reaches the window as typing does. On the scan page (the target) and the
// firewall page (an administrator's new rule), in Spanish and Arabic, at
// the default size and the smallest.
TEST_F(ScreenReader, EachActionOnceAndTextFieldsTakeTheReadersText) {
    struct Case {
        const char* lang;
        int width, height;  // 0: the default size
    };
    struct Field {
        const char* page;      // the page's name on the command line
        const char* key;       // its shortcut
        const char* item;      // the field's object name
        const char* property;  // the root window's property the field edits
        const char* text;
    };
    const Field fields[] = {{"analizar", "2", "scan_target_field", "scan_target", "/srv/compartido/entrada"},
                            {"firewall", "7", "entry_field", "fw_new_rule", "tcp dport 2222 drop"}};
    int n = 0;
    for (const Case& c : {Case{"es", 0, 0}, Case{"es", 918, 520}, Case{"ar", 0, 0}, Case{"ar", 918, 520}}) {
        SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.width));
        AtspiBus bus(dir_ / ("bus-" + std::to_string(n++)));
        ASSERT_TRUE(bus.ready()) << bus.error();
        serve();
        std::vector<std::string> env = bus.env();
        env.push_back(std::string("VORLANDMERE_ANV_LANG=") + c.lang);
        start_window({"--pagina", fields[0].page}, env);
        auto j = state_when([](const nlohmann::json& s) { return s.value("window_visible", false) && s["busy_count"] == 0; });
        const std::string id = window_of(j);
        if (c.width) {
            resize_window(id, c.width, c.height);
            state_when([&](const nlohmann::json& s) { return s["page_area"]["height"] == c.height; });
        }
        for (const Field& f : fields) {
            SCOPED_TRACE(f.page);
            keys(id, {"Control_L", f.key});
            j = state_when([&](const nlohmann::json& s) { return !item(s, f.item).is_null(); });
            ASSERT_FALSE(item(j, f.item).is_null());
            const auto tree = bus.tree(process_->pid(), NodeQuery{"push button"});
            ASSERT_TRUE(tree.is_ok()) << tree.error();
            each_node(*tree, [](const nlohmann::json& node) {
                std::vector<std::string> actions = node.value("actions", std::vector<std::string>{});
                std::sort(actions.begin(), actions.end());
                EXPECT_TRUE(std::adjacent_find(actions.begin(), actions.end()) == actions.end())
                    << node.value("role", "") << " \"" << node.value("name", "") << "\": " << node["actions"].dump();
            });
            const auto buttons = find_nodes(*tree, "push button");
            EXPECT_FALSE(buttons.empty());
            for (const auto& b : buttons) EXPECT_TRUE(has(b["actions"].get<std::vector<std::string>>(), "Press")) << b.dump();

            // The field: the first text node, editable.
            const auto texts = find_nodes(*tree, "text");
            ASSERT_FALSE(texts.empty()) << tree->dump();
            EXPECT_TRUE(has(texts[0]["interfaces"].get<std::vector<std::string>>(), "EditableText")) << texts[0].dump();
            const auto done = bus.set_text(process_->pid(), NodeQuery{"text"}, f.text);
            ASSERT_TRUE(done.is_ok()) << done.error();
            EXPECT_TRUE(*done);
            j = state_when([&](const nlohmann::json& s) { return s["root"][f.property] == f.text; });
            EXPECT_EQ(j["root"][f.property], f.text);
            EXPECT_EQ(item(j, f.item)["text"], f.text);
        }
        // The firewall page, taller than the smallest window: the scroll
        // bar's Increase scrolls it.
        if (c.width) {
            const auto bars = find_nodes(*bus.tree(process_->pid(), NodeQuery{"scroll bar"}), "scroll bar");
            ASSERT_FALSE(bars.empty());
            const auto done = bus.act(process_->pid(), NodeQuery{"scroll bar"}, "Increase");
            ASSERT_TRUE(done.is_ok()) << done.error();
            EXPECT_TRUE(*done);
            j = state_when([](const nlohmann::json& s) {
                return item(s, "firewall_flickable").value("contentY", 0.0) > 0;
            });
            EXPECT_GT(item(j, "firewall_flickable").value("contentY", 0.0), 0) << bars.front().dump();
        }
        end_window();
    }
}

}  // namespace
}  // namespace vorlandmere::gui::testing
