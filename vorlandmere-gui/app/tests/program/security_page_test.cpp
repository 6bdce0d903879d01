// The security page in the real window on an X server: the rows of the
// reports a scripted fake service sends, the buttons while a check is still
// running, and, against the real service, the findings of its rootkit run
// and the window living through a stop and restart of the service.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "atspi.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "window_fixture.hpp"

namespace vorlandmere::gui::testing {
namespace {

using client::testing::ok_reply;
using client::testing::ScriptedReply;
using service::testing::ServiceOptions;
using service::testing::ServiceProcess;
using service::testing::wait_until;

std::string finding_json(const std::string& title, const std::string& detail) {
    return nlohmann::json{{"check", "ld_preload"}, {"severity", "high"}, {"title", title},
                          {"detail", detail},      {"evidence", nlohmann::json::array()}}
        .dump();
}

// `n` findings titled "<prefix> <i>".
std::string findings_json(int n, const std::string& prefix) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
        if (i > 0) out += ",";
        out += finding_json(prefix + " " + std::to_string(i), "detail " + std::to_string(i));
    }
    return out + "]";
}

std::string report_json(const std::string& findings) {
    return R"({"findings":)" + findings + R"(,"checks_run":["ld_preload"],"errors":[],"duration_ms":3})";
}

// The items of one name in a dump, in tree order.
std::vector<nlohmann::json> items(const nlohmann::json& state, const std::string& name) {
    std::vector<nlohmann::json> out;
    if (auto it = state["items"].find(name); it != state["items"].end())
        for (const auto& i : *it) out.push_back(i);
    return out;
}

// How many requests of one kind the window has sent.
std::size_t sent_count(const nlohmann::json& state, const std::string& request) {
    const auto sent = state["requests"].get<std::vector<std::string>>();
    return static_cast<std::size_t>(std::count(sent.begin(), sent.end(), request));
}

std::size_t row_count(const nlohmann::json& state) { return items(state, "security_finding_row").size(); }

// The titles the rows show, in order.
std::vector<std::string> row_titles(const nlohmann::json& state) {
    std::vector<std::string> out;
    for (const auto& i : items(state, "finding_title_line")) out.push_back(i.value("text", ""));
    return out;
}

std::vector<std::string> row_details(const nlohmann::json& state) {
    std::vector<std::string> out;
    for (const auto& i : items(state, "finding_detail_line")) out.push_back(i.value("text", ""));
    return out;
}

const std::string kSign = "\u26a0  ";

// The security page opened from the command line against the scripted
// fake.
class SecurityAgainstTheFake : public AgainstTheFake {
protected:
    // The dump once the page shows, idle, with its buttons.
    nlohmann::json open_page() {
        start_window({"--pagina", "seguridad"});
        return state_when([](const nlohmann::json& s) {
            return s.value("window_visible", false) && s["page"] == 3 && s["busy_count"] == 0 &&
                   !Program::item(s, "check_rootkits_button").is_null();
        });
    }
};

