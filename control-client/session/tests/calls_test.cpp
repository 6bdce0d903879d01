// The request calls: every call against the scripted fake service (the
// request bytes it received, the result or error each reply gives), and the
// local behaviours of each call in a session of the test's own sandbox.
#include "vorlandmere/client/calls.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/client/testing/fake_service.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/quarantine/store.hpp"
#include "vorlandmere/records/json_record.hpp"
#include "vorlandmere/rootkit/rootkit.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"

namespace vorlandmere::client {
namespace {

using testing::FakeService;
using testing::ScriptedReply;
using vorlandmere::service::testing::Sandbox;
using vorlandmere::service::testing::write_test_config;
using vorlandmere::testing::read_file;
using vorlandmere::testing::TempDir;
using vorlandmere::testing::write_file;

// Replies are written through the same record tables the records library offers for each type, so
// a row need not spell out the fields it does not look at. The result of write is taken without a
// check, so pass only records that can be written.
template <class Rec>
std::string json_of(const Rec& rec) {
    return records::json::table_of<Rec>().write(rec).value().dump();
}

// Written by hand as raw JSON, so the firewall rows test the parsing of fixed text and not of what
// the record table itself wrote. The rows look at "reglas":2 alone, which the helper reglas turns
// into "reglas 2".
const std::string kEstado = R"({"habilitado":true,"activo":true,"modo":"nft","otros":[],"pendiente_segundos":30,)"
                            R"("sin_confirmar":true,"revertido":false,"error":null,"reglas":2,"excepciones":1,)"
                            R"("castigados":[],"c2":0,"c2_lista":[],"sesiones_ssh":[],"nft_disponible":true})";

// A result in one line: "ok <what matters of the value>", or "error <key>"
// (the text where the error has no key of ours) with "+cause" when the
// error has causes.
std::string error_line(const ClientError& e) {
    // The key wins because it does not change with the language. A refusal from the service
    // carries only its text, so the reply error "sólo administradores" becomes "error sólo
    // administradores".
    std::string out = "error " + (e.head().key.empty() ? e.head().text : e.head().key);
    // The chain counts the head too: one entry is an error without causes, two or more add the
    // mark. The texts of the causes are left out, so a row does not depend on their wording.
    if (e.chain.size() > 1) out += " +cause";
    return out;
}
// show runs only on a success, so a row's lambda may assume a value. One that calls front() still
// needs a reply whose list has at least one element.
template <class T, class F>
std::string line(const Result<T, ClientError>& r, F show) {
    if (r.is_err()) return error_line(r.error());
    return "ok " + show(r.value());
}
// A call without a value has nothing to show, so its success is the bare "ok" with no space after
// it.
std::string line(const Result<void, ClientError>& r) { return r.is_err() ? error_line(r.error()) : "ok"; }
std::string text(const std::string& s) { return s; }
std::string flag(bool b) { return b ? "true" : "false"; }
std::string reglas(const records::FirewallEstado& e) { return "reglas " + std::to_string(e.reglas); }
template <class V>
std::string count(const V& v) { return std::to_string(v.size()); }
// Gives the count, then each event as dumped, then the notice if there is one. The reply
// [1,{"b":2,"a":[]},"x"] with aviso "ojo" gives 3 1 {"b":2,"a":[]} "x" aviso ojo, which also shows
// that members keep the order they came in.
std::string event_list(const EventList& l) {
    std::string out = std::to_string(l.events.size());
    for (const JsonValue& e : l.events) out += " " + e.dump();
    return out + (l.aviso ? " aviso " + *l.aviso : "");
}

// One call and what must come of it. The request is compared byte for byte, so the order of
// members and the absence of spaces are part of the expectation.
struct CallRow {
    const char* name;
    std::function<std::string(const Backend&)> call;
    std::string reply;    // scripted; none when the call sends nothing
    std::string request;  // expected bytes; empty: nothing is sent
    // What line() returns for the call, so one string comparison covers success, value, error key
    // and the presence of causes.
    std::string outcome;
};

// Gives each test a fresh sandbox and a configuration file under its root. Nothing is opened here:
// a test chooses between a local session, through local(), and a connection to a fake service.
class Calls : public ::testing::Test {
protected:
    // The root check comes first and returns on a skip, which leaves sandbox_ empty and config_
    // blank. A derived SetUp must look at IsSkipped() before it uses either of them.
    void SetUp() override {
        if (!service::testing::running_as_root()) GTEST_SKIP() << "needs root for the sandbox";
        sandbox_.emplace();
        config_ = write_test_config(sandbox_->root());
    }
    std::string root() const { return sandbox_->root(); }
    // Opens local mode directly, with no attempt to reach a service. The ASSERT macros need a
    // function returning void, so a failed opening is reported with EXPECT and a bare Local is
    // handed back to satisfy the return type.
    Backend local(const std::string& config) {
        auto b = abrir_backend(true, config);
        EXPECT_TRUE(b.is_ok()) << to_string(b.error());
        return b.is_ok() ? std::move(b).value() : Backend{Local{}};
    }

