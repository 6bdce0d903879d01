/*
 * Checks what the status command prints, as text and as JSON, mostly against exact Spanish lines.
 * The service cases script a reply in a fake service, connect a backend to its socket and send the
 * command through run_command, capturing the output in memory. Two cases fill a status record by
 * hand and call cmd_estado directly, and one reads the state locally with no service. The fixture
 * settles the language before a test body runs, because the expected text depends on it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vorlandmere/client/calls.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/client/json_salida.hpp"
#include "vorlandmere/client/testing/fake_service.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/zivize/entry.hpp"

namespace vorlandmere::zivize {
namespace {

using client::testing::FakeService;
using client::testing::ScriptedReply;

// What one command wrote to its output.
struct Captured {
    std::string out;
    // Starts at 255, so a Captured that was never filled cannot pass for exit status 0.
    CommandResult result = uint8_t{255};
};

// Takes the command by value and moves it into a Cli, then sends the output to a memory stream, so
// a test can compare every byte that would have gone to the terminal.
Captured run(const client::Backend& b, Comando c) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    Cli cli;
    cli.comando = std::move(c);
    Captured r;
    r.result = run_command(b, cli, f);
    // The stream must be closed before buf and len are read: open_memstream brings them up to date
    // on a flush or close. The buffer is then ours to free.
    std::fclose(f);
    r.out.assign(buf, len);
    std::free(buf);
    return r;
}

// Several tests cut pieces out of this text by exact spelling and length, so a change to a key, a
// value or the spacing here means changing those replacements too.
const char* kServed =
    R"({"version":"3.8.5","uptime_secs":90000,"realtime_enabled":true,"watched_filesystems":2,)"
    R"("hash_signatures":7,"rules":3,"bundles":[],"warnings":[],"quarantine_items":1,"quarantine_bytes":1536,)"
    R"("rootkit_last_run_secs":0,"rootkit_findings":0,"sensors_active":true,"sensor_alerts":1,"firewall_active":false})";

class Estado : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected lines are the Spanish catalog's.
        setenv("VORLANDMERE_ANV_LANG", "es_ES.UTF-8", 1);
        // A skip in SetUp keeps the test body from running, so a process whose language was
        // settled earlier does not fail on wording.
        if (i18n::current_lang() != i18n::Lang::Es) GTEST_SKIP() << "language already fixed";
    }
    client::Backend connect(FakeService& fake) {
        auto fd = client::conectar_servicio(fake.path());
        if (!fd) ADD_FAILURE() << client::to_string(fd.error());
        return client::Daemon{std::move(*fd)};
    }
    // gtest builds a new fixture for each test, so every test gets its own folder and socket path.
    vorlandmere::testing::TempDir dir_;
};

TEST_F(Estado, ServiceStatusLines) {
    FakeService fake({dir_ / "s.sock", {ScriptedReply::reply(client::testing::ok_reply(kServed)).for_cmd("status")}});
    auto r = run(connect(fake), comando::Estado{false});
    ASSERT_TRUE(r.result.is_ok()) << client::to_string(r.result.error());
    EXPECT_EQ(*r.result, 0);
    // The whole text is compared, so order and spacing count. 90000 s is one day and one hour and
    // prints as "1 día"; 1536 bytes is 1536 / 1024 = 1,5 KB with the Spanish decimal comma. A last
    // run of 0 s still counts as a run.
    EXPECT_EQ(r.out,
              "VorlandMere Antivirus 3.8.5 (con el servicio)\n"
              "  Tiempo real: activado, 2 sistemas de archivos vigilados\n"
              "  En marcha desde hace 1 día\n"
              "  Sensores de comportamiento: activos  (1 alerta)\n"
              "  Firewall: desactivado\n"
              "  Firmas: 7 hashes, 3 reglas\n"
              "  Cuarentena: 1 archivo, 1,5 KB\n"
              "  Rootkits: sin hallazgos (última revisión hace 0 s)\n");
}

TEST_F(Estado, BundlesWarningsAndFindings) {
    records::Status s;
    s.version = "3.8.5";
    // Serial 12, created at second 0, which the listing must show as 1970-01-01 00:00:00.
    s.bundles = {{"base.vlb", 12, 0}};
    s.warnings = {"reglas viejas"};
    s.rootkit_last_run_secs = 3600;
    s.rootkit_findings = 2;
    s.sensor_alerts = 0;
    // Pins the time zone, so second 0 reads the same wherever the test runs.
    setenv("TZ", "UTC", 1);
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    cmd_estado(false, s, f);
    std::fclose(f);
    const std::string out(buf, len);
    std::free(buf);
    // With 0 alerts the line ends right after the state; the bracket with the count is left out.
    EXPECT_NE(out.find("  Sensores de comportamiento: inactivos\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n    base.vlb: serie 12, creado el 1970-01-01 00:00:00\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Rootkits: 2 hallazgos sin revisar (última revisión hace 1 h 0 min)\n"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("  Aviso: reglas viejas\n")) << out;
    // Never run: the "never" line, whatever the findings say.
    s.rootkit_last_run_secs.reset();
    // buf and len are reused: the old block has been freed, and open_memstream sets both again.
    f = open_memstream(&buf, &len);
    cmd_estado(false, s, f);
    std::fclose(f);
    EXPECT_NE(std::string(buf, len).find("  Rootkits: todavía no se revisó el sistema\n"), std::string::npos);
    std::free(buf);

    // Control characters and bad bytes from the service's files are shown
    // escaped, never sent to the terminal.
    s.bundles = {{"a\x1b[2Jb\n.vlb", 1, 0}};
    // \xff can never occur in valid UTF-8, so it must come out as U+FFFD, while the carriage
    // return becomes a visible \r.
    s.warnings = {"x\ry\xff"};
    f = open_memstream(&buf, &len);
    cmd_estado(false, s, f);
    std::fclose(f);
    const std::string escaped(buf, len);
    std::free(buf);
    // The newline inside the name is escaped as well, so a file name cannot start a line of its
    // own in the listing.
    EXPECT_NE(escaped.find("\n    a\\x1B[2Jb\\n.vlb: serie 1,"), std::string::npos) << escaped;
    EXPECT_TRUE(escaped.ends_with("  Aviso: x\\ry\uFFFD\n")) << escaped;
}

// Counts agree with their number.
TEST_F(Estado, SignatureCountsInPluralForms) {
    struct Case {
        uint64_t hashes, rules;
        const char* want;
    };
    const Case cases[] = {
        {1, 1, "Firmas: 1 hash, 1 regla"},
        {0, 2, "Firmas: 0 hashes, 2 reglas"},
        {2, 1, "Firmas: 2 hashes, 1 regla"},
    };
    for (const Case& c : cases) {
        records::Status s;
        s.hash_signatures = c.hashes;
        s.rules = c.rules;
        char* buf = nullptr;
        std::size_t len = 0;
        std::FILE* f = open_memstream(&buf, &len);
        cmd_estado(true, s, f);
        std::fclose(f);
        const std::string out(buf, len);
        std::free(buf);
        // The indent and the newline are part of the search, so "1 regla" cannot match the
        // beginning of "1 reglas".
        EXPECT_NE(out.find("  " + std::string(c.want) + "\n"), std::string::npos) << out;
    }
}

TEST_F(Estado, JsonIsTheRecordsText) {
    std::string served = kServed;
    // 25 is the length of the key with its quotes (23), the colon and the 0, so exactly the value
    // becomes null and the JSON stays well formed.
    served.replace(served.find("\"rootkit_last_run_secs\":0"), 25, "\"rootkit_last_run_secs\":null");
    FakeService fake({dir_ / "s.sock", {ScriptedReply::reply(client::testing::ok_reply(served)).for_cmd("status")}});
    auto r = run(connect(fake), comando::Estado{true});
    ASSERT_TRUE(r.result.is_ok()) << client::to_string(r.result.error());
    EXPECT_NE(r.out.find("\n  \"rootkit_last_run_secs\": null,\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.front(), '{');
    // The served text has no service_running key: the command adds it, as the last one.
    EXPECT_TRUE(r.out.ends_with(",\n  \"service_running\": true\n}\n")) << r.out;
}

TEST_F(Estado, RefusalIsTheCommandsError) {
    FakeService fake({dir_ / "s.sock",
                      {ScriptedReply::reply(R"({"ok":false,"error":"no se puede","data":null})").for_cmd("status")}});
    auto r = run(connect(fake), comando::Estado{false});
    ASSERT_TRUE(r.result.is_err());
    EXPECT_EQ(error_line(r.result.error()), "vorlandmere: no se puede");
    // A refused command leaves its output empty; the message travels in the result alone.
    EXPECT_EQ(r.out, "");
}

// A reply the client library cannot read is the command's error, worded in
// the user's language down to what was wrong with it.
TEST_F(Estado, UnreadableReplyIsWordedInTheUsersLanguage) {
    std::string wrong_type = kServed;
    // 17 characters cover "version":"3.8.5" without the comma; the removal below takes 18, comma
    // included, so what is left still parses and the complaint is about the missing key.
    wrong_type.replace(wrong_type.find("\"version\":\"3.8.5\""), 17, "\"version\":5");
    std::string missing = kServed;
    missing.replace(missing.find("\"version\":\"3.8.5\","), 18, "");
    // For [1] the complaint is about the element 1, not about the array. In the malformed reply
    // the stray x is byte 25 counted from 1: the object takes 23 bytes and the space is the 24th.
    const struct {
        std::string reply;
        std::string line;
    } cases[] = {
        {client::testing::ok_reply(wrong_type),
         "vorlandmere: respuesta inesperada del servicio: se esperaba una cadena y se encontró el entero `5`"},
        {client::testing::ok_reply(missing), "vorlandmere: respuesta inesperada del servicio: falta la clave `version`"},
        {client::testing::ok_reply("[1]"),
         "vorlandmere: respuesta inesperada del servicio: se esperaba una cadena y se encontró el entero `1`"},
        {R"({"ok":true,"data":null} x)", "vorlandmere: JSON mal formado en el byte 25"},
        {R"({"data":null})", "vorlandmere: falta la clave `ok`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // The fake lives for one round of the loop, so the next round can use the same socket
        // path.
        FakeService fake({dir_ / "s.sock", {ScriptedReply::reply(c.reply).for_cmd("status")}});
        auto r = run(connect(fake), comando::Estado{false});
        ASSERT_TRUE(r.result.is_err());
        const std::string line = error_line(r.result.error());
        EXPECT_EQ(line, c.line);
        // Looks for English words left inside the Spanish line, which would show a part of the
        // message that was not translated.
        EXPECT_EQ(vorlandmere::testing::reader_english_words(line), std::vector<std::string>{}) << line;
    }
}

TEST_F(Estado, LocalModeLeavesOutTheServiceLines) {
    if (!service::testing::running_as_root()) GTEST_SKIP() << "needs root for the sandbox";
    service::testing::Sandbox sandbox;
    auto b = client::abrir_backend(true, service::testing::write_test_config(sandbox.root()));
    ASSERT_TRUE(b.is_ok()) << client::to_string(b.error());
    auto r = run(*b, comando::Estado{false});
    ASSERT_TRUE(r.result.is_ok()) << client::to_string(r.result.error());
    // "Firmas" directly after the title shows that nothing was printed between them, where the
    // service lines would stand.
    EXPECT_TRUE(r.out.starts_with("VorlandMere Antivirus 3.8.5 (local, sin el servicio)\n  Firmas: ")) << r.out;
    EXPECT_EQ(r.out.find("Tiempo real"), std::string::npos);
    EXPECT_EQ(r.out.find("Firewall"), std::string::npos);
    // A script learns from the JSON that the service did not answer.
    auto j = run(*b, comando::Estado{true});
    ASSERT_TRUE(j.result.is_ok()) << client::to_string(j.result.error());
    EXPECT_TRUE(j.out.ends_with(",\n  \"service_running\": false\n}\n")) << j.out;
}

}  // namespace
}  // namespace vorlandmere::zivize