// One report after another, each from the page's own buttons: the rows
// follow the latest, whichever check it came from.
TEST_F(SecurityAgainstTheFake, RowsFollowEachReport) {
    serve({ScriptedReply::reply(ok_reply(report_json(
                                    "[" + finding_json("Hidden process", "pid 4242") + "," +
                                    finding_json("Preloaded library", "pid 17 loads /dev/shm/x.so") + "," +
                                    finding_json("Promiscuous interface", "eth0") + "]")))
               .for_cmd("rootkit_scan"),
           ScriptedReply::reply(ok_reply(findings_json(20, "Changed file"))).for_cmd("integrity_check"),
           ScriptedReply::reply(ok_reply(report_json("[]"))).for_cmd("rootkit_scan")});
    auto j = open_page();
    const std::string id = window_of(j);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(row_count(j), 0u);

    // Three findings: three cards in report order, 100 apart, each 92 high
    // and 12 narrower than the list.
    click_item(id, j, "check_rootkits_button");
    j = state_when([](const nlohmann::json& s) { return s["busy_count"] == 0 && row_count(s) == 3; });
    EXPECT_EQ(row_titles(j), (std::vector<std::string>{kSign + "Hidden process", kSign + "Preloaded library",
                                                       kSign + "Promiscuous interface"}));
    EXPECT_EQ(row_details(j),
              (std::vector<std::string>{"pid 4242", "pid 17 loads /dev/shm/x.so", "eth0"}));
    const Rect list = Rect::of(item(j, "findings_list"));
    const auto rows = items(j, "security_finding_row");
    const auto cards = items(j, "finding_card");
    ASSERT_EQ(cards.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Rect row = Rect::of(rows[i]);
        const Rect card = Rect::of(cards[i]);
        EXPECT_EQ(row.y, list.y + 100 * static_cast<int>(i));
        EXPECT_EQ(card.x, list.x);
        EXPECT_EQ(card.y, row.y);
        EXPECT_EQ(card.height, 92);
        EXPECT_EQ(card.width, list.width - 12);
    }
    EXPECT_FALSE(item(j, "findings_scroll_bar")["visible"].get<bool>());
    // The cards are white on the window's background, the titles red.
    const Screenshot shot = screenshot(id);
    ASSERT_FALSE(shot.empty());
    const Rect first = Rect::of(cards[0]);
    EXPECT_TRUE(shot.at(first.x + first.width / 2, first.y + first.height - 4).near(Rgb::hex("#ffffff"), 2));
    EXPECT_TRUE(shot.at(first.x + first.width / 2, first.y + first.height + 4).near(Rgb::hex("#f4f6f9"), 2));
    EXPECT_GT(shot.count_near(Rect::of(item(j, "finding_title_line")), Rgb::hex("#c8372d"), 24), 0);
    // The result goes to the window's notice line, in red.
    EXPECT_NE(j["message_text"], "");
    EXPECT_EQ(j["message_is_error"], true);

    // An integrity report replaces them; twenty findings scroll, with the
    // vertical bar shown.
    click_item(id, j, "check_integrity_button");
    j = state_when([](const nlohmann::json& s) {
        return s["busy_count"] == 0 && s["root"]["security_findings"] == 20 && row_count(s) > 0;
    });
    const auto titles = row_titles(j);
    ASSERT_FALSE(titles.empty());
    EXPECT_LT(titles.size(), 20u) << "rows are built only near the visible range";
    EXPECT_EQ(titles[0], kSign + "Changed file 0");
    for (const auto& t : titles) EXPECT_EQ(t.find("Hidden process"), std::string::npos) << t;
    EXPECT_TRUE(item(j, "findings_scroll_bar")["visible"].get<bool>());
    // And it is drawn while nothing moves: its handle, a fifth of the bar
    // for 20 rows of which about 4 show, stands out from the background.
    const Rect bar = Rect::of(item(j, "findings_scroll_bar"));
    ASSERT_GT(bar.width * bar.height, 0);
    const Screenshot scrolled = screenshot(id);
    ASSERT_FALSE(scrolled.empty());
    const int handle = bar.width * bar.height - scrolled.count_near(bar, Rgb::hex("#f4f6f9"), 6);
    EXPECT_GT(handle, bar.height / 10) << "of " << bar.width << " x " << bar.height;
    if (HasFailure()) scrolled.write_ppm(dir_ / "security-scrolled.ppm");

    // An empty report empties the list; nothing takes its place.
    click_item(id, j, "check_rootkits_button");
    j = state_when([](const nlohmann::json& s) {
        return s["busy_count"] == 0 && s["root"]["security_findings"] == 0 && row_count(s) == 0;
    });
    EXPECT_EQ(j["message_is_error"], false);
    EXPECT_FALSE(item(j, "findings_scroll_bar")["visible"].get<bool>());
    EXPECT_EQ(fake_requests("rootkit_scan").size(), 2u);
    EXPECT_EQ(fake_requests("integrity_check").size(), 1u);
}

