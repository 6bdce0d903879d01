// The firewall page in the real window, against the scripted fake service,
// and a change left to expire against the real service.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorlandmere/client/regla_texto.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

// A copy-on-write /etc in the test's mount namespace, with the folder of
// the installed configuration: a window applies changes only to the file
// the service reads.
void overlay_etc(const std::string& root) {
    const std::string upper = root + "/etc-upper", work = root + "/etc-work";
    ASSERT_EQ(::mkdir(upper.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    ASSERT_EQ(::mount("overlay", "/etc", "overlay", 0, options.c_str()), 0) << std::strerror(errno);
    ::mkdir("/etc/vorlandmere", 0755);
    ::mkdir("/etc/vorlandmere/vorlandmere-anv", 0755);
}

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

bool window_shown(const nlohmann::json& j) { return j.value("window_visible", false); }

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

// The window on the firewall page, editing the lists of a configuration of
// its own at the installed path (a window on any other file writes it but
// applies nothing): the test's mount namespace gets a copy-on-write /etc.
// The fake answers every firewall request with the state above.
class FirewallListsProgram : public AgainstTheFake {
protected:
    void SetUp() override {
        AgainstTheFake::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(overlay_etc(sandbox_->root()));
        etc_mounted_ = true;
        config_ = std::string(config::kDefaultConfigPath);
    }
    void TearDown() override {
        AgainstTheFake::TearDown();
        if (etc_mounted_) ::umount2("/etc", MNT_DETACH);
    }

    // The test configuration with these firewall lines, at the installed
    // path.
    void write_lists(const std::vector<std::string>& lists) {
        service::testing::write_test_config(sandbox_->root(), {{"firewall", lists}});
        vorlandmere::testing::write_file(config_, service::testing::test_config_text(sandbox_->root(), {{"firewall", lists}}));
    }

    // `lists` are the firewall section's lines besides `enabled`; `uid` is
    // the user the window runs as; `env` adds to the window's environment.
    void open_page(const std::vector<std::string>& lists, uid_t uid = 0, std::vector<std::string> env = {}) {
        write_lists(lists);
        serve({client::testing::ScriptedReply::reply(client::testing::ok_reply(enabled_not_loaded()))
                   .for_cmd("firewall_status")
                   .repeated(),
               client::testing::ScriptedReply::reply(client::testing::ok_reply(enabled_not_loaded()))
                   .for_cmd("firewall_apply")
                   .repeated()});
        start_window({"--pagina", "firewall"}, std::move(env), uid);
        ASSERT_TRUE(wait_for_requests("firewall_status", 1)) << process_->err();
        // The state reply has been applied once the switch shows on.
        const auto s = settled([](const nlohmann::json& j) { return j["root"]["fw_enabled"] == true; });
        ASSERT_EQ(s["root"]["fw_enabled"], true) << process_->err();
        if (uid == 0) {
            ASSERT_FALSE(item(s, "entry_field", 2).is_null()) << "no add rows";
        }
        id_ = window_of(s);
        ASSERT_FALSE(id_.empty());
    }

    // The dump once the window is idle on page 6 and `pred` holds.
    nlohmann::json settled(const std::function<bool(const nlohmann::json&)>& pred) {
        return state_when([&](const nlohmann::json& j) {
            return j.value("window_visible", false) && j["page"] == 6 && j["busy_count"] == 0 && pred(j);
        });
    }

    // The dump once the `n`-th item named `name` lies wholly inside the
    // page's scroll view, turning the mouse wheel over the view until it
    // does: the status card above the lists can push them below the
    // window's lower edge.
    nlohmann::json in_view(const std::string& name, std::size_t n) {
        nlohmann::json s = settled_item(name, window_shown, n);
        for (int turn = 0; turn < 20; ++turn) {
            const Rect view = Rect::of(item(s, "firewall_scroll"));
            const Rect r = Rect::of(item(s, name, n));
            if (r.width <= 0 || view.width <= 0) break;
            int notches = 0;
            if (r.y + r.height > view.y + view.height) notches = 1;
            else if (r.y < view.y) notches = -1;
            if (notches == 0) break;
            wheel(id_, view.x + view.width / 2, view.y + view.height / 2, notches);
            const nlohmann::json before = item(s, name, n);
            // The item moves once the view has scrolled; at the content's
            // end it cannot, and the last dump stands.
            const auto until = std::chrono::steady_clock::now() + 2s;
            while (std::chrono::steady_clock::now() < until) {
                const auto j = state();
                if (j && item(*j, name, n) != before) {
                    s = *j;
                    break;
                }
                std::this_thread::sleep_for(50ms);
            }
            if (item(s, name, n) == before) break;
        }
        return settled_item(name, window_shown, n);
    }

    // Clicks into the add field of section `n` (0 rules, 1 exceptions, 2
    // blocked) and types `text` there.
    void type_into(std::size_t n, const std::string& text) {
        const auto s = in_view("entry_field", n);
        const Rect r = Rect::of(item(s, "entry_field", n));
        ASSERT_GT(r.width, 0);
        click(id_, r.x + r.width / 2, r.y + r.height / 2);
        type_text(id_, text);
    }

    // The text of every list row, in page order.
    static std::vector<std::string> row_texts(const nlohmann::json& j) {
        std::vector<std::string> out;
        for (std::size_t i = 0;; ++i) {
            const auto row = item(j, "firewall_list_row", i);
            if (row.is_null()) break;
            out.push_back(row.value("text", std::string()));
        }
        return out;
    }

    // The firewall list `key` of the file, as Python's own TOML reader sees
    // it, one entry a line.
    std::vector<std::string> file_list(const std::string& key) {
        auto r = tool({VORLANDMERE_PYTHON3, "-c",
                       "import sys, tomllib\n"
                       "for e in tomllib.load(open(sys.argv[1], 'rb'))['firewall'][sys.argv[2]]: print(e)",
                       config_, key});
        EXPECT_TRUE(r.is_ok());
        if (r.is_err()) return {};
        EXPECT_EQ(r->status(), 0) << r->err;
        std::vector<std::string> out;
        std::string line;
        for (char c : r->out) {
            if (c != '\n') {
                line += c;
                continue;
            }
            out.push_back(line);
            line.clear();
        }
        return out;
    }

    std::string id_;
    bool etc_mounted_ = false;
};

// What is typed outlives the page (to the home page and back); an
// exception typed with blanks around it is written without them, the
// firewall is applied, and its own add field is emptied while what the
// other two hold stays.
TEST_F(FirewallListsProgram, AddingAnExceptionWritesItTrimmedAndEmptiesOnlyItsField) {
    ASSERT_NO_FATAL_FAILURE(open_page({"reglas = []", R"(excepciones = ["192.0.2.1"])", "bloqueadas = []"}));
    ASSERT_NO_FATAL_FAILURE(type_into(0, "permitir"));
    ASSERT_NO_FATAL_FAILURE(type_into(2, "198.51"));
    ASSERT_NO_FATAL_FAILURE(type_into(1, "  192.0.2.5  "));
    const auto typed = settled([](const nlohmann::json& j) { return j["root"]["fw_new_exception"] == "  192.0.2.5  "; });
    ASSERT_EQ(typed["root"]["fw_new_exception"], "  192.0.2.5  ");
    EXPECT_EQ(typed["root"]["fw_new_rule"], "permitir");
    EXPECT_EQ(typed["root"]["fw_new_blocked"], "198.51");

    click_item(id_, typed, "nav_item_0");
    const auto home = state_when([](const nlohmann::json& j) { return j["page"] == 0; });
    ASSERT_EQ(home["page"], 0);
    EXPECT_TRUE(item(home, "entry_field").is_null());
    click_item(id_, home, "nav_item_6");
    const auto back = settled([](const nlohmann::json& j) { return !item(j, "entry_field", 2).is_null(); });
    EXPECT_EQ(item(back, "entry_field", 0).value("text", std::string()), "permitir");
    EXPECT_EQ(item(back, "entry_field", 1).value("text", std::string()), "  192.0.2.5  ");
    EXPECT_EQ(item(back, "entry_field", 2).value("text", std::string()), "198.51");

    ASSERT_NO_FATAL_FAILURE(type_into(1, ""));
    keys(id_, {"Return"});

    ASSERT_TRUE(wait_for_requests("firewall_apply", 1)) << process_->err();
    const auto s = settled([](const nlohmann::json& j) {
        return j["root"]["fw_new_exception"] == "" && row_texts(j).size() == 2;
    });
    EXPECT_EQ(file_list("excepciones"), (std::vector<std::string>{"192.0.2.1", "192.0.2.5"}));
    EXPECT_EQ(s["root"]["fw_new_rule"], "permitir");
    EXPECT_EQ(s["root"]["fw_new_exception"], "");
    EXPECT_EQ(s["root"]["fw_new_blocked"], "198.51");
    const std::vector<std::string> fields = {"permitir", "", "198.51"};
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(item(s, "entry_field", i).value("text", std::string("?")), fields[i]) << i;
    EXPECT_EQ(row_texts(s), (std::vector<std::string>{"192.0.2.1", "192.0.2.5"}));
    EXPECT_EQ(fake_requests("firewall_apply").size(), 1u);
}

// A rule the rule language refuses is reported, goes nowhere and stays in
// its field to be corrected; a blank entry does nothing at all and stays
// in its field.
TEST_F(FirewallListsProgram, RefusedAndBlankEntriesSendNothing) {
    ASSERT_NO_FATAL_FAILURE(open_page({"reglas = []", "excepciones = []", "bloqueadas = []"}));
    const std::string bytes = vorlandmere::testing::read_file(config_);

    ASSERT_NO_FATAL_FAILURE(type_into(0, "permitir entrada puerto 99999"));
    settled([](const nlohmann::json& j) { return j["root"]["fw_new_rule"] == "permitir entrada puerto 99999"; });
    keys(id_, {"Return"});
    const auto refused = settled([](const nlohmann::json& j) { return j.value("message_is_error", false); });
    EXPECT_TRUE(refused.value("message_is_error", false));
    EXPECT_NE(refused.value("message_text", std::string()).find("99999"), std::string::npos)
        << refused.value("message_text", std::string());
    EXPECT_EQ(refused["root"]["fw_new_rule"], "permitir entrada puerto 99999");
    EXPECT_EQ(item(refused, "entry_field", 0).value("text", std::string()), "permitir entrada puerto 99999");
    EXPECT_EQ(item(refused, "entry_field", 0).value("selectedText", std::string()), "permitir entrada puerto 99999")
        << "selected, to be typed over";

    ASSERT_NO_FATAL_FAILURE(type_into(1, "   "));
    settled([](const nlohmann::json& j) { return j["root"]["fw_new_exception"] == "   "; });
    keys(id_, {"Return"});
    // The refresh goes after the Enter on the same thread: once it has
    // reached the fake, whatever the Enter sent would have too.
    const std::size_t asked = fake_requests("firewall_status").size();
    click_item(id_, visible_state(), "refresh_button");
    ASSERT_TRUE(wait_for_requests("firewall_status", asked + 1));
    const auto s = settled([](const nlohmann::json&) { return true; });

    EXPECT_EQ(s["root"]["fw_new_exception"], "   ");
    EXPECT_EQ(item(s, "entry_field", 1).value("text", std::string()), "   ");
    EXPECT_EQ(s.value("message_text", std::string()), refused.value("message_text", std::string()));
    EXPECT_EQ(vorlandmere::testing::read_file(config_), bytes);
    EXPECT_TRUE(fake_requests("firewall_apply").empty());
}

// An entry its list already holds, however it is written, is refused with
// the catalog's words and stays in its field; nothing is written or
// applied. At the smallest size and at the default one, in Spanish and in
// Arabic.
TEST_F(FirewallListsProgram, AnEntryAlreadyListedIsRefusedAndKeptInItsField) {
    struct Try {
        int width, height;
        std::size_t section;
        std::string text;
        std::string field;  // the root property of the section's field
    };
    const Try tries[] = {{918, 520, 0, "ALLOW IN TCP PORT 22", "fw_new_rule"},
                         {980, 680, 1, "192.0.2.1/32", "fw_new_exception"}};
    for (const std::string lang : {"es", "ar"}) {
        SCOPED_TRACE(lang);
        const i18n::Lang l = *i18n::parse_language_code(lang);
        ASSERT_NO_FATAL_FAILURE(open_page({R"(reglas = ["permitir entrada tcp puerto 22"])", R"(excepciones = ["192.0.2.1"])",
                                           "bloqueadas = []"},
                                          0, {"VORLANDMERE_ANV_LANG=" + lang}));
        const std::string bytes = vorlandmere::testing::read_file(config_);
        for (const Try& t : tries) {
            SCOPED_TRACE(t.text);
            resize_window(id_, t.width, t.height);
            state_when([&](const nlohmann::json& j) {
                return j["page_area"].is_object() && j["page_area"]["height"] == t.height;
            });
            ASSERT_NO_FATAL_FAILURE(type_into(t.section, t.text));
            settled([&](const nlohmann::json& j) { return j["root"][t.field] == t.text; });
            keys(id_, {"Return"});
            const std::string refusal = i18n::tr_args(l, "fwrule.duplicate", {{"text", t.text}});
            const auto refused = settled([&](const nlohmann::json& j) { return j.value("message_text", "") == refusal; });
            EXPECT_EQ(refused.value("message_text", std::string()), refusal);
            EXPECT_TRUE(refused.value("message_is_error", false));
            EXPECT_EQ(refused["root"][t.field], t.text);
            EXPECT_EQ(item(refused, "entry_field", t.section).value("text", std::string()), t.text);
            EXPECT_EQ(row_texts(refused).size(), 2u);
        }
        // The refresh goes after the Enters on the same thread: once it has
        // reached the fake, whatever they sent would have too.
        const std::size_t asked = fake_requests("firewall_status").size();
        click_item(id_, visible_state(), "refresh_button");
        ASSERT_TRUE(wait_for_requests("firewall_status", asked + 1));
        EXPECT_EQ(vorlandmere::testing::read_file(config_), bytes);
        EXPECT_TRUE(fake_requests("firewall_apply").empty());
        end_window();
    }
}

// The file's list changed behind the window: the remove of the row the
// user saw at index 1 finds another entry there and removes nothing; the
// rows then show the file. Removing that row as now shown removes exactly
// that entry.
TEST_F(FirewallListsProgram, RemovingARowThatMovedRemovesNothing) {
    ASSERT_NO_FATAL_FAILURE(
        open_page({"reglas = []", R"(excepciones = ["192.0.2.1", "192.0.2.2", "192.0.2.3"])", "bloqueadas = []"}));
    const auto shown = settled([](const nlohmann::json& j) { return row_texts(j).size() == 3; });
    ASSERT_EQ(row_texts(shown), (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));

    // Another program removes the first entry: "192.0.2.3" is now at 1.
    write_lists({"reglas = []", R"(excepciones = ["192.0.2.2", "192.0.2.3"])", "bloqueadas = []"});
    const std::string bytes = vorlandmere::testing::read_file(config_);
    // The rules list is empty, so the exceptions' buttons come first.
    auto remove_row_1 = [&](const nlohmann::json&) {
        const auto j = in_view("mono_action_button", 1);
        const Rect r = Rect::of(item(j, "mono_action_button", 1));
        ASSERT_GT(r.width, 0);
        click(id_, r.x + r.width / 2, r.y + r.height / 2);
    };
    const std::size_t asked = fake_requests("firewall_status").size();
    ASSERT_NO_FATAL_FAILURE(remove_row_1(shown));
    ASSERT_TRUE(wait_for_requests("firewall_status", asked + 1)) << process_->err();
    const auto after = settled([](const nlohmann::json& j) { return row_texts(j).size() == 2; });
    EXPECT_EQ(vorlandmere::testing::read_file(config_), bytes);
    EXPECT_TRUE(fake_requests("firewall_apply").empty());
    EXPECT_EQ(row_texts(after), (std::vector<std::string>{"192.0.2.2", "192.0.2.3"}));

    ASSERT_NO_FATAL_FAILURE(remove_row_1(after));
    ASSERT_TRUE(wait_for_requests("firewall_apply", 1)) << process_->err();
    const auto removed = settled([](const nlohmann::json& j) { return row_texts(j).size() == 1; });
    EXPECT_EQ(file_list("excepciones"), std::vector<std::string>{"192.0.2.2"});
    EXPECT_EQ(row_texts(removed), std::vector<std::string>{"192.0.2.2"});
}

// A window not run as root shows the lists but offers no way to change
// them.
TEST_F(FirewallListsProgram, NotRootHasNoAddRowsAndDisabledRemoves) {
    ASSERT_NO_FATAL_FAILURE(open_page({R"(reglas = ["permitir entrada tcp puerto 22"])", R"(excepciones = ["192.0.2.1"])",
                                       R"(bloqueadas = ["198.51.100.7"])"},
                                      4242));
    const auto s = settled([](const nlohmann::json& j) { return row_texts(j).size() == 3; });
    EXPECT_EQ(s["root"]["running_as_root"], false);
    ASSERT_EQ(row_texts(s).size(), 3u);
    EXPECT_TRUE(item(s, "entry_field").is_null());
    EXPECT_TRUE(item(s, "add_button").is_null());
    for (std::size_t i = 0; i < 3; ++i) {
        const auto button = item(s, "mono_action_button", i);
        ASSERT_FALSE(button.is_null()) << i;
        EXPECT_FALSE(button.value("enabled", true)) << i;
    }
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

    // The dump once the C2 row is shown on the idle page and has kept its
    // place.
    nlohmann::json settled_row() {
        return settled_item("firewall_blocked_row", [](const nlohmann::json& s) {
            return s.value("window_visible", false) && s["page"] == 6 && s["busy_count"] == 0;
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

// While a change awaits confirmation the page asks for the firewall state
// every 7th tick of the window's reply timer and shows each reply's
// seconds (it counts nothing down itself); away from the page it asks nothing. Everything is counted in
// the window's own ticks and requests (dumped together), so a busy machine
// only makes the ticks late.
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
    }, 60s);
    ASSERT_TRUE(states(pending_line(s), 30)) << process_->err();
    const std::string id = window_of(s);

    auto ticks = [](const nlohmann::json& j) { return j.value("ticks", std::int64_t{0}); };
    auto asked = [](const nlohmann::json& j) {
        std::int64_t n = 0;
        for (const auto& kind : j["requests"])
            if (kind == "EstadoCortafuegos") ++n;
        return n;
    };

    // Each new reply shows: the n-th request is answered with 31 - n
    // seconds, and the banner comes to state that reply's seconds or a
    // later one's.
    std::size_t seen = fake_requests("firewall_status").size();
    const nlohmann::json first = s;
    for (int polls = 0; polls < 5; ++polls) {
        ASSERT_TRUE(wait_for_requests("firewall_status", seen + 1, 60s)) << process_->err();
        seen = fake_requests("firewall_status").size();
        const int newest = 31 - static_cast<int>(seen);
        s = state_when([&](const nlohmann::json& j) {
            const int latest = 31 - static_cast<int>(fake_requests("firewall_status").size());
            for (int secs = newest; secs >= latest && secs >= 5; --secs)
                if (states(pending_line(j), secs)) return true;
            return false;
        }, 60s);
        EXPECT_NE(pending_line(s).find(" s"), std::string::npos) << pending_line(s);
    }
    // One request per 7 ticks on the page: between two dumps, as many as
    // 7-tick boundaries were crossed.
    const std::int64_t span = ticks(s) - ticks(first);
    ASSERT_GE(span, 28) << "five polls take at least four periods";
    const std::int64_t boundaries = ticks(s) / 7 - ticks(first) / 7;
    EXPECT_EQ(asked(s) - asked(first), boundaries) << "ticks " << ticks(first) << " to " << ticks(s);

    // Away from the page with no request unanswered: a pending reply brings
    // the firewall page back to the front, so a poll that was on its way
    // when the key came does that, and the key is pressed again.
    auto settled_away = [](const nlohmann::json& j) { return j["page"] == 0 && j["busy_count"] == 0; };
    for (int attempt = 0; attempt < 5 && !settled_away(s); ++attempt) {
        keys(id, {"Control_L", "1"});
        s = state_when([](const nlohmann::json& j) { return j["page"] == 0; }, 60s);
        s = state_when([](const nlohmann::json& j) { return j["page"] != 0 || j["busy_count"] == 0; }, 60s);
    }
    ASSERT_TRUE(settled_away(s)) << s["page"] << " " << s["busy_count"];
    // Nothing more is asked for four periods of ticks.
    const nlohmann::json away = s;
    s = state_when([&](const nlohmann::json& j) { return ticks(j) >= ticks(away) + 4 * 7; }, 60s);
    ASSERT_GE(ticks(s), ticks(away) + 4 * 7);
    EXPECT_EQ(s["page"], 0);
    EXPECT_EQ(asked(s), asked(away));
    // The fake, the independent witness, received exactly what was sent.
    const auto sent = static_cast<std::size_t>(asked(s));
    EXPECT_TRUE(wait_for_requests("firewall_status", sent, 60s));
    EXPECT_EQ(fake_requests("firewall_status").size(), sent);
    EXPECT_GE(s["root"]["fw_countdown"], 0);
}

// The real service in the test's namespaces, its firewall on with a short
// confirmation time, reading the installed configuration the window edits.
// The time is what the test has to put a change on probation again and
// confirm it through the window, which a busy machine makes slow.
constexpr std::chrono::seconds kConfirmTime{15};

class FirewallAgainstTheService : public InSandbox {
protected:
    void SetUp() override {
        InSandbox::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(overlay_etc(sandbox_->root()));
        etc_mounted_ = true;
        config_ = std::string(config::kDefaultConfigPath);
        vorlandmere::testing::write_file(
            config_, service::testing::test_config_text(
                         sandbox_->root(), {{"firewall",
                                             {"enabled = true", "confirmar_segundos = " + std::to_string(kConfirmTime.count()),
                                              R"(reglas = ["permitir entrada tcp puerto 22"])", "excepciones = []",
                                              "bloqueadas = []"}}}));
        service::testing::ServiceOptions o;
        o.args = {"--config", config_};
        service_.emplace(VORLANDMERE_DOVA, o, sandbox_->root());
        ASSERT_TRUE(service::testing::wait_until(
            [] {
                struct stat st {};
                return ::stat("/run/vorlandmere-anv/vorlandmere-dova.sock", &st) == 0;
            },
            20s))
            << service_->err();
    }
    void TearDown() override {
        if (process_) process_->signal(SIGKILL);
        if (service_) {
            service_->signal(SIGTERM);
            service_->wait(20);
        }
        if (etc_mounted_) ::umount2("/etc", MNT_DETACH);
    }

    // The rule set in force in the test's network namespace.
    std::string ruleset() {
        auto r = tool({"nft", "list", "ruleset"});
        EXPECT_TRUE(r.is_ok());
        return r.is_ok() ? r->out : std::string();
    }

    std::optional<service::testing::ServiceProcess> service_;
    bool etc_mounted_ = false;
};

// A change left to expire: the banner and the notice go in the same
// reply; the page then lists the entry as not in force, and its button
// puts it on probation again, which a confirm keeps.
TEST_F(FirewallAgainstTheService, AnExpiredChangeEndsBannerAndNoticeTogetherAndAppliesAgain) {
    const i18n::Lang es = i18n::Lang::Es;
    start({"--pagina", "firewall"}, {"VORLANDMERE_ANV_CONFIG=" + config_});
    auto j = state_when([](const nlohmann::json& s) {
        return s.value("window_visible", false) && s["page"] == 6 && s["busy_count"] == 0 &&
               s["root"]["fw_active"] == true && !item(s, "entry_field", 0).is_null();
    }, 20s);
    ASSERT_EQ(j["root"]["fw_active"], true) << process_->err() << service_->err();
    EXPECT_EQ(ruleset().find("8080"), std::string::npos);
    const std::string id = window_of(j);
    ASSERT_FALSE(id.empty());
    j = settled_item("entry_field", [](const nlohmann::json&) { return true; });
    click_item(id, j, "entry_field");
    type_text(id, "permitir entrada tcp puerto 8080");
    state_when([](const nlohmann::json& s) { return s["root"]["fw_new_rule"] == "permitir entrada tcp puerto 8080"; });
    keys(id, {"Return"});

    j = state_when([](const nlohmann::json& s) { return s["root"]["fw_countdown"] >= 0; }, 15s);
    ASSERT_GE(j["root"]["fw_countdown"], 0) << process_->err();
    EXPECT_NE(ruleset().find("8080"), std::string::npos);
    const std::string prefix = i18n::tr(es, "gui.fw.pending_confirm").substr(0, 20);
    EXPECT_EQ(j["message_text"].get<std::string>().rfind(prefix, 0), 0u) << j["message_text"];

    // Every dump until the banner goes: while it shows, the notice states
    // its seconds; the first without it holds no pending notice either.
    using Clock = std::chrono::steady_clock;
    const auto limit = Clock::now() + kConfirmTime + 20s;
    nlohmann::json last;
    while (Clock::now() < limit) {
        auto now = state();
        if (!now) continue;
        last = *now;
        if (last["root"]["fw_countdown"] < 0) break;
        EXPECT_EQ(last["message_text"], last["root"]["fw_pending_text"]);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(last["root"]["fw_countdown"], -1) << "never reverted";
    EXPECT_EQ(last["message_text"], i18n::tr(es, "gui.fw.self_reverted"));
    EXPECT_EQ(ruleset().find("8080"), std::string::npos);

    // The card's button and its list are made apart: a busy machine may dump
    // the one before the other.
    j = state_when([](const nlohmann::json& s) {
        return !item(s, "reapply_button").is_null() && !item(s, "reverted_entry").is_null() && s["busy_count"] == 0;
    });
    EXPECT_EQ(j["root"]["fw_reverted"], true);
    const nlohmann::json entry = item(j, "reverted_entry");
    ASSERT_FALSE(entry.is_null());
    EXPECT_NE(entry.value("text", "").find(client::describir_regla("permitir entrada tcp puerto 8080", true)),
              std::string::npos)
        << entry;
    EXPECT_TRUE(item(j, "reverted_entry", 1).is_null()) << "the rule in force is not listed";
    for (const auto& [name, places] : j["items"].items())
        for (const auto& place : places)
            EXPECT_EQ(place.value("text", "").find("vorlandmere-zivize"), std::string::npos) << name;

    j = settled_item("reapply_button", [](const nlohmann::json&) { return true; });
    click_item(id, j, "reapply_button");
    j = state_when([](const nlohmann::json& s) { return s["root"]["fw_countdown"] >= 0; }, 15s);
    ASSERT_GE(j["root"]["fw_countdown"], 0);
    EXPECT_NE(ruleset().find("8080"), std::string::npos);
    j = settled_item("confirm_button", [](const nlohmann::json& s) { return s["root"]["fw_countdown"] >= 0; });
    click_item(id, j, "confirm_button");
    j = state_when([](const nlohmann::json& s) {
        return s["root"]["fw_countdown"] == -1 && s["root"]["fw_reverted"] == false && s["busy_count"] == 0;
    }, 15s);
    EXPECT_EQ(j["message_text"], i18n::tr(es, "fw.confirmed"));
    EXPECT_TRUE(item(j, "firewall_reverted_card").value("visible", false) == false);
    std::this_thread::sleep_for(kConfirmTime + 1s);
    EXPECT_NE(ruleset().find("8080"), std::string::npos) << "confirmed, it stays";
}

}  // namespace
}  // namespace vorlandmere::gui::testing
