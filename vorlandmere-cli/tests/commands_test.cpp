// The commands the dispatch runs itself, against the scripted fake service:
// the manual, events, quarantine, integrity and rootkit checks, update,
// reload and telemetry.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "program_in_sandbox.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/lines.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/client/help.hpp"
#include "vorlandmere/client/help_sections.hpp"
#include "vorlandmere/client/json_salida.hpp"
#include "vorlandmere/client/testing/fake_service.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/quarantine/store.hpp"
#include "vorlandmere/records/quarantine_item.hpp"
#include "vorlandmere/records/rootkit_report.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/zivize/text_forms.hpp"
#include "vorlandmere/zivize/commands.hpp"
#include "vorlandmere/zivize/entry.hpp"

namespace vorlandmere::zivize {
namespace {

using client::testing::error_reply;
using client::testing::FakeService;
using client::testing::ok_reply;
using client::testing::ScriptedReply;

const i18n::Lang es = i18n::Lang::Es;
// Expected texts come from the Spanish catalog by key, so rewording an entry breaks no test, while
// a wrong key or argument does.
std::string t(const char* key, const i18n::Args& args = {}) { return i18n::tr_args(es, key, args); }
std::string tp(const char* key, int64_t n, const i18n::Args& args = {}) { return i18n::tr_plural(es, key, n, args); }

struct Captured {
    std::string out, err;
    // 255 stands for "no result yet", so that a run whose result was never stored cannot pass for
    // a success.
    CommandResult result = uint8_t{255};
    // Empty after a success, which lets the tests append it to failure messages without asking
    // first.
    std::string error() const { return result.is_err() ? client::to_string(result.error()) : ""; }
    // An error gives -1, so comparing with an exit status also fails when the command returned an
    // error instead of one.
    int status() const { return result.is_ok() ? *result : -1; }
};

// Standard output and error of one run, in memory.
class Capture {
public:
    Capture() : out_(open_memstream(&obuf_, &olen_)), err_(open_memstream(&ebuf_, &elen_)) {}
    ~Capture() { finish(); }
    std::FILE* out() const { return out_; }
    std::FILE* err() const { return err_; }
    // Safe to call twice: the first call nulls the streams, and the one made by the destructor
    // then skips the block and returns an empty Captured.
    Captured finish(CommandResult r = uint8_t{255}) {
        Captured c;
        if (out_) {
            // A memory stream updates its buffer pointer and length only when flushed or closed,
            // so both must be closed before the buffers are read. The buffers belong to the caller
            // and are freed here once copied.
            std::fclose(out_);
            std::fclose(err_);
            out_ = err_ = nullptr;
            c.out.assign(obuf_, olen_);
            c.err.assign(ebuf_, elen_);
            std::free(obuf_);
            std::free(ebuf_);
        }
        c.result = std::move(r);
        return c;
    }

private:
    // Declared before the streams so that these initialisers run first; in the other order they
    // would wipe what open_memstream has stored through the pointers.
    char *obuf_ = nullptr, *ebuf_ = nullptr;
    std::size_t olen_ = 0, elen_ = 0;
    std::FILE *out_, *err_;
};

// Runs commands in this process through run_command, against a fake service that answers from a
// script. Each test has its own directory, with its configuration file and socket.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected lines are the Spanish catalog's, dates in UTC.
        setenv("VORLANDMERE_ANV_LANG", "es_ES.UTF-8", 1);
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the new TZ; localtime_r is not bound to read the variable by
        // itself.
        tzset();
        // Without Spanish in force the expected lines could not match, so the test is skipped
        // instead of failing.
        if (i18n::current_lang() != es) GTEST_SKIP() << "language already fixed";
        ASSERT_TRUE(config::escribir_configuracion(config_path_, config::config_default()).is_ok());
    }

    FakeService& fake(std::vector<ScriptedReply> script) {
        // Closes the old connection first, then the old service goes, and only then the new one
        // starts, because each of them listens on the same socket path. A test may therefore call
        // this several times, but references to an earlier fake end here.
        backend_ = client::Daemon{};
        fake_.reset();
        fake_.emplace(client::testing::FakeServiceOptions{dir_ / "s.sock", std::move(script)});
        auto fd = client::conectar_servicio(fake_->path());
        if (!fd) ADD_FAILURE() << client::to_string(fd.error());
        backend_ = client::Daemon{std::move(*fd)};
        return *fake_;
    }

    Captured run(Comando c) {
        Cli cli;
        cli.config = config_path_;
        cli.comando = std::move(c);
        Capture cap;
        CommandResult r = run_command(backend_, cli, cap.out(), cap.err());
        // Closes the streams after the command has returned, so its output is complete.
        return cap.finish(std::move(r));
    }

    static std::vector<std::string> cmds(const FakeService& f) { return testing::request_cmds(f); }

    // Members are destroyed from last to first: the connection, the fake, and at the end this
    // directory, which holds the fake's socket.
    vorlandmere::testing::TempDir dir_;
    std::string config_path_ = dir_ / "c.toml";
    std::optional<FakeService> fake_;
    client::Backend backend_ = client::Daemon{};
};

using Sent = std::vector<std::string>;

// ------------------------------------------------------------------ manual

Captured ayuda(comando::Ayuda c, client::TablaAyuda table = client::tabla_ayuda()) {
    // Calls cmd_ayuda directly instead of going through run(), so that a test can pass its own
    // table of topics. No service takes part.
    Capture cap;
    CommandResult r = cmd_ayuda(c, CommandIo{cap.out(), cap.err()}, table);
    return cap.finish(std::move(r));
}

// An array cannot have length zero, so it holds one empty word and the fixture gives a count of 0
// along with it.
constexpr std::string_view kNoWords[] = {""};
// A topic with every kind of block, and a title of five characters, one of
// them two bytes long.
constexpr client::TemaAyuda kFixture[] = {
    {"es", "analisis.b", "Señal", "analisis", {kNoWords, 0}, {kNoWords, 0},
     "Primer párrafo\nsigue aquí.\n\n# Título\n\n- uno\n- dos\n\n    orden a\r\n    orden b\n\nFin.", 20},
    {"es", "intro.a", "Inicio", "intro", {kNoWords, 0}, {kNoWords, 0}, "Texto.", 10},
};