// The first rootkit check is held by the fake until the test lets it go.
// A second click meanwhile queues a second check; the buttons stay usable.
// Leaving for home and starting a check there keeps the last report's rows
// on the security page until the new report comes.
TEST_F(SecurityAgainstTheFake, ClicksWhileACheckRunsQueueAndRowsStayUntilTheReport) {
    const std::string fifo = dir_ / "hold";
    const std::string fifo2 = dir_ / "hold2";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(fifo2.c_str(), 0600), 0);
    serve({ScriptedReply::reply(ok_reply(report_json(findings_json(2, "First")))).for_cmd("rootkit_scan").passing(fifo),
           ScriptedReply::reply(ok_reply(report_json(findings_json(2, "Second")))).for_cmd("rootkit_scan"),
           ScriptedReply::reply(ok_reply(report_json(findings_json(1, "Third")))).for_cmd("rootkit_scan").passing(fifo2)});
    auto j = open_page();
    const std::string id = window_of(j);
    ASSERT_FALSE(id.empty());

    click_item(id, j, "check_rootkits_button");
    ASSERT_TRUE(wait_for_requests("rootkit_scan", 1)) << process_->err();
    click_item(id, j, "check_rootkits_button");
    j = state_when([](const nlohmann::json& s) { return s["busy_count"] == 2; }, 5s);
    EXPECT_EQ(j["busy"], true);
    EXPECT_TRUE(item(j, "check_rootkits_button")["enabled"].get<bool>());
    EXPECT_TRUE(item(j, "check_integrity_button")["enabled"].get<bool>());
    EXPECT_EQ(sent_count(j, "BuscarRootkits"), 2u) << j["requests"];

    // Let the first go: the second follows, and its rows stay.
    const int w = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    ::close(w);
    EXPECT_TRUE(wait_for_requests("rootkit_scan", 2));
    j = state_when([](const nlohmann::json& s) {
        return s["busy_count"] == 0 && !row_titles(s).empty() && row_titles(s)[0] == kSign + "Second 0";
    });
    EXPECT_EQ(row_count(j), 2u);

    // Home, and the quick action: the security page comes back with the
    // rows of the last report while the new check runs.
    keys(id, {"Control_L", "1"});
    j = state_when([](const nlohmann::json& s) { return s["page"] == 0 && !Program::item(s, "rootkits_button").is_null(); },
                   5s);
    click_item(id, j, "rootkits_button");
    ASSERT_TRUE(wait_for_requests("rootkit_scan", 3));
    j = state_when([](const nlohmann::json& s) {
        return s["page"] == 3 && s["busy_count"] == 1 && !Program::item(s, "findings_list").is_null();
    }, 5s);
    EXPECT_EQ(row_titles(j), (std::vector<std::string>{kSign + "Second 0", kSign + "Second 1"}));
    const int w2 = ::open(fifo2.c_str(), O_WRONLY);
    ASSERT_GE(w2, 0);
    ::close(w2);
    j = state_when([](const nlohmann::json& s) { return s["busy_count"] == 0 && row_count(s) == 1; });
    EXPECT_EQ(row_titles(j), std::vector<std::string>{kSign + "Third 0"});
}

// A screen reader's Press on either button does what a click does.
TEST_F(SecurityAgainstTheFake, PressThroughTheScreenReaderSendsTheCheck) {
    AtspiBus bus(dir_ / "bus");
    ASSERT_TRUE(bus.ready()) << bus.error();
    serve({ScriptedReply::reply(ok_reply(findings_json(1, "Changed file"))).for_cmd("integrity_check"),
           ScriptedReply::reply(ok_reply(report_json("[]"))).for_cmd("rootkit_scan")});
    std::vector<std::string> env = bus.env();
    start_window({"--pagina", "seguridad"}, env);
    const auto j = state_when([](const nlohmann::json& s) {
        return s.value("window_visible", false) && s["busy_count"] == 0 &&
               !Program::item(s, "check_integrity_button").is_null();
    });
    const std::string integrity = item(j, "check_integrity_button")["text"];
    const std::string rootkits = item(j, "check_rootkits_button")["text"];

    auto pressed = bus.act(process_->pid(), {"push button", integrity}, "Press");
    ASSERT_TRUE(pressed.is_ok()) << pressed.error();
    EXPECT_TRUE(*pressed);
    EXPECT_TRUE(wait_for_requests("integrity_check", 1)) << process_->err();
    EXPECT_EQ(state_when([](const nlohmann::json& s) { return s["busy_count"] == 0 && row_count(s) == 1; })["page"], 3);

    pressed = bus.act(process_->pid(), {"push button", rootkits}, "Press");
    ASSERT_TRUE(pressed.is_ok()) << pressed.error();
    EXPECT_TRUE(*pressed);
    EXPECT_TRUE(wait_for_requests("rootkit_scan", 1)) << process_->err();
    state_when([](const nlohmann::json& s) { return s["busy_count"] == 0 && row_count(s) == 0; });
    EXPECT_EQ(fake_requests("integrity_check").size(), 1u);
}