    // Optional so that it is built in SetUp after the root check and not along with the fixture,
    // which is also constructed for a test that will be skipped.
    std::optional<Sandbox> sandbox_;
    std::string config_;
};

// Runs the whole table over a single connection. The fake answers from a script in order, so the
// script is derived from the rows themselves and a new row needs no other change.
TEST_F(Calls, EveryCallAgainstTheFake) {
    // The working folder of the restore rows: /home/u on a tmpfs seen only
    // from the sandbox's mount namespace.
    ASSERT_EQ(::mount("tmpfs", "/home", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    ASSERT_EQ(::mkdir("/home/u", 0755), 0);
    // The working folder belongs to the whole process, so the old one is kept and put back at the
    // end for the tests that run after this one.
    char old_cwd[4096];
    ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
    // The client joins a relative destination to its own working folder before sending, so the
    // restore rows can expect fixed bytes starting with /home/u.
    ASSERT_EQ(::chdir("/home/u"), 0);

    records::Status served;
    // Not the version a local session reports, so "9.9.9 7" in the outcome can only have come from
    // the reply.
    served.version = "9.9.9";
    served.hash_signatures = 7;
    records::Report report;
    report.checks_run = {"procesos_ocultos", "ld_preload"};
    records::Finding finding;
    finding.check = "integridad_paquetes";
    finding.title = "/usr/bin/ls";
    records::Item item;
    item.id = std::string(32, 'a');
    item.original_path = "/home/u/x";
    records::Vista vista;
    vista.destino = "https://telemetria.example";
    // Filled by position: the first number is detecciones, the 3 that the telemetry_send row
    // expects.
    records::Entrega entrega{3, 1};

    const std::string items = "[" + records::item_to_json(item).value().dump() + "]";
    const std::string findings = records::findings_to_json({finding}).dump();
    // The outcome when the reply says ok but its data is absent or of the wrong type. The cause is
    // expected as well, as it is what tells such replies apart.
    const std::string unexpected = "error conn.unexpected_response +cause";
    // The common start of the restore requests, left open after the comma. Each row adds dest and
    // overwrite, with dest an explicit null when the item goes back to its own place.
    const std::string restore_ab = R"({"cmd":"quarantine_restore","id":"ab",)";

    // Several calls appear again with data of a neighbouring type: a list for an object, the text
    // "true" or the number 1 for a boolean, null for a text. These must end as an unexpected
    // response and never be converted. One row has no request, because an empty destination is
    // refused before anything is sent.
    const std::vector<CallRow> rows = {
        {"status", [](const Backend& b) { return line(status(b), [](const records::Status& s) { return s.version + " " + std::to_string(s.hash_signatures); }); },
         testing::ok_reply(json_of(served)), R"({"cmd":"status"})", "ok 9.9.9 7"},
        {"status, a list", [](const Backend& b) { return line(status(b), [](const records::Status& s) { return s.version; }); },
         testing::ok_reply("[]"), R"({"cmd":"status"})", unexpected},
        {"update_now", [](const Backend& b) { return line(update_now(b), text); },
         R"({"ok":true,"data":"firmas al día","aviso":"ojo"})", R"({"cmd":"update_now"})", "ok firmas al día"},
        {"update_now, data null", [](const Backend& b) { return line(update_now(b), text); },
         testing::ok_reply("null"), R"({"cmd":"update_now"})", unexpected},
        {"update_now, refused", [](const Backend& b) { return line(update_now(b), text); },
         testing::error_reply("sólo administradores"), R"({"cmd":"update_now"})", "error sólo administradores"},
        {"update_now, refused without error", [](const Backend& b) { return line(update_now(b), text); },
         R"({"ok":false})", R"({"cmd":"update_now"})", "error conn.unknown_error"},
        {"reload", [](const Backend& b) { return line(reload(b)); },
         testing::ok_reply(R"("recargado")"), R"({"cmd":"reload"})", "ok"},
        {"reload, data null", [](const Backend& b) { return line(reload(b)); },
         testing::ok_reply("null"), R"({"cmd":"reload"})", unexpected},
        {"reload, no data", [](const Backend& b) { return line(reload(b)); },
         R"({"ok":true})", R"({"cmd":"reload"})", unexpected},
        {"rootkit_scan", [](const Backend& b) { return line(rootkit_scan(b), [](const records::Report& r) { return count(r.checks_run); }); },
         testing::ok_reply(json_of(report)), R"({"cmd":"rootkit_scan"})", "ok 2"},
        {"integrity_check", [](const Backend& b) { return line(integrity_check(b), [](const auto& f) { return f.front().title; }); },
         testing::ok_reply(findings), R"({"cmd":"integrity_check"})", "ok /usr/bin/ls"},
        {"integrity_check, a report", [](const Backend& b) { return line(integrity_check(b), [](const auto& f) { return count(f); }); },
         testing::ok_reply(json_of(report)), R"({"cmd":"integrity_check"})", unexpected},
        {"quarantine_list", [](const Backend& b) { return line(quarantine_list(b), [](const auto& l) { return l.front().original_path; }); },
         testing::ok_reply(items), R"({"cmd":"quarantine_list"})", "ok /home/u/x"},
        {"quarantine_restore, relative", [](const Backend& b) { return line(quarantine_restore(b, "ab", "salida/../x", false), text); },
         testing::ok_reply(R"("/home/u/salida/../x")"), restore_ab + R"("dest":"/home/u/salida/../x","overwrite":false})", "ok /home/u/salida/../x"},
        {"quarantine_restore, dots and a trailing separator", [](const Backend& b) { return line(quarantine_restore(b, "ab", "./d//e/./", true), text); },
         testing::ok_reply(R"("/home/u/d/e/f")"), restore_ab + R"("dest":"/home/u/d/e/","overwrite":true})", "ok /home/u/d/e/f"},
        {"quarantine_restore, absolute", [](const Backend& b) { return line(quarantine_restore(b, "ab", "/srv//../x", false), text); },
         testing::ok_reply(R"("/srv/../x")"), restore_ab + R"("dest":"/srv/../x","overwrite":false})", "ok /srv/../x"},
        {"quarantine_restore, to its place", [](const Backend& b) { return line(quarantine_restore(b, "ab", std::nullopt, true), text); },
         testing::ok_reply(R"("/home/u/x")"), restore_ab + R"("dest":null,"overwrite":true})", "ok /home/u/x"},
        {"quarantine_restore, empty destination", [](const Backend& b) { return line(quarantine_restore(b, "ab", "", false), text); },
         "", "", "error " + i18n::os_error_text(EINVAL)},
        {"quarantine_delete", [](const Backend& b) { return line(quarantine_delete(b, "ab")); },
         testing::ok_reply(R"("borrado")"), R"({"cmd":"quarantine_delete","id":"ab"})", "ok"},
        {"quarantine_delete, data null", [](const Backend& b) { return line(quarantine_delete(b, "ab")); },
         testing::ok_reply("null"), R"({"cmd":"quarantine_delete","id":"ab"})", unexpected},
        {"events keeps aviso", [](const Backend& b) { return line(events(b, 20), event_list); },
         R"({"ok":true,"data":[1,{"b":2,"a":[]},"x"],"aviso":"ojo"})", R"({"cmd":"events","last":20})", R"(ok 3 1 {"b":2,"a":[]} "x" aviso ojo)"},
        {"events, last 0 sent as it is", [](const Backend& b) { return line(events(b, 0), event_list); },
         testing::ok_reply("[]"), R"({"cmd":"events","last":0})", "ok 0"},
        {"events, an object", [](const Backend& b) { return line(events(b, 5), event_list); },
         testing::ok_reply("{}"), R"({"cmd":"events","last":5})", unexpected},
        {"events, refused", [](const Backend& b) { return line(events(b, 5), event_list); },
         R"({"ok":false,"error":null,"aviso":"ojo"})", R"({"cmd":"events","last":5})", "error conn.unknown_error"},
        {"telemetry_preview", [](const Backend& b) { return line(telemetry_preview(b), [](const records::Vista& v) { return v.destino; }); },
         testing::ok_reply(json_of(vista)), R"({"cmd":"telemetry_preview"})", "ok https://telemetria.example"},
        {"telemetry_send", [](const Backend& b) { return line(telemetry_send(b), [](const records::Entrega& e) { return std::to_string(e.detecciones); }); },
         testing::ok_reply(json_of(entrega)), R"({"cmd":"telemetry_send"})", "ok 3"},
        {"firewall_status drops aviso", [](const Backend& b) { return line(firewall_status(b), reglas); },
         R"({"ok":true,"data":)" + kEstado + R"(,"aviso":"ojo"})", R"({"cmd":"firewall_status"})", "ok reglas 2"},
        {"firewall_apply", [](const Backend& b) { return line(firewall_apply(b), reglas); },
         testing::ok_reply(kEstado), R"({"cmd":"firewall_apply"})", "ok reglas 2"},
        {"firewall_apply, refused", [](const Backend& b) { return line(firewall_apply(b), reglas); },
         testing::error_reply("sólo root"), R"({"cmd":"firewall_apply"})", "error sólo root"},
        {"firewall_confirm", [](const Backend& b) { return line(firewall_confirm(b), reglas); },
         testing::ok_reply(kEstado), R"({"cmd":"firewall_confirm"})", "ok reglas 2"},
        {"firewall_revert", [](const Backend& b) { return line(firewall_revert(b), reglas); },
         testing::ok_reply(kEstado), R"({"cmd":"firewall_revert"})", "ok reglas 2"},
        {"firewall_revert, a text", [](const Backend& b) { return line(firewall_revert(b), reglas); },
         testing::ok_reply(R"("hecho")"), R"({"cmd":"firewall_revert"})", unexpected},
        {"firewall_c2_remove true", [](const Backend& b) { return line(firewall_c2_remove(b, "203.0.113.9"), flag); },
         testing::ok_reply("true"), R"({"cmd":"firewall_c2_remove","ip":"203.0.113.9"})", "ok true"},
        {"firewall_c2_remove false", [](const Backend& b) { return line(firewall_c2_remove(b, "::1"), flag); },
         testing::ok_reply("false"), R"({"cmd":"firewall_c2_remove","ip":"::1"})", "ok false"},
        {"firewall_c2_remove, the text true", [](const Backend& b) { return line(firewall_c2_remove(b, "::1"), flag); },
         testing::ok_reply(R"("true")"), R"({"cmd":"firewall_c2_remove","ip":"::1"})", unexpected},
        {"firewall_c2_remove, a number", [](const Backend& b) { return line(firewall_c2_remove(b, "::1"), flag); },
         testing::ok_reply("1"), R"({"cmd":"firewall_c2_remove","ip":"::1"})", unexpected},
    };

    std::vector<ScriptedReply> script;
    std::vector<std::string> expected_requests;
    for (const CallRow& row : rows) {
        // A row that sends nothing must not add a reply. The fake would keep it for the next
        // request, and each later row would get the answer meant for the one before it.
        if (row.request.empty()) continue;
        script.push_back(ScriptedReply::reply(row.reply));
        expected_requests.push_back(row.request);
    }
    TempDir dir;
    // The last field is the user the fake service appears as. It has to be 0, since the client
    // refuses a peer that is not root.
    FakeService fake({dir / "s.sock", script, 0});
    auto conn = conectar_servicio(dir / "s.sock");
    ASSERT_TRUE(conn.is_ok()) << to_string(conn.error());
    const Backend daemon{Daemon{std::move(conn).value()}};

    for (const CallRow& row : rows) {
        // Counted before each call so that the row is held to exactly one new request, or none,
        // whatever the earlier rows have sent.
        const std::size_t before = fake.requests().size();
        EXPECT_EQ(row.call(daemon), row.outcome) << row.name;
        const auto got = fake.requests();
        if (row.request.empty()) {
            EXPECT_EQ(got.size(), before) << row.name << ": nothing may be sent";
        } else {
            // ASSERT and not EXPECT: the checks below read got.back(), which would be an earlier
            // row's request, or no element at all, if nothing had arrived.
            ASSERT_EQ(got.size(), before + 1) << row.name;
            EXPECT_EQ(got.back().bytes, row.request) << row.name;
            // None of these calls passes a file descriptor along with its bytes.
            EXPECT_FALSE(got.back().fd) << row.name;
        }
    }
    // Checks the total once more after the last row, against the rows that expected a request.
    EXPECT_EQ(fake.requests().size(), expected_requests.size());
    ASSERT_EQ(::chdir(old_cwd), 0);
}

// The path is cleaned only where its meaning cannot change: "." parts and repeated separators go,
// ".." stays. If salida is a symbolic link, salida/../x is not x beside it, so dropping the pair
// could name another file.
TEST(AbsolutePath, JoinedNotResolved) {
    struct Case {
        std::string path, cwd, expected;
    };
    // A trailing separator survives, as it marks a folder as the destination: "." in /home/u gives
    // /home/u, but "./" gives /home/u/. Joining to "/" adds no second separator, and an absolute
    // path ignores cwd, which may then be empty.
    const std::vector<Case> cases = {
        {"salida/../x", "/home/u", "/home/u/salida/../x"},
        {"x", "/", "/x"},
        {".", "/home/u", "/home/u"},
        {"./", "/home/u", "/home/u/"},
        {"a//b/./c/", "/home/u", "/home/u/a/b/c/"},
        {"../..", "/home/u", "/home/u/../.."},
        {"/", "/home/u", "/"},
        {"//a//", "/home/u", "/a/"},
        {"/a/./b", "", "/a/b"},
    };
    for (const Case& c : cases) {
        auto got = absolute_path(c.path, c.cwd);
        ASSERT_TRUE(got.is_ok()) << c.path;
        EXPECT_EQ(*got, c.expected) << c.path << " in " << c.cwd;
    }
    // An empty path is an error and not another name for the working folder, so a blank
    // destination cannot restore into it by accident.
    auto empty = absolute_path("", "/home/u");
    ASSERT_TRUE(empty.is_err());
    EXPECT_EQ(empty.error().os_code(), EINVAL);
}

TEST(UserNames, NameOrDecimalId) {
    EXPECT_EQ(nombre_usuario(0), "root");
    // Holds only where no account has the id 4242, since the number is the fallback for an id
    // without a name.
    EXPECT_EQ(nombre_usuario(4242), "4242");
}

TEST(EventsText, LastLinesParsedAndUnreadableCounted) {
    std::string ten;
    for (int i = 1; i <= 10; ++i) ten += i == 8 ? "{no es json\n" : "{\"n\":" + std::to_string(i) + "}\n";
    const EventList l = events_from_text(ten, 5);
    ASSERT_EQ(l.events.size(), 4u);
    EXPECT_EQ(l.events.front(), JsonValue::parse(R"({"n":6})"));
    EXPECT_EQ(l.events.back(), JsonValue::parse(R"({"n":10})"));
    EXPECT_EQ(l.aviso, i18n::t_plural("client.events_unreadable", 1, {{"n", "1"}}));

    // The carriage return before the line feed does no harm to "[1]", as JSON allows white space
    // after a value. The lines x and y are the two counted as unreadable.
    const EventList two = events_from_text("x\r\n[1]\r\ny\n", 10);
    EXPECT_EQ(two.events, std::vector<JsonValue>{JsonValue::parse("[1]")});
    EXPECT_EQ(two.aviso, i18n::t_plural("client.events_unreadable", 2, {{"n", "2"}}));

    // A line that is not UTF-8 (a write torn inside an accented name) is one
    // unreadable line; it hides none of the others.
    const EventList torn = events_from_text("1\n2\xff\n{\"p\":\"caf\xc3\n3\n", 5);
    EXPECT_EQ(torn.events, (std::vector<JsonValue>{JsonValue::parse("1"), JsonValue::parse("3")}));
    EXPECT_EQ(torn.aviso, i18n::t_plural("client.events_unreadable", 2, {{"n", "2"}}));

    struct Case {
        const char* name;
        std::string text;
        uint64_t last;
        std::vector<std::string> values;
    };
    // Cases without an unreadable line, so no notice may appear. In the first, the blank lines at
    // the end are skipped before counting: the last 2 are "2" and "3", not two empty lines.
    const std::vector<Case> cases = {
        {"blank and spaces count for nothing", "1\n2\n3\n   \t\n\n", 2, {"2", "3"}},
        {"a last line without line feed", "1\n\"dos\"", 1, {"\"dos\""}},
        {"any kind of value, white space after", "null \ntrue\t\n[]\n", 5, {"null", "true", "[]"}},
        {"last 0", "1\n2\n", 0, {}},
        {"fewer lines than asked", "1\n", 1000, {"1"}},
        {"empty file", "", 5, {}},
    };
    for (const Case& c : cases) {
        const EventList got = events_from_text(c.text, c.last);
        std::vector<std::string> values;
        for (const JsonValue& v : got.events) values.push_back(v.dump());
        EXPECT_EQ(values, c.values) << c.name;
        EXPECT_FALSE(got.aviso) << c.name;
    }
}

TEST_F(Calls, LocalEventsReadTheEventsFile) {
    const Backend b = local(config_);
    // Taken from the open session's configuration, so the test writes to the very path that
    // events() reads.
    const std::string file = std::get<Local>(b).state->config.logging.events_file;
    auto none = events(b, 10);  // missing file
    ASSERT_TRUE(none.is_ok());
    EXPECT_TRUE(none->events.empty());
    EXPECT_FALSE(none->aviso);

    ::mkdir(file.substr(0, file.rfind('/')).c_str(), 0755);
    // Written after the session was opened and after a first call found no file: the next call on
    // the same backend must see it, so the log is read anew each time.
    write_file(file, "{\"a\":1}\nroto\n{\"a\":2}\n");
    auto got = events(b, 10);
    ASSERT_TRUE(got.is_ok());
    EXPECT_EQ(got->events.size(), 2u);
    EXPECT_EQ(got->aviso, i18n::t_plural("client.events_unreadable", 1, {{"n", "1"}}));

    write_file(file, "{\"a\":1}\n\x80\n");
    got = events(b, 10);
    ASSERT_TRUE(got.is_ok());
    EXPECT_EQ(got->events.size(), 1u);
    EXPECT_EQ(got->aviso, i18n::t_plural("client.events_unreadable", 1, {{"n", "1"}}));

    // A file there that cannot be read is no empty log: it says so.
    ::unlink(file.c_str());
    // A folder in the file's place gives an error even to root, whom permission bits would not
    // keep from reading.
    ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
    auto unreadable = events(b, 10);
    ASSERT_TRUE(unreadable.is_err());
    EXPECT_EQ(unreadable.error().head().key, "client.no_events");
}

// Work that belongs to the service is refused in a local session and not imitated. The expected
// lines have no "+cause", so the refusal has to stand alone, and update_now has a key of its own.
TEST_F(Calls, ServiceOnlyCallsRefusedLocally) {
    const Backend b = local(config_);
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"update_now", line(update_now(b), text)},
        {"reload", line(reload(b))},
        {"telemetry_preview", line(telemetry_preview(b), [](const records::Vista& v) { return v.destino; })},
        {"telemetry_send", line(telemetry_send(b), [](const records::Entrega&) { return std::string(); })},
        {"firewall_status", line(firewall_status(b), reglas)},
        {"firewall_apply", line(firewall_apply(b), reglas)},
        {"firewall_confirm", line(firewall_confirm(b), reglas)},
        {"firewall_revert", line(firewall_revert(b), reglas)},
        {"firewall_c2_remove", line(firewall_c2_remove(b, "::1"), flag)},
    };
    for (const auto& [name, got] : rows)
        EXPECT_EQ(got, std::string(name) == "update_now" ? "error client.update_needs_daemon" : "error client.no_daemon")
            << name;
}

TEST_F(Calls, LocalRootkitChecksFollowTheConfiguration) {
    auto all = rootkit_scan(local(config_));
    ASSERT_TRUE(all.is_ok());
    // The test configuration leaves the list of checks at its default, which runs the full set.
    // The number has to change here when a check is added or removed.
    EXPECT_EQ(all->checks_run.size(), 8u);

    // The id is taken from the program's own table, so the test does not break when a check is
    // renamed. Index 2 needs a table of at least three.
    const std::string one(rootkit::rootkit_checks()[2].id);
    const std::string cfg = write_test_config(root(), {{"rootkit", {"checks = [\"" + one + "\"]"}}});
    auto listed = rootkit_scan(local(cfg));
    ASSERT_TRUE(listed.is_ok());
    EXPECT_EQ(listed->checks_run, std::vector<std::string>{one});
}

TEST_F(Calls, LocalStoreMissingGivesNoQuarantine) {
    // A key of the wrong length keeps the store closed.
    const std::string dir = root() + "/quarantine";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    write_file(dir + "/quarantine.key", std::string(31, 'k'));
    const Backend b = local(config_);
    ASSERT_FALSE(std::get<Local>(b).state->store);
    EXPECT_EQ(line(quarantine_list(b), [](const auto& l) { return count(l); }), "error client.no_quarantine");
    EXPECT_EQ(line(quarantine_restore(b, std::string(32, 'a'), std::nullopt, false), text), "error client.no_quarantine");
    EXPECT_EQ(line(quarantine_delete(b, std::string(32, 'a'))), "error client.no_quarantine");
    // Status does not fail without a store: it reports no items, so the rest of the figures can
    // still be had.
    auto s = status(b);
    ASSERT_TRUE(s.is_ok());
    EXPECT_EQ(s->quarantine_items, 0u);
    // An empty destination is refused before the store is looked at.
    EXPECT_EQ(quarantine_restore(b, std::string(32, 'a'), "", false).error().os_code(), EINVAL);
}

// Opening a local session makes no store: one not made yet lists as empty,
// never as out of reach.
TEST_F(Calls, LocalListOfAStoreNotMadeYetIsEmpty) {
    const Backend b = local(config_);
    // The session has no store here either, just as with a bad key. The difference is that no
    // quarantine folder exists yet, and the list call has to tell the two cases apart.
    ASSERT_FALSE(std::get<Local>(b).state->store);
    auto listed = quarantine_list(b);
    ASSERT_TRUE(listed.is_ok()) << to_string(listed.error());
    EXPECT_TRUE(listed->empty());
}

// Adds a store holding four items, owned in turn by root and user 1000, so ids_[1] and ids_[3] are
// the ones that user may see.
class LocalQuarantine : public Calls {
protected:
    void SetUp() override {
        Calls::SetUp();
        // GTEST_SKIP in the base returns only from the base's SetUp. Without this line the rest
        // would run with no sandbox and a blank configuration path.
        if (IsSkipped()) return;
        backend_ = local(config_);
        // Opening makes no store; the one a response would make serves.
        const LocalBackend& state = *std::get<Local>(backend_).state;
        store_ = state.store ? &*state.store : &*state.responses().store;
        for (uid_t owner : {0u, 1000u, 0u, 1000u}) {
            // The id is added at the end of each turn, so ids_.size() is the index of the current
            // item: ids_[1] holds "contenido 1", which the restore test reads back.
            const std::string path = root() + "/muestra" + std::to_string(ids_.size());
            write_file(path, "contenido " + std::to_string(ids_.size()));
            ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            // The store is given the descriptor without ownership; fd closes it at the end of the
            // turn.
            auto added = quarantine::store_add(*store_, fd.get(), path, {}, records::Source::OnDemand);
            ASSERT_TRUE(added.is_ok()) << quarantine::to_string(added.error());
            ids_.push_back(added->id);
            sizes_ += added->size;
        }
    }