TEST_F(Commands, ManualTopicIndexAndSearch) {
    // The title has five characters in six bytes, so five signs in the underline show that
    // characters are counted. The expected text also shows the lines of a paragraph joined, the
    // heading without its mark, and the carriage returns gone from the indented block.
    auto r = ayuda({"analisis.b", std::nullopt}, kFixture);
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.out,
              "Señal\n=====\n\n"
              "Primer párrafo sigue aquí.\n\n"
              "\nTítulo\n\n"
              "  - uno\n  - dos\n\n"
              "    orden a\n    orden b\n\n"
              "Fin.\n\n");

    // Ids are padded to 34 characters: 7 and 27 for intro.a, 10 and 24 for analisis.b. The fixture
    // holds analisis first but intro is expected first, so the index does not follow the order of
    // the table.
    r = ayuda({std::nullopt, std::nullopt}, kFixture);
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.out, t("cli.help.index") + "\n\n" + t("helpsec.intro") + "\n  intro.a" + std::string(27, ' ') +
                         " Inicio\n\n" + t("helpsec.analisis") + "\n  analisis.b" + std::string(24, ' ') + " Señal\n\n" +
                         t("cli.help.hint") + "\n");

    // The query is in capitals and the title is not, so this match needs case folding that covers
    // the letter Ñ too.
    r = ayuda({std::nullopt, "SEÑAL"}, kFixture);
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.out, t("cli.help.results", {{"query", "SEÑAL"}}) + "\n  analisis.b" + std::string(24, ' ') + " Señal\n");

    // The search wins over a topic given with it.
    for (const comando::Ayuda& c : {comando::Ayuda{std::nullopt, "zzqq"}, comando::Ayuda{"intro.a", "zzqq"}}) {
        r = ayuda(c);
        // A search without hits gives status 1, yet its message is an answer and goes to standard
        // output.
        EXPECT_EQ(r.status(), 1);
        EXPECT_EQ(r.out, t("cli.help.no_results") + "\n");
        EXPECT_EQ(r.err, "");
    }
    // An unknown topic also gives status 1, but this message goes to the error stream and leaves
    // standard output empty.
    r = ayuda({"no.existe", std::nullopt});
    EXPECT_EQ(r.status(), 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, t("cli.help.unknown", {{"id", "no.existe"}}) + "\n");
}

TEST_F(Commands, ManualOfTheProgram) {
    auto r = ayuda({"cuarentena.que-es", std::nullopt});
    EXPECT_EQ(r.status(), 0);
    // 20 characters in 21 bytes, so the underline of 20 signs is again counted in characters.
    const std::string title = "Qué es la cuarentena";
    EXPECT_TRUE(r.out.starts_with(title + "\n" + std::string(20, '=') + "\n\nLa cuarentena es ")) << r.out;

    // Every section title once, in reading order: the lines that follow an
    // empty line, up to the hint.
    r = ayuda({std::nullopt, std::nullopt});
    EXPECT_EQ(r.status(), 0);
    std::vector<std::string> sections;
    // Starts false so that the heading of the index, its first line, is not taken for a section
    // title.
    bool after_empty = false;
    for (std::string_view line : text_lines(r.out)) {
        if (after_empty) sections.emplace_back(line);
        after_empty = line.empty();
    }
    ASSERT_FALSE(sections.empty());
    EXPECT_EQ(sections.back(), t("cli.help.hint"));
    // The hint follows an empty line too and was collected with the titles; it must go before the
    // comparison.
    sections.pop_back();
    std::set<std::string_view> used;
    for (const client::TemaAyuda* topic : client::temas_ayuda(es)) used.insert(topic->seccion);
    // Built in the order of kHelpSections, with the sections that have a Spanish topic.
    std::vector<std::string> expected;
    for (std::string_view s : client::kHelpSections)
        if (used.contains(s)) expected.push_back(t(("helpsec." + std::string(s)).c_str()));
    EXPECT_EQ(sections, expected);
    // Since sections without topics were left out above, equal sizes mean that each section has at
    // least one Spanish topic.
    EXPECT_EQ(expected.size(), client::kHelpSections.size());
}

// ------------------------------------------------------------------ events

