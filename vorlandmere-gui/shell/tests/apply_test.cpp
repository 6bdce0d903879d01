// The reply side of the window: the timer's refresh requests, the busy
// counter, and what each reply writes into the window state, checked
// against the catalog's own texts.
#include "vorlandmere/gui/apply.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vorlandmere::gui {
namespace {

using i18n::Lang;

// Positions of the alternatives in `PeticionTrabajador`, compared below with `p.index()`. They are
// written by hand, so moving an alternative in the variant means changing them here too, or the
// tests compare the wrong requests.
constexpr std::size_t kEstado = 0, kListarCuarentena = 4, kEstadoCortafuegos = 10;

// A window with its reply channel, whose requests are recorded by tag. With
// `answer` set, the fake worker answers each request at once with one reply
// that ends it, as the real worker would a little later.
struct Window {
    RootState w;
    std::vector<std::size_t> sent;
    bool answer = false;
    std::pair<Sender<RespuestaTrabajador>, Receiver<RespuestaTrabajador>> replies =
        make_unbounded_channel<RespuestaTrabajador>();
    // The true returned at the end tells `Requests` that the request was taken, so it is counted.
    // An answer is merely queued in `replies` here; the counter falls when a later `tick` or
    // `drain` applies it.
    Requests out{[this](PeticionTrabajador p) {
        sent.push_back(p.index());
        if (answer) {
            if (p.index() == kEstadoCortafuegos) {
                // The service still reports the change as pending.
                respuesta::Cortafuegos fw;
                // The countdown is handed back as the pending seconds, so it stays at 0 or above
                // through the whole run and the timer goes on asking. The check also keeps -1 out
                // of the unsigned cast, where it would become a huge number.
                if (w.fw_countdown >= 0) fw.estado.pendiente_segundos = static_cast<uint64_t>(w.fw_countdown);
                replies.first.send(std::move(fw));
            }
            else
                replies.first.send(respuesta::Estado{});
        }
        return true;
    }};
    ReplyTimer timer{"/etc/vorlandmere/vorlandmere-anv/vorlandmere-anv.toml", Lang::En, 0};