// ---------------------------------------------------------------------------
// The real service, with only the preload check so that its report depends
// on processes the test controls, and a process of the test's own that
// carries LD_PRELOAD, so the report is never empty.

class SecurityAgainstTheService : public AgainstTheService {
protected:
    void SetUp() override {
        Program::SetUp();
        if (IsSkipped()) return;
        if (!sandbox_) GTEST_SKIP() << "needs root for the mount namespace";
        ASSERT_EQ(::mkdir("/run/vorlandmere-anv", 0755), 0);
        config_ = service::testing::write_test_config(sandbox_->root(), {{"rootkit", {"checks = [\"ld_preload\"]"}}});
        preloaded_.emplace(vorlandmere::testing::Child::spawn({"/usr/bin/env", "LD_PRELOAD=/dev/shm/x.so", "/bin/sleep", "100"}));
        const std::string comm = "/proc/" + std::to_string(preloaded_->pid()) + "/comm";
        ASSERT_TRUE(wait_until([&] { return vorlandmere::testing::read_file(comm) == "sleep\n"; }, 10s));
        start_service();
    }

    void start_service() {
        ServiceOptions o;
        o.args = {"--config", config_};
        service_.emplace(VORLANDMERE_DOVA, o, sandbox_->root());
        ASSERT_TRUE(wait_until([] { return ::access(socket_path, F_OK) == 0; }, 20s)) << service_->err();
    }

    void stop_service() {
        service_->signal(SIGTERM);
        EXPECT_EQ(service_->wait(20), 0) << service_->err();
        service_.reset();
        ::unlink(socket_path);
    }

    // The command-line program's rootkit report from the same service: the
    // title and detail of each finding.
    std::vector<std::pair<std::string, std::string>> cli_findings() {
        auto cli = vorlandmere::run_process({VORLANDMERE_ZIVIZE, "--config", config_, "rootkit", "--json"}, {});
        EXPECT_TRUE(cli.is_ok());
        if (!cli.is_ok()) return {};
        const auto report = nlohmann::json::parse(cli->out, nullptr, false);
        EXPECT_TRUE(report.is_object()) << cli->out << cli->err;
        std::vector<std::pair<std::string, std::string>> out;
        if (!report.is_object()) return out;
        for (const auto& f : report["findings"]) out.emplace_back(f["title"], f["detail"]);
        return out;
    }

    static constexpr const char* socket_path = "/run/vorlandmere-anv/vorlandmere-dova.sock";
    std::optional<vorlandmere::testing::Child> preloaded_;
};

std::vector<std::pair<std::string, std::string>> window_findings(const nlohmann::json& s) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto titles = row_titles(s);
    const auto details = row_details(s);
    for (std::size_t i = 0; i < titles.size() && i < details.size(); ++i)
        out.emplace_back(titles[i].substr(kSign.size()), details[i]);
    return out;
}

// Home's quick action opens the page and shows what the service found: the
// same findings as the command-line program's report. Other programs on
// the machine may come and go with a preloaded library of their own, so
// the window's rows are compared with reports taken just before and after
// it, whenever those two agree.
TEST_F(SecurityAgainstTheService, QuickActionShowsTheServicesFindings) {
    start({}, {"VORLANDMERE_ANV_CONFIG=" + config_});
    auto j = state_when([](const nlohmann::json& s) {
        return s.value("window_visible", false) && s["busy_count"] == 0 && !Program::item(s, "rootkits_button").is_null();
    });
    const std::string id = window_of(j);
    ASSERT_FALSE(id.empty());

    bool compared = false;
    for (int attempt = 0; attempt < 3 && !compared; ++attempt) {
        SCOPED_TRACE(attempt);
        if (attempt > 0) {
            keys(id, {"Control_L", "1"});
            j = state_when([](const nlohmann::json& s) {
                return s["page"] == 0 && !Program::item(s, "rootkits_button").is_null();
            }, 5s);
        }
        const auto before = cli_findings();
        const std::size_t runs = static_cast<std::size_t>(attempt);
        click_item(id, j, "rootkits_button");
        j = state_when([&](const nlohmann::json& s) {
            return s["page"] == 3 && s["busy_count"] == 0 && sent_count(s, "BuscarRootkits") == runs + 1 &&
                   !Program::item(s, "findings_list").is_null() && row_count(s) > 0;
        }, 30s);
        const auto after = cli_findings();
        ASSERT_FALSE(before.empty());
        if (before != after) continue;
        compared = true;
        EXPECT_EQ(window_findings(j), before);
        EXPECT_EQ(j["root"]["security_findings"], before.size());
    }
    EXPECT_TRUE(compared) << "the machine's preloaded processes kept changing";
    EXPECT_EQ(j["message_is_error"], true);
}