TEST_F(Commands, Events) {
    // Three kinds of event: a complete one whose path holds a newline and the text direction mark
    // U+202E, one with an extra key and values of the wrong type, and a bare string that is no
    // object.
    const std::string events =
        R"([{"time":"2026-01-02T03:04:05Z","source":"realtime","action":"quarantined","path":"/tmp/a\nb\u202Emoc.exe",)"
        R"("detections":[{"name":"EICAR"},{"kind":"hash"},{"name":"Otro"}]},)"
        R"({"z":1,"time":"t2","source":7,"path":42,"detections":[{"kind":"hash"}]},)"
        R"("plain"])";
    // One repeated reply serves both rounds. An empty list gives the same line of text with JSON
    // asked for and without it.
    FakeService& f = fake({ScriptedReply::reply(ok_reply("[]")).for_cmd("events").repeated()});
    for (bool json : {false, true}) {
        auto r = run(comando::Eventos{5, json});
        EXPECT_EQ(r.status(), 0) << r.error();
        EXPECT_EQ(r.out, t("cli.events.none") + "\n");
    }
    // The number given on the command line must reach the service as "last".
    EXPECT_NE(f.requests().front().bytes.find(R"("last":5)"), std::string::npos) << f.requests().front().bytes;

    // The first reply carries an "aviso" next to its data, which is expected on the error stream
    // so that it does not mix with the events. The second has none, so the JSON run must leave
    // that stream empty.
    fake({ScriptedReply::reply(R"({"ok":true,"data":)" + events + R"(,"aviso":"dos l\u00edneas"})").for_cmd("events"),
          ScriptedReply::reply(ok_reply(events)).for_cmd("events")});
    auto r = run(comando::Eventos{20, false});
    EXPECT_EQ(r.status(), 0) << r.error();
    // Local time to the second, as the quarantine list shows times; the
    // source and action by their names; what is not a time or a known word
    // as it came.
    const auto pad = [](std::string s, std::size_t n) {
        while (utf8::count_code_points(s) < n) s += ' ';
        return s;
    };
    // In the path the newline and the three bytes of U+202E come out as visible escapes.
    // Detections without a name are left out, so two names remain of three entries. The number
    // given as source and the one given as path turn into dashes, and the bare string becomes a
    // row of dashes.
    EXPECT_EQ(r.out, format_local_time(1767323045) + "  " + pad(t("cli.events.source.realtime"), 12) + "  " +
                         pad(t("cli.events.action.quarantined"), 20) + "  /tmp/a\\nb\\xE2\\x80\\xAEmoc.exe\n" +
                         std::string(38, ' ') +
                         "EICAR, Otro\n"
                         "t2  -             -                     -\n"
                         "-  -             -                     -\n");
    EXPECT_EQ(r.out.find("realtime"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "dos líneas\n");

    r = run(comando::Eventos{20, true});
    EXPECT_EQ(r.status(), 0) << r.error();
    // JSON mode gives each event on its own line as it came: "z" stays the first key, the wrong
    // types are kept, and U+202E appears as the character itself.
    EXPECT_EQ(r.out,
              R"({"time":"2026-01-02T03:04:05Z","source":"realtime","action":"quarantined","path":"/tmp/a\nb)"
              "\u202E"
              R"(moc.exe",)"
              R"("detections":[{"name":"EICAR"},{"kind":"hash"},{"name":"Otro"}]})"
              "\n"
              R"({"z":1,"time":"t2","source":7,"path":42,"detections":[{"kind":"hash"}]})"
              "\n\"plain\"\n");
    EXPECT_EQ(r.err, "");

    fake({ScriptedReply::reply(error_reply("sin permiso")).for_cmd("events")});
    r = run(comando::Eventos{20, false});
    // The service's own message becomes the command's error, with nothing added.
    EXPECT_EQ(r.error(), "sin permiso");

    // None asked for: none shown, whatever the service holds.
    FakeService& full = fake({ScriptedReply::reply(ok_reply(events)).for_cmd("events").repeated()});
    for (bool json : {false, true}) {
        r = run(comando::Eventos{0, json});
        EXPECT_EQ(r.status(), 0) << r.error();
        EXPECT_EQ(r.out, t("cli.events.none") + "\n");
    }
    // Asking for 0 events is settled without a single request to the service.
    EXPECT_TRUE(full.requests().empty());
}

// -------------------------------------------------------------- quarantine

records::Item item(std::string id, std::string path, uint32_t uid, uint64_t size, std::vector<std::string> names) {
    records::Item i;
    i.id = std::move(id);
    i.original_path = std::move(path);
    // The same digest for each item; the restore test later looks for it among the exceptions.
    i.sha256 = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
    i.uid = uid;
    i.size = size;
    i.quarantined_at = DateTime{1767323045, 0, 0};  // 2026-01-02 03:04:05 UTC
    for (std::string& n : names) {
        records::Detection d;
        d.name = std::move(n);
        i.detections.push_back(std::move(d));
    }
    return i;
}

std::string list_reply(const std::vector<records::Item>& items) {
    std::string out = "[";
    // The opening bracket alone has size 1, so the comma is added from the second item on.
    for (const records::Item& i : items) out += (out.size() > 1 ? "," : "") + records::item_to_json(i).value().dump();
    return ok_reply(out + "]");
}

TEST_F(Commands, QuarantineList) {
    // The list shows a name for a uid that has an account, and this test needs the bare number for
    // 4242.
    if (getpwuid(4242) != nullptr) GTEST_SKIP() << "uid 4242 has an account here";
    const std::string id(32, 'a');
    // Replies for the same command are used in the order of the script: first the list of two
    // items, then the empty list for the later runs.
    fake({ScriptedReply::reply(list_reply({item(id, "/home/u/mal\x1b[2J\u202Emoc.exe", 4242, 1536, {"EICAR", "Otro"}),
                                           item(std::string(32, 'b'), "/root/x", 0, 12, {})}))
              .for_cmd("quarantine_list"),
          ScriptedReply::reply(ok_reply("[]")).for_cmd("quarantine_list").repeated()});
    auto r = run(comando::Cuarentena{cuarentena_cmd::Listar{false}});
    EXPECT_EQ(r.status(), 0) << r.error();
    // Sizes end in the same column: 4 + 10 + 6 characters for "4242" and "1,5 KB", 4 + 12 + 4 for
    // "root" and "12 B". The item without detections ends after the two separating spaces. Escape
    // codes in the path must come out as text.
    EXPECT_EQ(r.out, id + "  2026-01-02 03:04:05  4242          1,5 KB  EICAR, Otro\n" + std::string(38, ' ') +
                         "/home/u/mal\\x1B[2J\\xE2\\x80\\xAEmoc.exe\n" +
                         std::string(32, 'b') + "  2026-01-02 03:04:05  root            12 B  \n" +
                         std::string(38, ' ') + "/root/x\n\n" + tp("cli.quarantine.total", 2) + "\n");

    r = run(comando::Cuarentena{cuarentena_cmd::Listar{false}});
    EXPECT_EQ(r.out, t("cli.quarantine.empty") + "\n");
    r = run(comando::Cuarentena{cuarentena_cmd::Listar{true}});
    // With JSON an empty quarantine is an empty array, not the sentence shown to people.
    EXPECT_EQ(r.out, "[]\n");
}

