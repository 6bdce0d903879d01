// The firewall page in the real window, against the scripted fake service.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vorlandmere/config/config.hpp"
#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

using FirewallPageProgram = AgainstTheFake;

// A firewall state reply: enabled in the configuration, table not loaded.
std::string enabled_not_loaded() {
    return R"({"habilitado":true,"activo":false,"modo":"nft","otros":[],"sin_confirmar":false,"revertido":false,)"
           R"("reglas":0,"excepciones":0,"castigados":[],"c2":0,"c2_lista":[],"sesiones_ssh":[],)"
           R"("nft_disponible":true})";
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
        const std::string upper = sandbox_->root() + "/etc-upper", work = sandbox_->root() + "/etc-work";
        ASSERT_EQ(::mkdir(upper.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
        const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
        ASSERT_EQ(::mount("overlay", "/etc", "overlay", 0, options.c_str()), 0) << std::strerror(errno);
        etc_mounted_ = true;
        ::mkdir("/etc/vorlandmere", 0755);
        ::mkdir("/etc/vorlandmere/vorlandmere-anv", 0755);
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
    // the user the window runs as.
    void open_page(const std::vector<std::string>& lists, uid_t uid = 0) {
        write_lists(lists);
        serve({client::testing::ScriptedReply::reply(client::testing::ok_reply(enabled_not_loaded()))
                   .for_cmd("firewall_status")
                   .repeated(),
               client::testing::ScriptedReply::reply(client::testing::ok_reply(enabled_not_loaded()))
                   .for_cmd("firewall_apply")
                   .repeated()});
        start_window({"--pagina", "firewall"}, {}, uid);
        ASSERT_TRUE(wait_for_requests("firewall_status", 1)) << process_->err();
        // The state reply has been applied once the switch shows on.
        const auto s = settled([](const nlohmann::json& j) { return j["root"]["fw_enabled"] == true; });
        ASSERT_EQ(s["root"]["fw_enabled"], true) << process_->err();
        if (uid == 0) ASSERT_FALSE(item(s, "entry_field", 2).is_null()) << "no add rows";
        id_ = window_of(s);
        ASSERT_FALSE(id_.empty());
    }

    // The dump once the window is idle on page 6 and `pred` holds.
    nlohmann::json settled(const std::function<bool(const nlohmann::json&)>& pred) {
        return state_when([&](const nlohmann::json& j) {
            return j.value("window_visible", false) && j["page"] == 6 && j["busy_count"] == 0 && pred(j);
        });
    }

    // Clicks into the add field of section `n` (0 rules, 1 exceptions, 2
    // blocked) and types `text` there.
    void type_into(std::size_t n, const std::string& text) {
        const auto s = visible_state();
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
// firewall is applied, and every add field of the page is emptied.
TEST_F(FirewallListsProgram, AddingAnExceptionWritesItTrimmedAndEmptiesTheFields) {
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
    EXPECT_EQ(s["root"]["fw_new_rule"], "");
    EXPECT_EQ(s["root"]["fw_new_exception"], "");
    EXPECT_EQ(s["root"]["fw_new_blocked"], "");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(item(s, "entry_field", i).value("text", std::string("?")), "") << i;
    EXPECT_EQ(row_texts(s), (std::vector<std::string>{"192.0.2.1", "192.0.2.5"}));
    EXPECT_EQ(fake_requests("firewall_apply").size(), 1u);
}

// A rule the rule language refuses is reported and goes nowhere; a blank
// entry does nothing at all and stays in its field.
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
    auto remove_row_1 = [&](const nlohmann::json& j) {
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

}  // namespace
}  // namespace vorlandmere::gui::testing