// The command-line program's report from the same service, as JSON.
nlohmann::json cli_report(const std::string& config) {
    auto cli = vorlandmere::run_process({VORLANDMERE_ZIVIZE, "--config", config, "rootkit", "--json"}, {});
    EXPECT_TRUE(cli.is_ok());
    return cli.is_ok() ? nlohmann::json::parse(cli->out, nullptr, false) : nlohmann::json();
}

// English and Arabic windows over a service that speaks Spanish: the
// security rows and the events of the check come in the window's language,
// with the check's title where the event names its detection and no id of
// the suite's own anywhere.
TEST_F(SecurityAgainstTheService, RowsAndEventsInTheWindowsLanguage) {
    for (const auto& [lang, code] : {std::pair{i18n::Lang::En, "en"}, std::pair{i18n::Lang::Ar, "ar"}}) {
        SCOPED_TRACE(code);
        std::remove(dump_path().c_str());
        start({"--pagina", "seguridad"}, {"VORLANDMERE_ANV_CONFIG=" + config_, std::string("VORLANDMERE_ANV_LANG=") + code});
        auto j = state_when([](const nlohmann::json& s) {
            return s.value("window_visible", false) && s["busy_count"] == 0 &&
                   !Program::item(s, "check_rootkits_button").is_null();
        });
        const std::string id = window_of(j);
        ASSERT_FALSE(id.empty());
        click_item(id, j, "check_rootkits_button");
        j = state_when([](const nlohmann::json& s) { return s["busy_count"] == 0 && row_count(s) > 0; }, 30s);
        const nlohmann::json report = cli_report(config_);
        ASSERT_TRUE(report.is_object());
        std::vector<std::pair<std::string, std::string>> want;
        for (const auto& f : report["findings"]) {
            // The service's Spanish, as the command line shows it.
            const auto n = static_cast<int64_t>(f["evidence"].size());
            EXPECT_EQ(f["title"], i18n::tr_plural(i18n::Lang::Es, "rk.ld_preload.env.title", n));
            want.emplace_back(i18n::tr_plural(lang, "rk.ld_preload.env.title", n),
                              i18n::tr(lang, "rk.ld_preload.env.detail"));
        }
        ASSERT_FALSE(want.empty());
        // Other programs may come and go with a preloaded library of their
        // own: the counts may differ, the words may not.
        const auto shown = window_findings(j);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown[0].second, want[0].second);
        // The count is the window's own run; its title is that count in the
        // window's words and plural form.
        bool titled = false;
        for (int64_t n = 1; n <= 4096 && !titled; ++n)
            titled = shown[0].first == i18n::tr_plural(lang, "rk.ld_preload.env.title", n);
        EXPECT_TRUE(titled) << shown[0].first;

        keys(id, {"Control_L", "6"});
        j = state_when([](const nlohmann::json& s) {
            return s["page"] == 5 && s["busy_count"] == 0 && !Program::item(s, "event_detections").is_null();
        }, 10s);
        const std::string title = i18n::tr(lang, "rk.check.ld_preload");
        bool named = false;
        for (const auto& d : items(j, "event_detections")) named = named || d.value("text", "") == title;
        EXPECT_TRUE(named) << j["items"]["event_detections"].dump();
        for (const auto& [name, places] : j["items"].items())
            for (const auto& place : places) {
                const std::string text = place.value("text", "");
                EXPECT_EQ(text.find("Rootkit.Check"), std::string::npos) << name << ": " << text;
                EXPECT_EQ(text.find("ld_preload"), std::string::npos) << name << ": " << text;
            }
        for (const auto& f : items(j, "event_folder")) EXPECT_EQ(f.value("text", "").find("pid "), std::string::npos);
        process_->signal(SIGKILL);
        process_->wait(10);
    }
}