TEST_F(Commands, QuarantineRestoreAndDelete) {
    const std::string id(32, 'a');
    const records::Item known = item(id, "/home/u/x", 0, 1, {"EICAR"});
    const std::string restored = ok_reply(R"("/home/u/x")");
    // One restore: what the list holds, whether an exception is asked for, the commands the
    // service must see in order, and whether the digest ends up in the configuration.
    struct Case {
        std::string what;
        std::string listed_id;  // the item the list holds
        bool excepcion;
        Sent sent;
        bool exception_added;
    };
    // The digest for the exception comes from the list, so the list is fetched before the restore
    // takes the item away. With an unknown id there is no digest to add: the restore still runs,
    // but nothing is stored or reloaded. Without the exception the list is not asked for at all.
    for (const Case& c : {Case{"unknown id", "bb", true, {"quarantine_list", "quarantine_restore"}, false},
                          Case{"known id", id, true, {"quarantine_list", "quarantine_restore", "reload"}, true},
                          Case{"no exception asked", id, false, {"quarantine_restore"}, false}}) {
        // Written anew for each case, so that an exception stored by an earlier one is not
        // counted.
        ASSERT_TRUE(config::escribir_configuracion(config_path_, config::config_default()).is_ok());
        records::Item listed = known;
        listed.id = c.listed_id;
        FakeService& f = fake({ScriptedReply::reply(list_reply({listed})).for_cmd("quarantine_list"),
                               ScriptedReply::reply(restored).for_cmd("quarantine_restore"),
                               ScriptedReply::reply(ok_reply(R"("ok")")).for_cmd("reload")});
        auto r = run(comando::Cuarentena{cuarentena_cmd::Restaurar{id, std::nullopt, false, c.excepcion}});
        EXPECT_EQ(r.status(), 0) << c.what << r.error();
        EXPECT_EQ(cmds(f), c.sent) << c.what;
        EXPECT_TRUE(r.out.starts_with(t("cli.quarantine.restored", {{"path", "/home/u/x"}}) + "\n")) << r.out;
        const std::string sha = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
        auto stored = config::load_config(config_path_);
        ASSERT_TRUE(stored.is_ok());
        if (c.exception_added) {
            // Exactly one entry, so the digest is neither missing nor added twice.
            EXPECT_EQ(stored->response.excepciones_sha256, std::vector<std::string>{sha}) << c.what;
            EXPECT_TRUE(r.out.ends_with(t("cli.quarantine.exception_added", {{"sha", known.sha256}}) + "\n")) << r.out;
        } else {
            EXPECT_TRUE(stored->response.excepciones_sha256.empty()) << c.what;
            EXPECT_EQ(r.out, t("cli.quarantine.restored", {{"path", "/home/u/x"}}) + "\n") << c.what;
        }
    }

    // A refused restore adds no exception.
    FakeService& f = fake({ScriptedReply::reply(list_reply({known})).for_cmd("quarantine_list"),
                           ScriptedReply::reply(error_reply("ya existe")).for_cmd("quarantine_restore")});
    auto r = run(comando::Cuarentena{cuarentena_cmd::Restaurar{id, std::nullopt, false, true}});
    EXPECT_EQ(r.error(), "ya existe");
    // A reload would follow a stored exception; its absence shows that the refusal stopped the
    // command before that step.
    EXPECT_EQ(cmds(f), (Sent{"quarantine_list", "quarantine_restore"}));

    // Two replies for the same command, used in turn: the first deletion succeeds, the second is
    // refused and must print nothing.
    fake({ScriptedReply::reply(ok_reply(R"("borrado")")).for_cmd("quarantine_delete"),
          ScriptedReply::reply(error_reply("no existe")).for_cmd("quarantine_delete")});
    r = run(comando::Cuarentena{cuarentena_cmd::Eliminar{id}});
    EXPECT_EQ(r.status(), 0) << r.error();
    EXPECT_EQ(r.out, t("cli.quarantine.deleted", {{"id", id}}) + "\n");
    r = run(comando::Cuarentena{cuarentena_cmd::Eliminar{id}});
    EXPECT_EQ(r.error(), "no existe");
    EXPECT_EQ(r.out, "");
}

// ------------------------------------------------------ integrity, rootkit

records::Finding finding() {
    records::Finding f;
    f.check = "ld_preload";
    f.severity = records::Severity::Critical;
    f.title = "Precarga";
    f.detail = "Una biblioteca";
    // The second piece of evidence holds a newline, so the expected block can show that it is
    // escaped.
    f.evidence = {"/etc/ld.so.preload", "lib\nx.so"};
    return f;
}
// The text of finding() as both checks print it. It begins with an empty line, and the newline
// inside the evidence has become a backslash and an "n".
const std::string kFindingBlock = "\n[Critical] Precarga\n  Una biblioteca\n    - /etc/ld.so.preload\n    - lib\\nx.so\n";