    void reply(RespuestaTrabajador r) { replies.first.send(std::move(r)); }
    // One tick; what it sent.
    std::vector<std::size_t> tick() {
        sent.clear();
        aplicar_respuestas(w, out, replies.second, timer);
        return sent;
    }
    // Applies what waits in the channel without counting a tick, so `sent` then holds just the
    // requests that the replies themselves caused.
    void drain(Lang lang = Lang::En) {
        sent.clear();
        aplicar_estado(w, out, replies.second, lang, timer.config_path);
    }
};

// Firewall requests fall on multiples of 7 and status requests on multiples of 40. The run is 280
// ticks long because 280 = 7 * 40 is the first tick that belongs to both, and 280 / 7 gives the 40
// firewall requests expected.
TEST(ReplyTimer, RefreshRequestsByTickPageAndCountdown) {
    const std::vector<std::size_t> none, fw{kEstadoCortafuegos}, st{kEstado}, both{kEstadoCortafuegos, kEstado};
    struct Case {
        int32_t page;
        int32_t countdown;
        std::vector<std::size_t> at7, at40, at280;
        std::size_t firewall_requests;  // over 280 ticks
    };
    // A countdown of 0 still counts as a pending change; a negative one does not. The last row has
    // a countdown running on another page, and the firewall is not asked about there.
    const Case cases[] = {
        {kPageFirewall, 30, fw, st, both, 40},
        {kPageFirewall, 0, fw, st, both, 40},
        {kPageFirewall, -1, none, st, st, 0},
        {kPageEvents, 30, none, st, st, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "page " << c.page << " countdown " << c.countdown);
        Window win;
        // Without answers the first status request, at tick 40, would stay outstanding and hold
        // back the one expected at tick 280.
        win.answer = true;
        win.w.page = c.page;
        win.w.fw_countdown = c.countdown;
        std::map<uint32_t, std::vector<std::size_t>> by_tick;
        std::size_t firewall = 0;
        for (uint32_t t = 1; t <= 280; ++t) {
            // The checks below need a tick to apply the waiting replies before it sends. In the
            // other order the fake worker's answers would be applied in the same tick, and the
            // counter would read 0 after a send.
            auto s = win.tick();
            for (std::size_t tag : s) firewall += tag == kEstadoCortafuegos;
            // What a tick sent is in flight until the next tick applies its
            // answers.
            EXPECT_EQ(win.w.busy_count, static_cast<int32_t>(s.size()));
            EXPECT_EQ(win.w.busy, !s.empty());
            by_tick[t] = std::move(s);
        }
        EXPECT_EQ(by_tick[7], c.at7);
        EXPECT_EQ(by_tick[40], c.at40);
        EXPECT_EQ(by_tick[280], c.at280);
        EXPECT_EQ(by_tick[1], none);
        EXPECT_EQ(by_tick[41], none);
        EXPECT_EQ(firewall, c.firewall_requests);
    }
}

// One window runs through ticks 1 to 160 without a restart, so the tick numbers in the loops carry
// on from each other. `answer` stays false and the replies are queued by hand between the loops.
TEST(ReplyTimer, NoPeriodicStatusWhileOneIsOutstanding) {
    Window win;
    // A status request from elsewhere is still unanswered at tick 40.
    win.out.send(win.w, peticion::Estado{});
    EXPECT_EQ(win.w.busy_count, 1);
    for (int t = 1; t < 40; ++t) EXPECT_TRUE(win.tick().empty());
    EXPECT_TRUE(win.tick().empty()) << "tick 40";
    EXPECT_TRUE(win.out.status_outstanding());

    win.reply(respuesta::Estado{});
    for (int t = 41; t < 80; ++t) EXPECT_TRUE(win.tick().empty());
    EXPECT_EQ(win.w.busy_count, 0);
    EXPECT_EQ(win.tick(), std::vector<std::size_t>{kEstado}) << "tick 80";
    EXPECT_EQ(win.w.busy_count, 1);

    // A status request that fails still ends: the next period asks again.
    win.reply(respuesta::Error{"connection refused", true});
    for (int t = 81; t < 120; ++t) win.tick();
    EXPECT_EQ(win.tick(), std::vector<std::size_t>{kEstado}) << "tick 120";

    // Replies end requests oldest first: once the status is answered, a
    // rootkit run still going behind it holds back no status.
    win.out.send(win.w, peticion::BuscarRootkits{});
    // In flight now are the status of tick 120 and then the rootkit run. This one reply takes the
    // status off the front, which leaves a count of 1 that belongs to the run.
    win.reply(respuesta::Estado{});
    for (int t = 121; t < 160; ++t) win.tick();
    EXPECT_EQ(win.w.busy_count, 1);
    EXPECT_EQ(win.tick(), std::vector<std::size_t>{kEstado}) << "tick 160";
}

// A refused request gets no reply, so counting it would leave the window busy with nothing to
// lower the counter again.
TEST(ReplyTimer, FailedSendRaisesNothing) {
    RootState w;
    Requests gone([](PeticionTrabajador) { return false; });
    EXPECT_FALSE(gone.send(w, peticion::Estado{}));
    EXPECT_EQ(w.busy_count, 0);
    EXPECT_FALSE(gone.status_outstanding());

    // Through the real channel once the worker has gone.
    auto [canales, worker] = make_canales();
    worker.peticiones.close();
    Requests out(channel_sink(std::move(canales.peticiones)));
    EXPECT_FALSE(out.send(w, peticion::Estado{}));
    EXPECT_EQ(w.busy_count, 0);
}

// The replies are queued before the single `drain`, which must take the whole queue in order.
// Rootkit and integrity findings share one list, so the empty integrity result that comes second
// removes the row of the first.
TEST(ApplyReplies, WaitingRepliesAppliedInOrderEachLoweringOnce) {
    Window win;
    win.out.send(win.w, peticion::BuscarRootkits{});
    win.out.send(win.w, peticion::VerificarIntegridad{});
    ASSERT_EQ(win.w.busy_count, 2);

    records::Report report;
    report.findings.push_back({"hidden_procs", records::Severity::High, "Hidden process", "pid 4242", {}});
    win.reply(respuesta::Rootkits{report});
    win.reply(respuesta::Integridad{{}});
    win.reply(respuesta::Error{"service gone", false});
    win.drain();
    // Three replies against two requests: the counter stops at 0.
    EXPECT_EQ(win.w.busy_count, 0);
    EXPECT_FALSE(win.w.busy);
    EXPECT_EQ(win.out.in_flight(), 0u);
    // The later reply of each kind is what shows.
    EXPECT_TRUE(win.w.security_findings.empty());
    EXPECT_EQ(win.w.message_text, "service gone");
    EXPECT_TRUE(win.w.message_is_error);
    EXPECT_TRUE(win.sent.empty());
}

// A path scan that fails before its first file (its workers' connections
// refused) ends with an error: the scan page takes a new scan, while an
// error that answers another request leaves a running scan alone.
TEST(ApplyReplies, AnErrorEndsTheScanOnlyWhenItAnswersTheScan) {
    Window win;
    win.w.scanning = true;
    // The order of these two sends decides the test: requests end oldest first, so the first error
    // is matched with the status and the second with the scan.
    win.out.send(win.w, peticion::Estado{});
    win.out.send(win.w, peticion::Analizar{{"/home/ana"}, true});
    win.reply(respuesta::Error{"refused", false});
    win.drain();
    EXPECT_TRUE(win.w.scanning) << "the error answered the status request";
    win.reply(respuesta::Error{"refused", true});
    win.drain();
    EXPECT_FALSE(win.w.scanning);
    EXPECT_EQ(win.w.busy_count, 0);
}

// A progress reply is an interim message: it must leave its request in flight, or the window would
// stop looking busy while the scan still runs. A done reply ends one request and then sends two
// refreshes that raise the counter themselves.
TEST(ApplyReplies, ProgressKeepsCounterAndDoneRefreshesCounted) {
    Window win;
    win.out.send(win.w, peticion::Analizar{{"/home/ana"}, true});
    win.reply(respuesta::Progreso{"/home/ana/a", 64, 0});
    win.drain();
    EXPECT_EQ(win.w.busy_count, 1);
    EXPECT_TRUE(win.sent.empty());

    win.out.send(win.w, peticion::EliminarCuarentena{"0123"});
    EXPECT_EQ(win.w.busy_count, 2);
    win.reply(respuesta::Hecho{"Deleted."});
    win.drain();
    EXPECT_EQ(win.sent, (std::vector<std::size_t>{kEstado, kListarCuarentena}));
    // 2 - 1 for the reply + 2 for the refreshes.
    EXPECT_EQ(win.w.busy_count, 3);
    EXPECT_EQ(win.w.message_text, "Deleted.");
    EXPECT_FALSE(win.w.message_is_error);
}

TEST(ApplyReplies, ClosedReplyChannelIsQuiet) {
    auto [canales, worker] = make_canales();
    worker.respuestas.send(respuesta::Hecho{"ok"});
    // Assigning an empty pair of ends drops the worker's reply sender, which closes the channel.
    // The reply already queued can still be taken out.
    worker = ExtremosTrabajador{};  // the worker ended
    RootState w;
    std::vector<std::size_t> sent;
    Requests out([&](PeticionTrabajador p) {
        sent.push_back(p.index());
        return true;
    });
    aplicar_estado(w, out, canales.respuestas, Lang::En, "");
    EXPECT_EQ(w.message_text, "ok");  // what was sent before still counts
    // The second pass finds the channel empty and closed. The count below stays at the two
    // refreshes that the done reply caused in the first pass.
    aplicar_estado(w, out, canales.respuestas, Lang::En, "");
    EXPECT_EQ(sent.size(), 2u);
}

TEST(GroupedDigits, SeparatorPerLanguage) {
    struct Case {
        Lang lang;
        uint64_t n;
        const char* text;
    };
    // French groups with U+202F and Russian with U+00A0, both no-break spaces, so a number is not
    // split over two lines. The later rows are the edges: three digits or fewer get no separator,
    // 123456 gets none in front, and the largest 64-bit value has 20 digits and so six separators.
    const Case cases[] = {
        {Lang::Es, 1234567, "1.234.567"},
        {Lang::En, 1234567, "1,234,567"},
        {Lang::Fr, 1234567, "1\u202F234\u202F567"},
        {Lang::Ru, 1234567, "1\u00A0234\u00A0567"},
        {Lang::De, 1234567, "1.234.567"},
        {Lang::Ja, 1234567, "1,234,567"},
        {Lang::He, 1234567, "1,234,567"},
        {Lang::Eo, 1234567, "1.234.567"},
        {Lang::Es, 999, "999"},
        {Lang::Fr, 0, "0"},
        {Lang::En, 1000, "1,000"},
        {Lang::En, 123456, "123,456"},
        {Lang::En, UINT64_MAX, "18,446,744,073,709,551,615"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(grouped_digits(c.n, c.lang), c.text) << i18n::lang_code(c.lang) << " " << c.n;
}

// The fixed values are chosen for the checks: 1234567 needs grouping, and 3000000000 rules are
// more than a signed 32-bit integer can hold. Without a `rootkit_last_run` the page shows a dash
// in place of the number of findings.
records::Status status(uint64_t rootkit_findings, bool realtime, uint64_t quarantine,
                       std::optional<uint64_t> rootkit_last_run) {
    records::Status s;
    s.realtime_enabled = realtime;
    s.sensors_active = true;
    s.watched_filesystems = 3;
    s.hash_signatures = 1234567;
    s.rules = 3000000000;
    s.quarantine_items = quarantine;
    s.rootkit_findings = rootkit_findings;
    s.rootkit_last_run_secs = rootkit_last_run;
    return s;
}

// The order of precedence is rootkit findings, then protection turned off, then the protected
// state, whose detail names the quarantine if it holds files. The first case has 2 findings and
// protection off together, and the findings win.
TEST(StatusReply, OverallStateFirstMatchWins) {
    struct Case {
        records::Status s;
        int32_t state;
        const char* title;
        const char* detail;
        const char* rootkit_text;
    };
    const Case cases[] = {
        {status(2, false, 0, 600), kHomeAttention, "Attention required", "2 findings of rootkit not reviewed", "2"},
        {status(1, true, 4, std::nullopt), kHomeAttention, "Attention required", "1 finding of rootkit not reviewed",
         "\u2014"},
        {status(0, false, 0, 600), kHomeProtectionOff, "Protection disabled", "Real-time protection is turned off", "0"},
        {status(0, true, 3, 600), kHomeProtected, "Host protected", "3 files in quarantine", "0"},
        {status(0, true, 0, std::nullopt), kHomeProtected, "Host protected", "No active threats", "\u2014"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        Window win;
        win.w.home_state = 7;  // stale
        win.reply(respuesta::Estado{c.s});
        win.drain();
        EXPECT_EQ(win.w.home_state, c.state);
        EXPECT_EQ(win.w.home_state_title, c.title);
        EXPECT_EQ(win.w.home_state_detail, c.detail);
        EXPECT_EQ(win.w.rootkit_text, c.rootkit_text);
        EXPECT_EQ(win.w.realtime_on, c.s.realtime_enabled);
        EXPECT_TRUE(win.w.sensors_on);
        EXPECT_EQ(win.w.watched_text, "3 filesystems watched");
        EXPECT_EQ(win.w.signatures_text, "1,234,567");
        // Wrapped to 32 bits, 3000000000 would come out as -1294967296.
        EXPECT_EQ(win.w.rule_count, 2147483647);  // clamped, not wrapped
        EXPECT_EQ(win.w.quarantine_count, static_cast<int32_t>(c.s.quarantine_items));
        // A status reply must not ask for anything, or one answer would bring on the next request
        // without end.
        EXPECT_TRUE(win.sent.empty());
    }
}

TEST(StatusReply, SpanishTextsAndSingular) {
    Window win;
    records::Status s = status(0, true, 1, 5);
    s.watched_filesystems = 1;
    // Replaces the 1 given to `status` above. 5000000000 is beyond 32 bits even unsigned, and cut
    // down it would read 705032704.
    s.quarantine_items = 5000000000;
    win.reply(respuesta::Estado{s});
    win.drain(Lang::Es);
    EXPECT_EQ(win.w.watched_text, "1 sistema de archivos vigilado");
    EXPECT_EQ(win.w.signatures_text, "1.234.567");
    EXPECT_EQ(win.w.home_state_title, "Equipo protegido");
    // The text keeps the true count; only the 32-bit integer is clamped.
    EXPECT_EQ(win.w.home_state_detail, "5000000000 archivos en cuarentena");
    EXPECT_EQ(win.w.quarantine_count, 2147483647);
}

// A reply that means the service is gone says so in the window's words,
// never as the system error that showed it, and keeps the last state on
// the home page, marked; the next status clears both.
TEST(StatusReply, LostServiceKeepsTheLastStateMarkedUntilItAnswers) {
    for (const Lang lang : {Lang::Es, Lang::En, Lang::Ar}) {
        SCOPED_TRACE(static_cast<int>(lang));
        Window win;
        win.reply(respuesta::Estado{status(0, true, 0, 600)});
        win.drain(lang);
        const RootState before = win.w;
        // The third field marks the loss of the service: with it false, as further down, the
        // reply's own text is shown and nothing is marked stale.
        win.reply(respuesta::Error{"Broken pipe (os error 32)", true, true});
        win.drain(lang);
        EXPECT_EQ(win.w.message_text, i18n::tr(lang, "gui.no_backend"));
        EXPECT_TRUE(win.w.message_is_error);
        EXPECT_TRUE(win.w.status_stale);
        EXPECT_EQ(win.w.home_state, before.home_state);
        EXPECT_EQ(win.w.home_state_title, before.home_state_title);
        EXPECT_EQ(win.w.home_state_detail, i18n::tr(lang, "gui.state.stale"));
        EXPECT_EQ(win.w.signatures_text, before.signatures_text);

        win.reply(respuesta::Estado{status(0, true, 0, 600)});
        win.drain(lang);
        EXPECT_FALSE(win.w.status_stale);
        EXPECT_EQ(win.w.message_text, "");
        EXPECT_EQ(win.w.home_state_detail, before.home_state_detail);
    }
    // A failure that is not the service's loss (local mode, a refused
    // request) shows its own text and marks nothing.
    Window win;
    win.reply(respuesta::Error{"the firewall needs the service", false, false});
    win.drain();
    EXPECT_EQ(win.w.message_text, "the firewall needs the service");
    EXPECT_FALSE(win.w.status_stale);
    // Another message written after the loss stays when the service is back.
    win.reply(respuesta::Error{"x", true, true});
    win.drain();
    // Stands for a notice written by another part of the window. The returning status may clear
    // the message only while it is still the one about the loss.
    win.w.message_text = "Scan finished";
    win.reply(respuesta::Estado{status(0, true, 0, 600)});
    win.drain();
    EXPECT_EQ(win.w.message_text, "Scan finished");
}

// Findings arrive in the service's language (Spanish here) and are shown in
// the window's; a text of no known check is shown as it came.
TEST(SecurityReplies, FindingsInTheWindowsLanguage) {
    // Builds a finding as the service would send it: finished Spanish text with the count 2
    // already inside it, and two evidence lines. The window gets no catalog key, so it has to work
    // out the check and the number again from what the finding holds.
    const auto es_finding = [](const char* title, const char* detail) {
        return records::Finding{"x", records::Severity::High, i18n::tr_plural(Lang::Es, title, 2),
                                i18n::tr(Lang::Es, detail), {"pid 1 (a)", "pid 2 (b)"}};
    };
    for (const Lang lang : {Lang::En, Lang::Ar}) {
        Window win;
        records::Report report;
        report.findings = {es_finding("rk.deleted_exe.memory.title", "rk.deleted_exe.memory.detail"),
                           records::Finding{"y", records::Severity::Low, "raw title", "raw detail", {}}};
        win.reply(respuesta::Rootkits{report});
        win.drain(lang);
        ASSERT_EQ(win.w.security_findings.size(), 2u);
        EXPECT_EQ(win.w.security_findings[0].title_text, i18n::tr_plural(lang, "rk.deleted_exe.memory.title", 2));
        EXPECT_EQ(win.w.security_findings[0].detail_text, i18n::tr(lang, "rk.deleted_exe.memory.detail"));
        // In a `FindingRow` the detail comes before the title, the reverse of their order in
        // `Finding`.
        EXPECT_EQ(win.w.security_findings[1], (FindingRow{"raw detail", "raw title"}));

        win.reply(respuesta::Integridad{{es_finding("rk.integrity.modified.title", "rk.integrity.modified.detail")}});
        win.drain(lang);
        ASSERT_EQ(win.w.security_findings.size(), 1u);
        EXPECT_EQ(win.w.security_findings[0].title_text, i18n::tr_plural(lang, "rk.integrity.modified.title", 2));
    }
}

// The folder the scan is in, so a progress line says where it is.
TEST(ScanReplies, ProgressShowsTheFolderOfThePath) {
    // The folder is what stands before the last slash. The root keeps its slash, a path without
    // one gives empty brackets, and a trailing slash is cut off as if an empty file name followed
    // it.
    const std::pair<const char*, const char*> cases[] = {
        {"/home/ana/Descargas/doc.pdf", "  (/home/ana/Descargas)"},
        {"/doc.pdf", "  (/)"},
        {"x", "  ()"},
        {"/home/ana/", "  (/home/ana)"},
    };
    for (const auto& [path, tail] : cases) {
        Window win;
        win.reply(respuesta::Progreso{path, 128, 1});
        win.drain();
        EXPECT_EQ(win.w.scan_status, std::string("Scanning… 128 files · 1 threat") + tail);
    }
}

records::ScanResult report_with(std::vector<std::pair<const char*, records::Severity>> detections) {
    records::ScanResult r;
    for (auto& [name, sev] : detections) r.report.detections.push_back({name, records::DetectionKind::Rule, sev, "", {}});
    return r;
}

TEST(ScanReplies, FinishedWithProblemLinesAndThreatNames) {
    using records::Severity;
    Window win;
    win.w.scanning = true;
    win.out.send(win.w, peticion::Analizar{{"/srv"}, true});
    respuesta::AnalisisTerminado done;
    // The counts are set by hand and nothing here ties them to the lists: `con_amenaza` is 3 to
    // match the three entries put into `amenazas`.
    done.analizados = 120;
    done.con_amenaza = 3;
    done.denegados = 2;
    done.fallidos = 1;
    // The name shown is the one of highest severity, and on a tie the later detection: Second.High
    // beats First.High here. The next file has Critical before Low, which shows that being last is
    // not enough.
    done.amenazas.push_back({"/srv/a", report_with({{"Eicar.Medium", Severity::Medium},
                                                    {"First.High", Severity::High},
                                                    {"Second.High", Severity::High}})});
    done.amenazas.back().resultado.action = records::Action::quarantined("q-17");
    done.amenazas.push_back({"/srv/b", report_with({{"Crit", Severity::Critical}, {"Low", Severity::Low}})});
    // Found, though not all of it could be scanned.
    done.amenazas.push_back({"/srv/c", report_with({})});
    done.amenazas.back().resultado.report.timed_out = true;
    // Nothing found in what could be scanned: not clean either.
    done.parciales.push_back({"/srv/d", report_with({})});
    done.parciales.back().resultado.report.incomplete = {"archive nested too deep", "member too large"};
    win.reply(std::move(done));
    win.drain();

    EXPECT_FALSE(win.w.scanning);
    EXPECT_EQ(win.w.scan_status,
              "Result: 120 files, 3 threats\n"
              "2 files not scanned: no permission to read them\n"
              "1 file could not be scanned\n"
              "scanned only in part (not counted as clean): 1");
    EXPECT_EQ(win.w.message_text,
              "Scan finished: 120 files, 3 threats."
              " \u00B7 2 files not scanned: no permission to read them"
              " \u00B7 1 file could not be scanned"
              " \u00B7 scanned only in part (not counted as clean): 1");
    EXPECT_TRUE(win.w.message_is_error);
    const std::string partial = "Scanned only in part: does not count as clean";
    // The file /srv/c has no detection name, so the plain word for a threat stands in. It was cut
    // short by the time limit and still counts as a threat, with the remark added to its action;
    // the last field is true just for the row from `parciales`.
    EXPECT_EQ(win.w.scan_threats,
              (std::vector<ScanThreatRow>{
                  {"Second.High", "/srv/a", "moved to quarantine (q-17)", false},
                  {"Crit", "/srv/b", "no action (report only)", false},
                  {"threat", "/srv/c", "no action (report only) \u00B7 " + partial, false},
                  {partial, "/srv/d", "archive nested too deep; member too large", true},
              }));
    // Threats may have been quarantined: refreshes follow, each counted.
    EXPECT_EQ(win.sent, (std::vector<std::size_t>{kEstado, kListarCuarentena}));
    // 1 for the scan request, less 1 for this reply, plus 2 for the refreshes.
    EXPECT_EQ(win.w.busy_count, 2);
}

TEST(ScanReplies, StoppedScanSaysItsTotalsAreOfPartOfTheFiles) {
    Window win;
    win.w.scanning = true;
    respuesta::AnalisisTerminado done;
    done.analizados = 70;
    done.detenido = true;
    win.reply(std::move(done));
    win.drain();
    EXPECT_FALSE(win.w.scanning);
    EXPECT_EQ(win.w.scan_status, "Result: 70 files, 0 threats\nStopped before the end: not everything was scanned.");
    EXPECT_EQ(win.w.message_text, "Scan stopped: 70 files, 0 threats.");
    EXPECT_FALSE(win.w.message_is_error);
}

TEST(ScanReplies, CleanFinishIsANoticeAndAsksNothing) {
    Window win;
    win.w.scan_threats = {{"old", "/old", "", false}};
    respuesta::AnalisisTerminado done;
    done.analizados = 1;
    // Files counted in `sin_permiso` were already handled by the real-time protection, so unlike
    // threats they do not make the notice an error.
    done.sin_permiso = 4;
    win.reply(std::move(done));
    win.drain();
    EXPECT_EQ(win.w.scan_status, "Result: 1 file, 0 threats\n4 files blocked by real-time protection (already handled)");
    EXPECT_EQ(win.w.message_text,
              "Scan finished: 1 file, 0 threats. \u00B7 4 files blocked by real-time protection (already handled)");
    EXPECT_FALSE(win.w.message_is_error);
    EXPECT_TRUE(win.w.scan_threats.empty());
    // Without threats this scan cannot have put anything into quarantine, so no refresh follows.
    EXPECT_TRUE(win.sent.empty());
}

// The two kinds of reply write the same list and the same notice. One finding is enough to make
// the notice an error.
TEST(SecurityReplies, FindingsReplaceTheListWhole) {
    Window win;
    records::Report report;
    report.findings.push_back({"kmod", records::Severity::High, "Hidden module", "rk_mod", {}});
    report.findings.push_back({"preload", records::Severity::Critical, "Preload hijack", "/etc/ld.so.preload", {}});
    win.reply(respuesta::Rootkits{report});
    win.drain();
    EXPECT_EQ(win.w.security_findings,
              (std::vector<FindingRow>{{"rk_mod", "Hidden module"}, {"/etc/ld.so.preload", "Preload hijack"}}));
    EXPECT_EQ(win.w.message_text, "Rootkits: 2 findings.");
    EXPECT_TRUE(win.w.message_is_error);

    // An integrity run with nothing found empties the rootkit rows.
    win.reply(respuesta::Integridad{{}});
    win.drain();
    EXPECT_TRUE(win.w.security_findings.empty());
    EXPECT_EQ(win.w.message_text, "Integrity: system binaries OK.");
    EXPECT_FALSE(win.w.message_is_error);

    win.reply(respuesta::Integridad{{{"dpkg", records::Severity::Medium, "Changed file", "/usr/bin/ls", {}}}});
    win.drain();
    EXPECT_EQ(win.w.message_text, "Integrity: 1 problem.");
    EXPECT_TRUE(win.w.message_is_error);

    win.reply(respuesta::Rootkits{});
    win.drain();
    EXPECT_TRUE(win.w.security_findings.empty());
    EXPECT_EQ(win.w.message_text, "Rootkits: nothing found.");
    EXPECT_FALSE(win.w.message_is_error);
}

TEST(QuarantineReply, RowsAndCount) {
    Window win;
    records::Item named, bare;
    named.id = "aa";
    named.original_path = "/home/ana/x.exe";
    named.detections.push_back({"First", records::DetectionKind::Hash, records::Severity::Low, "", {}});
    // The later detection is the more severe, yet the row shows First: quarantine rows take the
    // first detection, not the worst as scan rows do.
    named.detections.push_back({"Second", records::DetectionKind::Rule, records::Severity::Critical, "", {}});
    bare.id = "bb";
    bare.original_path = "/tmp/y";
    win.reply(respuesta::Cuarentena{{named, bare}});
    win.drain();
    EXPECT_EQ(win.w.quarantine_rows,
              (std::vector<QuarantineRow>{{"aa", "/home/ana/x.exe", "First"}, {"bb", "/tmp/y", "-"}}));
    EXPECT_EQ(win.w.quarantine_count, 2);

    win.reply(respuesta::Cuarentena{});
    win.drain();
    EXPECT_TRUE(win.w.quarantine_rows.empty());
    EXPECT_EQ(win.w.quarantine_count, 0);
}

TEST(Canales, EachSideSeesTheOtherGo) {
    auto [canales, worker] = make_canales();
    // Requests queue without bound while the worker is busy.
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(canales.peticiones.try_send(peticion::Estado{}).has_value());
    // Dropping the sender closes the channel but keeps what is queued, so the loop below takes the
    // 1000 requests and then ends. If the close were not seen, `recv` would wait for ever.
    canales.peticiones.reset();  // the window closed
    int taken = 0;
    while (worker.peticiones.recv()) ++taken;
    EXPECT_EQ(taken, 1000);

    worker.respuestas.reset();  // the worker ended
    // The error must be `Closed`, not the one for an empty channel, so that the window can tell a
    // worker that ended from one that is merely quiet.
    EXPECT_EQ(canales.respuestas.try_recv().error, RecvError::Closed);
}

}  // namespace
}  // namespace vorlandmere::gui