// The service stopped under the window and started again: the home page
// shows the service's state within one status refresh, a request while it
// is gone ends in a red notice, and after the restart the next click works
// without restarting the window.
TEST_F(SecurityAgainstTheService, StoppedAndRestartedService) {
    start({"--pagina", "seguridad"}, {"VORLANDMERE_ANV_CONFIG=" + config_});
    auto j = state_when([](const nlohmann::json& s) {
        return s.value("window_visible", false) && s["busy_count"] == 0 &&
               !Program::item(s, "check_rootkits_button").is_null();
    });
    const std::string id = window_of(j);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(j["rootkit_text"], "\u2014") << "no rootkit run yet";

    click_item(id, j, "check_rootkits_button");
    j = state_when([](const nlohmann::json& s) { return s["busy_count"] == 0 && row_count(s) > 0; }, 30s);
    const std::string found = j["message_text"];
    const auto rows = window_findings(j);

    // The run is now part of the service's status; the window's periodic
    // status request (every 6 s) brings it to the home page.
    keys(id, {"Control_L", "1"});
    j = state_when([](const nlohmann::json& s) { return s["rootkit_text"] != "\u2014"; }, 10s);
    auto status = vorlandmere::run_process({VORLANDMERE_ZIVIZE, "--config", config_, "estado", "--json"}, {});
    ASSERT_TRUE(status.is_ok());
    const auto cli = nlohmann::json::parse(status->out, nullptr, false);
    ASSERT_TRUE(cli.is_object()) << status->out;
    EXPECT_EQ(j["rootkit_text"], std::to_string(cli["rootkit_findings"].get<int>()));
    EXPECT_EQ(j["home_state"], 1) << "unreviewed findings call for attention";

    // Gone: the next request ends in a red notice and the rows stay. The
    // service goes right after a status refresh, so that the click, not
    // the next refresh, is that request.
    keys(id, {"Control_L", "4"});
    j = state_when([](const nlohmann::json& s) {
        return s["page"] == 3 && !Program::item(s, "check_rootkits_button").is_null();
    }, 5s);
    const std::size_t refreshes = sent_count(j, "Estado");
    j = state_when([&](const nlohmann::json& s) { return sent_count(s, "Estado") > refreshes && s["busy_count"] == 0; },
                   10s);
    stop_service();
    click_item(id, j, "check_rootkits_button");
    j = state_when([&](const nlohmann::json& s) {
        return s["busy_count"] == 0 && sent_count(s, "BuscarRootkits") == 2 && s["message_text"] != found &&
               s["message_text"] != "";
    }, 15s);
    EXPECT_EQ(j["message_is_error"], true);
    EXPECT_EQ(window_findings(j), rows);

    // While it is gone the window waits for it: the next status refresh
    // ends too, told as the lost service, never answered in the window's
    // own process.
    const std::size_t down = sent_count(j, "Estado");
    j = state_when([&](const nlohmann::json& s) { return sent_count(s, "Estado") > down && s["busy_count"] == 0; },
                   10s);

    // Back: the next click reaches the new service.
    start_service();
    click_item(id, j, "check_rootkits_button");
    j = state_when([&](const nlohmann::json& s) {
        return s["busy_count"] == 0 && sent_count(s, "BuscarRootkits") == 3 && s["message_text"] == found;
    }, 30s);
    EXPECT_TRUE(process_->running());
    EXPECT_FALSE(window_findings(j).empty());
    // It was the new service that ran the check.
    auto restarted = vorlandmere::run_process({VORLANDMERE_ZIVIZE, "--config", config_, "estado", "--json"}, {});
    ASSERT_TRUE(restarted.is_ok());
    const auto after = nlohmann::json::parse(restarted->out, nullptr, false);
    ASSERT_TRUE(after.is_object()) << restarted->out;
    EXPECT_FALSE(after["rootkit_last_run_secs"].is_null()) << restarted->out;
}

}  // namespace
}  // namespace vorlandmere::gui::testing