TEST_F(Commands, RootkitAndIntegrity) {
    records::Report errors_only;
    errors_only.checks_run = {"procesos_ocultos"};
    // The second message ends in the system's English text for error 13. The output is expected to
    // have the Spanish text for EACCES there, while the first message passes unchanged.
    errors_only.errors = {"procesos_ocultos: sin /proc", "kernel_alterado: /proc/modules: Permission denied (os error 13)"};
    errors_only.duration_ms = 12;
    // Starts as a copy and then differs in three ways: no errors, a second check so that the count
    // reads 2, and one finding.
    records::Report found = errors_only;
    found.errors.clear();
    found.checks_run.push_back("ld_preload");
    found.findings = {finding()};
    // For each command the first reply holds no findings and the second, repeated, holds one, so
    // the runs below must keep this order.
    fake({ScriptedReply::reply(ok_reply(records::report_to_json(errors_only).dump())).for_cmd("rootkit_scan"),
          ScriptedReply::reply(ok_reply(records::report_to_json(found).dump())).for_cmd("rootkit_scan").repeated(),
          ScriptedReply::reply(ok_reply("[]")).for_cmd("integrity_check"),
          ScriptedReply::reply(ok_reply(records::findings_to_json({finding()}).dump())).for_cmd("integrity_check").repeated()});

    auto r = run(comando::Rootkit{false});
    // Checks that could not run are reported but do not raise the status; findings alone make it
    // 1.
    EXPECT_EQ(r.status(), 0) << r.error();
    EXPECT_EQ(r.out, tp("cli.rootkit.ran", 1, {{"checks", tp("count.checks", 1)}, {"ms", "12"}}) + "\n  " +
                         t("cli.rootkit.check_failed", {{"error", "procesos_ocultos: sin /proc"}}) + "\n  " +
                         t("cli.rootkit.check_failed",
                           {{"error", "kernel_alterado: /proc/modules: " + i18n::os_error_text(es, EACCES)}}) +
                         "\n\n" + t("cli.rootkit.none") + "\n");
    r = run(comando::Rootkit{false});
    EXPECT_EQ(r.status(), 1) << r.error();
    EXPECT_EQ(r.out, tp("cli.rootkit.ran", 2, {{"checks", tp("count.checks", 2)}, {"ms", "12"}}) + "\n" + kFindingBlock +
                         "\n" + tp("cli.rootkit.summary", 1) + "\n");
    r = run(comando::Rootkit{true});
    EXPECT_EQ(r.status(), 1) << r.error();
    // The JSON form must match a_json of the same report, so nothing is lost between the reply and
    // the output.
    EXPECT_EQ(r.out, client::a_json(found).value() + "\n");

    r = run(comando::Integridad{false});
    EXPECT_EQ(r.status(), 0) << r.error();
    // The fake answers at once: the time is under a second.
    const std::string took = t("dur.seconds", {{"n", "0"}});
    EXPECT_EQ(r.out, t("cli.integrity.ok") + "\n" + t("cli.integrity.took", {{"took", took}}) + "\n");
    r = run(comando::Integridad{false});
    EXPECT_EQ(r.status(), 1) << r.error();
    // The closing line counts the findings and the files they name.
    EXPECT_EQ(r.out, kFindingBlock + "\n" +
                         t("cli.integrity.summary", {{"findings", tp("count.findings", 1)},
                                                     {"files", tp("cli.integrity.affected", 2)},
                                                     {"took", took}}) +
                         "\n");
    r = run(comando::Integridad{true});
    EXPECT_EQ(r.status(), 1) << r.error();
    // An indented array of objects, with two spaces for each level.
    EXPECT_TRUE(r.out.starts_with("[\n  {\n")) << r.out;

    for (const Comando& c : {Comando{comando::Rootkit{true}}, Comando{comando::Integridad{true}}}) {
        // Both replies are scripted in each round, though a command uses just its own. The JSON
        // forms must also give status 0 when nothing was found.
        fake({ScriptedReply::reply(ok_reply(records::report_to_json(records::Report{}).dump())).for_cmd("rootkit_scan"),
              ScriptedReply::reply(ok_reply("[]")).for_cmd("integrity_check")});
        r = run(c);
        EXPECT_EQ(r.status(), 0) << r.error();
    }
    fake({ScriptedReply::reply(error_reply("solo administradores")).for_cmd("rootkit_scan")});
    r = run(comando::Rootkit{false});
    EXPECT_EQ(r.error(), "solo administradores");
    // A refusal leaves standard output empty; the caller gets the error alone.
    EXPECT_EQ(r.out, "");
}

TEST_F(Commands, UpdateAndReload) {
    fake({ScriptedReply::reply(ok_reply(R"("Firmas al día, serie 12")")).for_cmd("update_now"),
          ScriptedReply::reply(ok_reply(R"("recargado")")).for_cmd("reload"),
          ScriptedReply::reply(error_reply("solo root")).for_cmd("reload")});
    auto r = run(comando::ActualizarFirmas{});
    EXPECT_EQ(r.status(), 0) << r.error();
    // The text of an update comes from the service and is shown as it is. A reload below shows the
    // catalog's line instead of the "recargado" it received.
    EXPECT_EQ(r.out, "Firmas al día, serie 12\n");
    r = run(comando::Recargar{});
    EXPECT_EQ(r.status(), 0) << r.error();
    EXPECT_EQ(r.out, t("cli.reloaded") + "\n");
    r = run(comando::Recargar{});
    EXPECT_EQ(r.error(), "solo root");
    EXPECT_EQ(r.out, "");
}

// --------------------------------------------------------------- telemetry