    Backend backend_;
    // Borrowed, not owned: it is set once in SetUp and must not be used after backend_ is
    // replaced.
    const quarantine::QuarantineStore* store_ = nullptr;
    std::vector<std::string> ids_;
    uint64_t sizes_ = 0;
};

TEST_F(LocalQuarantine, UsersSeeTheirOwnItemsRootAllStatusCountsAll) {
    // The store belongs to user 1000 here, so that a process of that user
    // may read it at all.
    for (const std::string& name : {std::string(), std::string("/quarantine.key")})
        ASSERT_EQ(::chown((store_->dir + name).c_str(), 1000, 1000), 0);
    // An item is a pair of files, contents and record, and the user needs to read both.
    for (const std::string& id : ids_) {
        const auto [bin, json] = quarantine::item_paths(store_->dir, id);
        ASSERT_EQ(::chown(bin.c_str(), 1000, 1000), 0);
        ASSERT_EQ(::chown(json.c_str(), 1000, 1000), 0);
    }

    auto all = quarantine_list(backend_);
    ASSERT_TRUE(all.is_ok()) << to_string(all.error());
    ASSERT_EQ(all->size(), 4u);
    // The list must keep the order in which the items were added.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*all)[i].id, ids_[i]);

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Dropping to user 1000 cannot be undone, so a child does it and the test process stays root.
    // The child uses the backend it inherited: the same session gives root four items and the user
    // two, so the filter follows the caller's identity at the time of the call.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        // Stays in place if any of the three steps below fails, so the parent's comparison shows
        // the reason instead of an empty answer.
        std::string answer = "setresuid failed";
        // Groups and group id go first. Once the user id has changed, the process no longer has
        // the privilege to change them.
        if (::setgroups(0, nullptr) == 0 && ::setresgid(1000, 1000, 1000) == 0 && ::setresuid(1000, 1000, 1000) == 0) {
            auto mine = quarantine_list(backend_);
            if (mine.is_err()) {
                answer = to_string(mine.error());
            } else {
                answer.clear();
                for (const records::Item& item : *mine) answer += item.id + " " + std::to_string(item.uid) + "\n";
            }
        }
        (void)!::write(out[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string answer;
    char buf[512];
    // Reads to the end of the pipe, which comes only because the parent has closed its own writing
    // end. It is done before waitpid so that a child with a long answer cannot block on a full
    // pipe while the parent waits for it.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    EXPECT_EQ(answer, ids_[1] + " 1000\n" + ids_[3] + " 1000\n");

    // The size is what the folder holds, not only what the items list: a
    // leftover of an interrupted addition takes room too.
    write_file(store_->dir + "/" + std::string(32, 'c') + ".bin", std::string(1000, 'o'));
    uint64_t on_disk = 0;
    for (const auto& e : std::filesystem::directory_iterator(store_->dir))
        if (e.path().filename() != quarantine::kKeyFile) on_disk += e.file_size();
    // Shows that the sum is a real test: it exceeds the items' sizes plus the 1000 bytes of the
    // leftover, so a status that added up only the listed items would not match.
    EXPECT_GT(on_disk, sizes_ + 1000);
    auto s = status(backend_);
    ASSERT_TRUE(s.is_ok());
    EXPECT_EQ(s->version, "3.8.5");
    EXPECT_EQ(s->quarantine_items, 4u);
    EXPECT_EQ(s->quarantine_bytes, on_disk);
    EXPECT_EQ(s->hash_signatures, std::get<Local>(backend_).state->engine.hash_signatures());
    // Nothing lasting stands behind a local session: there is no earlier rootkit run to report, no
    // realtime protection and no uptime.
    EXPECT_FALSE(s->rootkit_last_run_secs);
    EXPECT_FALSE(s->realtime_enabled);
    EXPECT_EQ(s->uptime_secs, 0u);
}

TEST_F(LocalQuarantine, RestoreAndDeleteThroughTheStore) {
    const std::string dest = root() + "/devuelto";
    auto restored = quarantine_restore(backend_, ids_[1], dest, false);
    ASSERT_TRUE(restored.is_ok()) << to_string(restored.error());
    EXPECT_EQ(*restored, dest);
    EXPECT_EQ(read_file(dest), "contenido 1");

    ASSERT_TRUE(quarantine_delete(backend_, ids_[0]).is_ok());
    auto left = quarantine_list(backend_);
    ASSERT_TRUE(left.is_ok());
    // Four items less one restored and one deleted: a restore takes the item out of the store.
    EXPECT_EQ(left->size(), 2u);

    // The store's own refusals come through as its texts.
    auto gone = quarantine_delete(backend_, ids_[0]);
    ASSERT_TRUE(gone.is_err());
    EXPECT_EQ(to_string(gone.error()),
              quarantine::to_string(quarantine::QuarantineError::make(quarantine::QuarantineError::Kind::NotFound, ids_[0])));
    // The first restore left a file at dest, and without overwrite the store must not replace it.
    // The empty key shows that the error is the store's own text, not one of the client's
    // messages.
    auto taken = quarantine_restore(backend_, ids_[2], dest, false);
    ASSERT_TRUE(taken.is_err());
    EXPECT_TRUE(taken.error().head().key.empty());
}

}  // namespace
}  // namespace vorlandmere::client