TEST_F(Commands, TelemetryPreview) {
    // Left at its defaults, which have both switches off.
    records::Vista off;
    records::Vista data_only;
    data_only.datos_activados = true;
    data_only.destino = "https://telemetria.example";
    data_only.intervalo_minutos = 60;
    // Copied from data_only, so the two previews differ only in the samples switch and the pending
    // lists.
    records::Vista all = data_only;
    all.muestras_activadas = true;
    // One digest of 20 characters, to be cut to 16, and one of three, to be shown whole.
    all.pendiente.detecciones = {{"0123456789abcdef0123", "EICAR", "prueba", "alta", "3.8.5", 12, "2026-01-02"},
                                 {"abc", "Otro", "x", "critica", "3.8.5", 12, "2026-01-03"}};
    all.muestras_pendientes = {{"fedcba9876543210fedc", 2048}};
    // In the order of the runs below: both off, data only, and then the full preview for the text
    // run and the JSON run.
    fake({ScriptedReply::reply(ok_reply(client::a_json(off).value())).for_cmd("telemetry_preview"),
          ScriptedReply::reply(ok_reply(client::a_json(data_only).value())).for_cmd("telemetry_preview"),
          ScriptedReply::reply(ok_reply(client::a_json(all).value())).for_cmd("telemetry_preview").repeated()});

    // The opening lines with both switches off; the later runs spell out their own, as the states
    // differ.
    const std::string head = t("cli.telemetry.header") + "\n  " +
                             t("cli.telemetry.data", {{"state", t("cli.state.off")}}) + "\n  " +
                             t("cli.telemetry.samples", {{"state", t("cli.state.off")}}) + "\n\n" +
                             t("cli.telemetry.no_effect") + "\n";
    auto r = run(comando::Telemetria{false, false});
    EXPECT_EQ(r.status(), 0) << r.error();
    EXPECT_EQ(r.out, head + t("cli.telemetry.all_off") + "\n");

    // The middle part that the two later outputs share, from the destination to the title of the
    // pending list.
    std::string lists = "\n  " + t("cli.telemetry.destination", {{"url", "https://telemetria.example"}}) + "\n  " +
                        t("cli.telemetry.interval", {{"minutes", "60"}}) + "\n\n" + t("cli.telemetry.sent_title") + "\n";
    // The words are written out again here, so a field added to or dropped from the command's own
    // list makes this test fail.
    for (const char* k : {"sha256", "name", "category", "severity", "version", "serial", "date"})
        lists += "  - " + t(("cli.telemetry.field." + std::string(k)).c_str()) + "\n";
    lists += "\n" + t("cli.telemetry.never_title") + "\n";
    for (const char* k : {"contents", "paths", "identity", "clean"})
        lists += "  - " + t(("cli.telemetry.never." + std::string(k)).c_str()) + "\n";
    lists += "\n" + t("cli.telemetry.pending_title") + "\n";
    const std::string hint = "\n" + t("cli.telemetry.json_hint") + "\n";

    r = run(comando::Telemetria{false, false});
    EXPECT_EQ(r.out, t("cli.telemetry.header") + "\n  " + t("cli.telemetry.data", {{"state", t("cli.state.on")}}) +
                         "\n  " + t("cli.telemetry.samples", {{"state", t("cli.state.off")}}) + "\n\n" +
                         t("cli.telemetry.no_effect") + "\n" + lists + "  " + t("cli.telemetry.pending_none") + "\n" + hint);
    // With samples off the section must be missing altogether, not shown as empty.
    EXPECT_EQ(r.out.find(t("cli.telemetry.samples_title")), std::string::npos);

    r = run(comando::Telemetria{false, false});
    // "alta" is padded to 8 characters and two spaces follow; the short digest is not padded, so
    // its row stands further left. 2048 bytes read "2,0 KB" with the Spanish decimal comma.
    EXPECT_EQ(r.out, t("cli.telemetry.header") + "\n  " + t("cli.telemetry.data", {{"state", t("cli.state.on")}}) +
                         "\n  " + t("cli.telemetry.samples", {{"state", t("cli.state.on")}}) + "\n\n" +
                         t("cli.telemetry.no_effect") + "\n" + lists +
                         "  2026-01-02  0123456789abcdef  alta      EICAR\n"
                         "  2026-01-03  abc  critica   Otro\n  " +
                         tp("cli.telemetry.pending_total", 2) + "\n\n" + t("cli.telemetry.samples_title") +
                         "\n  fedcba9876543210  2,0 KB\n" + hint);

    r = run(comando::Telemetria{true, false});
    // The record has gone to JSON, through the reply, and back to JSON, and must come out
    // unchanged.
    EXPECT_EQ(r.out, client::a_json(all).value() + "\n");
}

TEST_F(Commands, TelemetrySend) {
    FakeService& f = fake({ScriptedReply::reply(ok_reply(R"({"detecciones":1,"muestras":0})")).for_cmd("telemetry_send").repeated()});
    // The first flag is json and the second enviar.
    auto r = run(comando::Telemetria{false, true});
    EXPECT_EQ(r.status(), 0) << r.error();
    EXPECT_EQ(r.out, t("cli.telemetry.sent", {{"detections", tp("count.detections", 1)}, {"samples", tp("count.samples", 0)}}) + "\n");
    // Both flags together still send; json only changes how the result is printed.
    r = run(comando::Telemetria{true, true});
    EXPECT_EQ(r.status(), 0) << r.error();
    EXPECT_EQ(r.out, "{\n  \"detecciones\": 1,\n  \"muestras\": 0\n}\n");
    // Two sendings and no telemetry_preview among them: sending does not fetch the preview first.
    EXPECT_EQ(cmds(f), (Sent{"telemetry_send", "telemetry_send"}));
}

// ----------------------------------------------------------------- program

class CommandsProgram : public testing::ProgramInSandbox {};

// From here on the tests run the built program itself in a sandbox, so they see its real exit
// status and both of its streams.
TEST_F(CommandsProgram, ServiceOnlyCommandsWithoutTheService) {
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    // An update has a message of its own for the missing service, while the other two share the
    // general one.
    for (const Case& c : {Case{{"--sin-daemon", "recargar"}, t("client.no_daemon")},
                          Case{{"--sin-daemon", "actualizar-firmas"}, t("client.update_needs_daemon")},
                          Case{{"--sin-daemon", "telemetria"}, t("client.no_daemon")}}) {
        auto r = zivize(c.words);
        // An error of the program gives status 2 and a single line with its prefix, and nothing on
        // standard output.
        EXPECT_EQ(r.status, 2) << c.words[1];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vorlandmere: " + c.error + "\n");
    }
}

// `restaurar ID`, `restaurar ID` and `eliminar ID` started together in
// local mode, round after round: one of them wins, the others say the item
// does not exist, and the file is back exactly when a restore said so.
TEST_F(CommandsProgram, RacingRestoresAndDeleteSayWhatHappened) {
    const std::string files = sandbox_->root() + "/archivos";
    ASSERT_EQ(::mkdir(files.c_str(), 0755), 0);
    // Opened on the directory that the program under test also uses, so the items added here are
    // the ones it restores and deletes.
    auto store = quarantine::store_open(sandbox_->root() + "/quarantine", {}, 0);
    ASSERT_TRUE(store.is_ok()) << quarantine::to_string(store.error());
    const records::Detection hash{"EICAR", records::DetectionKind::Hash, records::Severity::High, "malware", {}};
    for (int round = 0; round < 30; ++round) {
        const std::string path = files + "/r" + std::to_string(round);
        // Name and content change with each round, so a file left by an earlier one cannot be
        // mistaken for this round's.
        vorlandmere::testing::write_file(path, "detectado " + std::to_string(round));
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        auto added = quarantine::store_add(*store, fd.get(), path, {hash}, records::Source::OnDemand);
        ASSERT_TRUE(added.is_ok()) << quarantine::to_string(added.error());
        // A reference into added, which lives until the end of the round, after the threads have
        // been joined.
        const std::string& id = added->id;

        vorlandmere::testing::RunResult runs[3];
        const std::vector<std::string> words[3] = {{"--sin-daemon", "cuarentena", "restaurar", id},
                                                   {"--sin-daemon", "cuarentena", "restaurar", id},
                                                   {"--sin-daemon", "cuarentena", "eliminar", id}};
        std::vector<std::thread> together;
        // The index is captured by value because the loop changes it while the threads run. Each
        // thread writes only its own entry of runs, so no lock is needed.
        for (int i = 0; i < 3; ++i) together.emplace_back([&, i] { runs[i] = zivize(words[i]); });
        // The results may be read only after this. Inside this loop t is a thread and hides the
        // catalog helper of the same name.
        for (auto& t : together) t.join();

        const std::string gone = "vorlandmere: " + t("quar.error.not_found", {{"id", id}}) + "\n";
        int won = 0;
        for (int i = 0; i < 3; ++i) {
            if (runs[i].status == 0) {
                ++won;
                // The first two entries are restores and the third is the deletion, so the
                // winner's message depends on the index.
                EXPECT_EQ(runs[i].out, i < 2 ? t("cli.quarantine.restored", {{"path", path}}) + "\n"
                                             : t("cli.quarantine.deleted", {{"id", id}}) + "\n");
            } else {
                EXPECT_EQ(runs[i].status, 2) << runs[i].err;
                EXPECT_EQ(runs[i].err, gone) << "round " << round;
            }
        }
        // Exactly one: two winners would mean that the same item was handed out twice, and none
        // that it was lost between them.
        EXPECT_EQ(won, 1) << "round " << round;
        const bool restored = runs[0].status == 0 || runs[1].status == 0;
        // After a deletion the file must still be missing; after either restore it must be at its
        // old path.
        EXPECT_EQ(::access(path.c_str(), F_OK) == 0, restored) << "round " << round;
        // Whoever won, the item has left the store.
        EXPECT_TRUE(quarantine::store_get(*store, id).is_err());
    }
}

TEST_F(CommandsProgram, ManualNeedsNoConfiguration) {
    // Not valid TOML, so a command that loads the configuration fails on it while the manual still
    // has to work.
    ASSERT_TRUE(write_file_atomic(config_, "esto no es [toml").is_ok());
    auto r = zivize({"ayuda", "--buscar", "cuarentena"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(t("cli.help.results", {{"query", "cuarentena"}}) + "\n")) << r.out;
    r = zivize({"ayuda", "no.existe"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, t("cli.help.unknown", {{"id", "no.existe"}}) + "\n");
    // Any other command reads it.
    EXPECT_EQ(zivize({"--sin-daemon", "estado"}).status, 2);
}

// The first-run question as a user meets it: the program on a terminal that
// `script` gives it, the answer typed in, the service a fake on the
// service's socket and the answer file on the sandbox's state tmpfs.
class FirstRun : public testing::ProgramInSandbox {
protected:
    void SetUp() override {
        ProgramInSandbox::SetUp();
        // A skip in the base class only returns from its own SetUp, so it must be checked here
        // before going on.
        if (IsSkipped()) return;
        if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script";
        // Creates the folders for the service's socket and for the answer file; existing ones are
        // no error.
        std::filesystem::create_directories("/run/vorlandmere-anv");
        std::filesystem::create_directories(std::filesystem::path(kFirewallAnswerFile).parent_path());
        ASSERT_TRUE(write_file_atomic(kFirewallAnswerFile, "pendiente\n").is_ok());
    }
    // The shell words that run the program with `words`.
    std::string program(const std::string& words) const {
        // Program and configuration path are quoted because the command goes through a shell.
        // words stays bare, so it may hold several words or options.
        return std::string("'") + VORLANDMERE_ZIVIZE + "' --config '" + config_ + "' " + words;
    }
    // `command` on a terminal of its own, `typed` typed into it; output and
    // errors both arrive in `out`.
    static vorlandmere::testing::RunResult on_terminal(const std::string& command, const std::string& typed) {
        // With -e `script` returns the exit status of the command, which the tests check; -q drops
        // its own messages and -c names the command. The recording goes to /dev/null.
        return vorlandmere::testing::run_program({"/usr/bin/script", "-qec", command, "/dev/null"}, typed, 60);
    }
    // The fallback matches none of the expected answers, so a missing file fails the comparison
    // with a readable text.
    static std::string answer() { return read_file(kFirewallAnswerFile).value_or("(unreadable)"); }
    bool firewall_enabled() const {
        auto c = config::load_config(config_);
        // A configuration that cannot be loaded counts as not enabled.
        return c.is_ok() && c->firewall.enabled;
    }
};

// The answer to "estado". Its version is the one the tests look for in the header of the output.
const char* kStatus =
    R"({"version":"3.8.5","uptime_secs":5,"realtime_enabled":true,"watched_filesystems":1,)"
    R"("hash_signatures":7,"rules":3,"bundles":[],"warnings":[],"quarantine_items":0,"quarantine_bytes":0,)"
    R"("rootkit_last_run_secs":null,"rootkit_findings":0,"sensors_active":false,"sensor_alerts":0,"firewall_active":false})";
// Serves as the reply to both firewall_apply and firewall_status.
const char* kFirewallOn =
    R"({"habilitado":true,"activo":true,"modo":"principal","otros":[],"pendiente_segundos":null,)"
    R"("sin_confirmar":false,"revertido":false,"error":null,"reglas":0,"excepciones":0,"castigados":[],)"
    R"("c2":0,"c2_lista":[],"sesiones_ssh":[],"nft_disponible":true})";

TEST_F(FirstRun, AnswersOnATerminal) {
    struct Case {
        std::string typed;
        // Empty where no firewall_apply is expected; the reply is then not scripted.
        std::string apply_reply;
        std::string answer;
        Sent sent;
        std::string shown;  // a line of the answer's outcome
    };
    // An accented "Sí" in UTF-8 and "YES" in capitals with spaces around it both count as yes.
    // "sim" shows that starting with the same letter is not enough, and an empty line means no.
    for (const Case& c : {Case{"S\xc3\xad\n", ok_reply(kFirewallOn), "activo\n", {"firewall_apply", "status"}, t("fw.applied")},
                          Case{"  YES \n", ok_reply(kFirewallOn), "activo\n", {"firewall_apply", "status"}, t("fw.applied")},
                          Case{"sim\n", "", "inactivo\n", {"status"}, t("fw.first_run.later")},
                          Case{"\n", "", "inactivo\n", {"status"}, t("fw.first_run.later")},
                          // A failed apply is shown, and the command still runs.
                          Case{"s\n", error_reply("nft no responde"), "activo\n", {"firewall_apply", "status"},
                               "vorlandmere: nft no responde"}}) {
        // Both the answer file and the configuration are changed by a case, so each starts from
        // the pending state and a new configuration.
        ASSERT_TRUE(write_file_atomic(kFirewallAnswerFile, "pendiente\n").is_ok());
        config_ = service::testing::write_test_config(sandbox_->root());
        std::vector<ScriptedReply> script = {ScriptedReply::reply(ok_reply(kStatus)).for_cmd("status")};
        if (!c.apply_reply.empty()) script.push_back(ScriptedReply::reply(c.apply_reply).for_cmd("firewall_apply"));
        FakeService f({client::kSocketPath, script});
        auto r = on_terminal(program("estado"), c.typed);
        EXPECT_EQ(r.status, 0) << c.typed << r.out << r.err;
        EXPECT_EQ(answer(), c.answer) << c.typed;
        EXPECT_EQ(testing::request_cmds(f), c.sent) << c.typed;
        // The setting follows the answer and not the result: it is on even when the service
        // refused to apply it.
        EXPECT_EQ(firewall_enabled(), c.answer == "activo\n") << c.typed;
        EXPECT_NE(r.out.find(t("fw.first_run.ask")), std::string::npos) << r.out;
        const std::size_t outcome = r.out.find(c.shown);
        const std::size_t header = r.out.find("VorlandMere Antivirus 3.8.5");
        EXPECT_NE(outcome, std::string::npos) << r.out;
        EXPECT_NE(header, std::string::npos) << r.out;
        // The question and its outcome come before the output of the command that was asked for.
        EXPECT_LT(outcome, header) << r.out;
    }
}

TEST_F(FirstRun, NotAskedWhenAConditionFails) {
    // One condition that must hold the question back, the shell command that brings it about, and
    // the requests the service should still see.
    struct Case {
        std::string what;
        std::string command;
        Sent sent;
    };
    const std::string redirected = sandbox_->root() + "/out";
    // The redirection takes standard output off the terminal; setpriv runs the program under a uid
    // other than root; local mode must not contact the service although the fake is listening; a
    // firewall command makes only its own request.
    for (const Case& c : {Case{"output redirected", program("estado") + " > '" + redirected + "'", {"status"}},
                          Case{"local mode", program("--sin-daemon estado"), {}},
                          Case{"not root", "/usr/bin/setpriv --reuid=4242 --regid=4242 --clear-groups " + program("estado"),
                               {"status"}},
                          Case{"firewall command", program("firewall estado"), {"firewall_status"}}}) {
        ASSERT_TRUE(write_file_atomic(kFirewallAnswerFile, "pendiente\n").is_ok());
        config_ = service::testing::write_test_config(sandbox_->root());
        // firewall_apply has a reply although none is expected, so an unwanted call would show up
        // in the list of requests.
        FakeService f({client::kSocketPath,
                       {ScriptedReply::reply(ok_reply(kStatus)).for_cmd("status"),
                        ScriptedReply::reply(ok_reply(kFirewallOn)).for_cmd("firewall_status"),
                        ScriptedReply::reply(ok_reply(kFirewallOn)).for_cmd("firewall_apply")}});
        // The yes is typed anyway: if the question were asked, it would be taken and would change
        // the answer file and the configuration.
        auto r = on_terminal(c.command, "s\n");
        EXPECT_EQ(r.status, 0) << c.what << r.out << r.err;
        EXPECT_EQ(r.out.find(t("fw.first_run.ask")), std::string::npos) << c.what << r.out;
        // The answer stays pending, so the question is put off and not settled by these runs.
        EXPECT_EQ(answer(), "pendiente\n") << c.what;
        EXPECT_EQ(testing::request_cmds(f), c.sent) << c.what;
        EXPECT_FALSE(firewall_enabled()) << c.what;
    }
    // Anything but "pendiente" never asks.
    for (const char* settled : {"activo\n", "Pendiente\n", ""}) {
        // "Pendiente" with a capital shows that the word is compared exactly, and an empty file
        // does not count as pending either.
        ASSERT_TRUE(write_file_atomic(kFirewallAnswerFile, settled).is_ok());
        FakeService f({client::kSocketPath, {ScriptedReply::reply(ok_reply(kStatus)).for_cmd("status")}});
        auto r = on_terminal(program("estado"), "s\n");
        EXPECT_EQ(r.out.find(t("fw.first_run.ask")), std::string::npos) << settled << r.out;
        // The content must be left as it was, whatever it is.
        EXPECT_EQ(answer(), settled);
    }
}

}  // namespace
}  // namespace vorlandmere::zivize
