/*
 * Checks the configuration subcommands by running them on a TOML file in a temporary folder and
 * comparing the text, the warnings, the result and the file left behind. The fixture writes a
 * default file, and run() sends a subcommand through capture(), which turns the two output streams
 * into strings. A scripted service on a socket in the same folder records the commands it gets, so
 * tests can tell a reload from a firewall apply or from no request. Without that service the
 * backend has no connection, and a save is expected to succeed and be reported as pending. The
 * edit tests put small shell scripts in EDITOR or VISUAL in place of a person, and the last test
 * starts the program itself.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <regex>
#include <string>
#include <type_traits>
#include <vector>

#include "program_in_sandbox.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/sha256.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/client/testing/fake_service.hpp"
#include "vorlandmere/client/testing/idle_service.hpp"
#include "vorlandmere/client/valores.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/perfil.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/zivize/config_command.hpp"

namespace vorlandmere::zivize {
namespace {

using client::testing::error_reply;
using client::testing::FakeService;
using client::testing::ok_reply;
using client::testing::ScriptedReply;

// Expected texts are looked up in the Spanish catalog instead of being spelled out, so rewording a
// message does not break these tests. SetUp() makes sure the process speaks the same language.
std::string t(const char* key, const i18n::Args& args = {}) { return i18n::tr_args(i18n::Lang::Es, key, args); }
// The text of a warning is itself an argument of the surrounding message, hence the two lookups.
// The line break is part of the expected text because warnings are compared as whole streams, one
// after another.
std::string warning(const char* key) { return t("cli.config.security_warning", {{"warning", t(key)}}) + "\n"; }

// Long and distinctive, so that finding it in an output can only mean the stored token was
// printed.
const std::string kToken = "tok-3f9a-secreto";

// What one call left behind. capture() overwrites the initial 255 on success and on failure alike.
// error() is empty after a success, so it can be streamed into any assertion without checking the
// result first.
struct Captured {
    std::string out, warnings;
    Result<uint8_t, client::ClientError> result = uint8_t{255};
    std::string error() const { return result.is_err() ? client::to_string(result.error()) : ""; }
};

// Restores one environment variable when the test ends.
class EnvGuard {
public:
    // The value is copied into a string because the pointer from getenv may stop being valid once
    // the variable is changed. Only the pointer to the name is kept, so the name must outlive the
    // guard, as a literal does.
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    // A variable that did not exist is removed again, not set to an empty text; the optional keeps
    // those two cases apart.
    ~EnvGuard() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Each test starts with the default configuration on disk, no connection to a service, and neither
// EDITOR nor VISUAL set.
class ConfigCommand : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VORLANDMERE_ANV_LANG", "es_ES.UTF-8", 1);
        // The expected texts are Spanish, so under another language the test is skipped instead of
        // failing on its strings. A skip in SetUp() also keeps the test body from running.
        if (i18n::current_lang() != i18n::Lang::Es) GTEST_SKIP() << "language already fixed";
        std::filesystem::create_directories(tmp_);
        // Edit files are created under TMPDIR. Pointing it into this test's own folder lets
        // leftovers() count them without seeing those of other processes.
        setenv("TMPDIR", tmp_.c_str(), 1);
        // An editor set in the developer's own environment would otherwise be started by the edit
        // tests.
        unsetenv("EDITOR");
        unsetenv("VISUAL");
        write_config([](config::Config&) {});
    }

    template <class F>
    void write_config(F edit) {
        // Starts from the defaults and not from the stored file, so a second call drops whatever
        // the first one or a command had changed. Tests use this to reset the file between rounds.
        config::Config c = config::config_default();
        edit(c);
        // A failed ASSERT returns from write_config() only; the test that called it goes on with
        // its failure recorded.
        ASSERT_TRUE(config::escribir_configuracion(config_path_, c).is_ok());
    }
    config::Config stored() const {
        // Read from disk on each call, so it shows what a command really saved. A file that does
        // not load is recorded as a failure, and a plain Config is returned so that the test can
        // go on.
        auto c = config::load_config(config_path_);
        EXPECT_TRUE(c.is_ok());
        return c.is_ok() ? *c : config::Config{};
    }
    // Compares bytes, not settings: a rewrite that kept the values but lost a comment or changed
    // the layout gives another digest.
    std::string file_digest() const {
        auto text = read_file(config_path_);
        return text.is_ok() ? sha256_hex(*text) : "";
    }

    FakeService& fake(std::vector<ScriptedReply> script) {
        // The previous service has to be gone before the next one is made, because both use the
        // same socket path. This also ends the life of the reference that an earlier call
        // returned.
        fake_.reset();
        fake_.emplace(client::testing::FakeServiceOptions{dir_ / "s.sock", std::move(script)});
        auto fd = client::conectar_servicio(fake_->path());
        if (!fd) ADD_FAILURE() << client::to_string(fd.error());
        backend_ = client::Daemon{std::move(*fd)};
        return *fake_;
    }
    // One scripted reply, marked as repeated, answers as many reloads as the test causes.
    FakeService& reloading() { return fake({ScriptedReply::reply(ok_reply(R"("recargado")")).for_cmd("reload").repeated()}); }

    template <class Fn>
    Captured capture(Fn fn) {
        char *out = nullptr, *warn = nullptr;
        std::size_t out_len = 0, warn_len = 0;
        // The memory streams set the buffer pointer and its length when they are flushed or
        // closed. That is why both are closed before the strings are assigned, and why the buffers
        // are freed here afterwards.
        std::FILE* o = open_memstream(&out, &out_len);
        std::FILE* w = open_memstream(&warn, &warn_len);
        // Input comes from /dev/null, so code that tried to read an answer would meet end of file
        // at once instead of blocking the test run.
        std::FILE* in = std::fopen("/dev/null", "r");
        Captured r;
        auto got = fn(ConfigIo{FirewallIo{o, in, dir_ / "eleccion"}, w});
        // save_and_reload() and add_sha256_exception() may return a ConfigResult, which has no
        // exit status to copy. Its success is stored as 0, so tests look at one kind of result
        // whichever function they call.
        if constexpr (std::is_same_v<decltype(got), ConfigResult>) {
            if (got.is_err()) r.result = err(std::move(got).error());
            else r.result = uint8_t{0};
        } else {
            r.result = std::move(got);
        }
        std::fclose(o);
        std::fclose(w);
        std::fclose(in);
        r.out.assign(out, out_len);
        r.warnings.assign(warn, warn_len);
        std::free(out);
        std::free(warn);
        return r;
    }
    Captured run(ComandoConfig sub) {
        return capture([&](const ConfigIo& io) { return cmd_config(backend_, config_path_, sub, io); });
    }

    // An editor: a shell script with `body` run on the edit file "$1".
    std::string editor(const std::string& name, const std::string& body) {
        const std::string path = dir_ / name;
        // Mode 0755 makes the script executable, which it must be because its path is used as the
        // editor command.
        EXPECT_TRUE(write_file_atomic(path, "#!/bin/sh\n" + body + "\n", 0755).is_ok());
        return path;
    }
    // The edit files left in the temporary folder.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        // Entries are matched by the start of their name and not by their type, so anything with
        // that prefix counts, an edit folder as well as a link. Only the top level of the folder
        // is read.
        for (const auto& e : std::filesystem::directory_iterator(tmp_))
            if (e.path().filename().string().starts_with("vorlandmere-config-")) out.push_back(e.path());
        return out;
    }

    static std::vector<std::string> cmds(const FakeService& f) { return testing::request_cmds(f); }

    // The guards are built before SetUp() runs, so they record the values from outside the test.
    // Being declared first among these members they are also destroyed last.
    EnvGuard tmpdir_guard_{"TMPDIR"}, editor_guard_{"EDITOR"}, visual_guard_{"VISUAL"};
    // Must stay above the paths below, which are built from it: members are initialised in the
    // order of their declaration.
    vorlandmere::testing::TempDir dir_;
    std::string config_path_ = dir_ / "c.toml";
    std::string tmp_ = dir_ / "tmp";
    std::optional<FakeService> fake_;
    // Without a fake: a connection that fails every request.
    client::Backend backend_ = client::Daemon{};
};

using Cmds = std::vector<std::string>;

TEST_F(ConfigCommand, ShowFiltersKeysByteWise) {
    // The header is one line with the name of the profile, followed by a blank line. The rows of
    // settings start right after it.
    const std::string profile = t("cli.config.profile_current", {{"profile", t("profile.maxima.name")}}) + "\n\n";
    auto r = run(config_cmd::Mostrar{"realtime", false});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    ASSERT_TRUE(r.out.starts_with(profile)) << r.out;
    std::vector<std::string> lines;
    // Works out the column where values must start. If the longest realtime key had 26 characters,
    // the value in each row would have to begin at index 28, however short its own key is.
    std::size_t width = 0;
    for (const auto& e : config::list_settings(stored()))
        if (e.key.starts_with("realtime.")) width = std::max(width, e.key.size());
    std::istringstream body(r.out.substr(profile.size()));
    for (std::string line; std::getline(body, line);) {
        EXPECT_TRUE(line.starts_with("realtime.")) << line;
        // Key, padding to the longest kept key, two blanks, then the value.
        EXPECT_EQ(line.find_first_not_of(' ', line.find(' ')), width + 2) << line;
        lines.push_back(line);
    }
    EXPECT_GT(lines.size(), 5u);

    // Case-sensitive, and the value text is not searched.
    for (const char* nothing : {"REALTIME", "block_and_quarantine", "zzz"}) {
        // The second word is the text of a value in the default file, so a search through values
        // would have kept a row for it. With no key left the plain form still prints its header,
        // and the JSON form is an empty object.
        r = run(config_cmd::Mostrar{nothing, false});
        EXPECT_EQ(r.out, profile) << nothing;
        r = run(config_cmd::Mostrar{nothing, true});
        EXPECT_EQ(r.out, "{}\n") << nothing;
    }
    // No filter and an empty one keep every key.
    const std::size_t all = config::list_settings(stored()).size();
    for (const std::optional<std::string>& f : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        r = run(config_cmd::Mostrar{f, false});
        // One line for each setting, plus two line breaks from the header: the profile line and
        // the blank one.
        EXPECT_EQ(static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')), all + 2);
    }
    // The filter matches in the middle of a key too. Exactly two blanks after the key hold only
    // while it is the longest key containing "exec"; a longer one would widen the padding and fail
    // this check.
    r = run(config_cmd::Mostrar{"exec", false});
    EXPECT_NE(r.out.find("\nrealtime.block_exec  "), std::string::npos) << r.out;
}

TEST_F(ConfigCommand, ShowJsonHoldsStringsInListOrder) {
    auto r = run(config_cmd::Mostrar{"realtime", true});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    ASSERT_TRUE(r.out.starts_with("{\n  \"realtime.")) << r.out;
    // An ordered document is needed here. The plain json type sorts its keys, which would hide the
    // order in which they were printed.
    const auto doc = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) {
        // Booleans and numbers are printed as strings as well, which is why the checks below
        // compare with "true" and with std::to_string().
        EXPECT_TRUE(v.is_string()) << k;
        keys.push_back(k);
    }
    std::vector<std::string> expected;
    for (const auto& e : config::list_settings(stored()))
        if (e.key.find("realtime") != std::string::npos) expected.push_back(e.key);
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(doc["realtime.enabled"], "true");
    EXPECT_EQ(doc["realtime.workers"], std::to_string(stored().realtime.workers));
}

TEST_F(ConfigCommand, ChoiceValuesShowTheirLabelAndStoredText) {
    write_config([](config::Config& c) { c.mail.action = config::MailAction::Reject; });
    auto r = run(config_cmd::Mostrar{"mail.action", false});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    // The line break in front ties the match to the start of a row. The label is for people; the
    // text in brackets is what the file holds and what obtaining the key prints alone.
    EXPECT_NE(r.out.find("\nmail.action  " + t("val.mail.reject") + " (reject)\n"), std::string::npos) << r.out;
    // A key without choices never gets the stored text again.
    r = run(config_cmd::Mostrar{"mail.listen", false});
    // Looks through the whole output, header included, so neither the profile name nor the row may
    // contain a bracket.
    EXPECT_EQ(r.out.find('('), std::string::npos) << r.out;
    r = run(config_cmd::Obtener{"mail.action"});
    EXPECT_EQ(r.out, "reject\n");
}

// A file that still names a profile whose values it no longer has shows one
// profile name, the one its values make, in the header and in the list.
TEST_F(ConfigCommand, ShowNamesOneProfile) {
    // Blocking of programs is turned off while the name stays, so the values no longer make the
    // named profile and the custom one has to be shown in both places.
    write_config([](config::Config& c) {
        c.general.profile = "maxima";
        c.realtime.block_exec = false;
    });
    auto r = run(config_cmd::Mostrar{"general.profile", false});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    EXPECT_EQ(r.out, t("cli.config.profile_current", {{"profile", t("profile.custom")}}) + "\n\ngeneral.profile  " +
                         t("profile.custom") + "\n");
    // write_config() starts from the defaults again, which brings block_exec back, so name and
    // values agree once more.
    write_config([](config::Config& c) { c.general.profile = "maxima"; });
    r = run(config_cmd::Mostrar{"general.profile", false});
    EXPECT_EQ(r.out, t("cli.config.profile_current", {{"profile", t("profile.maxima.name")}}) + "\n\ngeneral.profile  " +
                         t("profile.maxima.name") + "\n");
}

TEST_F(ConfigCommand, EnrollTokenIsNeverPrinted) {
    write_config([](config::Config& c) { c.console.enroll_token = kToken; });
    const std::string masked(config::kMaskedSecret);
    auto get = run(config_cmd::Obtener{"console.enroll_token"});
    EXPECT_EQ(get.out, masked + "\n");
    // Both forms list every key here, so the test also proves that the masked entry is present and
    // was not just left out.
    for (bool json : {false, true}) {
        auto r = run(config_cmd::Mostrar{std::nullopt, json});
        ASSERT_TRUE(r.result.is_ok()) << r.error();
        EXPECT_EQ(r.out.find(kToken), std::string::npos);
        EXPECT_NE(r.out.find(masked), std::string::npos);
    }
    // Setting it shows the mask too, and stores the token itself.
    auto set = run(config_cmd::Establecer{"console.enroll_token", "otro-" + kToken});
    ASSERT_TRUE(set.result.is_ok()) << set.error();
    // The new token contains the old one, so this one search would find either of them.
    EXPECT_EQ(set.out.find(kToken), std::string::npos) << set.out;
    EXPECT_NE(set.out.find("console.enroll_token = " + masked + "\n"), std::string::npos) << set.out;
    EXPECT_EQ(stored().console.enroll_token, "otro-" + kToken);
}

TEST_F(ConfigCommand, SetWritesReloadsAndWarns) {
    FakeService& f = reloading();
    auto r = run(config_cmd::Establecer{"realtime.enabled", "NO"});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    // The text given was "NO", while the answer shows the value as it is stored. The reload is
    // reported first and the setting after it.
    EXPECT_EQ(r.out, t("cli.config.reloaded") + "\nrealtime.enabled = false\n");
    EXPECT_EQ(r.warnings, warning("warn.realtime_off"));
    EXPECT_FALSE(stored().realtime.enabled);
    EXPECT_EQ(cmds(f), Cmds{"reload"});

    // The same value again leaves the file as written (its comment
    // included) and is still reloaded; turning it back on warns of nothing.
    ASSERT_TRUE(config::replace_config_file(config_path_, "# a comment\n[realtime]\nenabled = false\n").is_ok());
    r = run(config_cmd::Establecer{"realtime.enabled", "false"});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    EXPECT_EQ(*read_file(config_path_), "# a comment\n[realtime]\nenabled = false\n");
    r = run(config_cmd::Establecer{"realtime.enabled", "true"});
    EXPECT_EQ(r.warnings, "");
    // Three commands were run and three reloads are expected: the one that changed nothing counts
    // too. The outer parentheses keep the commas in the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(cmds(f), (Cmds{"reload", "reload", "reload"}));
}

TEST_F(ConfigCommand, RefusedOrImpossibleReloadLeavesTheSavePending) {
    // Round 0 has no connection at all; round 1 has a service that refuses the reload. Both must
    // end the same way, because the file was already saved and only the reload is missing.
    for (int refused : {0, 1}) {
        if (refused) fake({ScriptedReply::reply(error_reply("solo root")).for_cmd("reload")});
        else backend_ = client::Daemon{};
        auto r = run(config_cmd::Establecer{"engine.max_scan_size_mb", "200"});
        ASSERT_TRUE(r.result.is_ok()) << r.error();
        EXPECT_EQ(r.out, t("cli.config.save_pending") + "\nengine.max_scan_size_mb = 200\n");
        EXPECT_EQ(stored().engine.max_scan_size_mb, 200u);
        // Puts the default back so that the second round has a real change to save, not the value
        // left by the first.
        write_config([](config::Config&) {});
    }
}

TEST_F(ConfigCommand, ErrorsLeaveTheFileAsItWas) {
    FakeService& f = reloading();
    const std::string before = file_digest();
    struct Case {
        ComandoConfig sub;
        std::string error;  // its start
    };
    // The names in the order the error lists them. The two profile cases below differ from
    // "maxima" by a capital and by a leading blank, so names are neither trimmed nor compared
    // without regard to case.
    const std::string options = "maxima, equilibrado, servidor, servidor_correo";
    for (const Case& c : {
             Case{config_cmd::Establecer{"realtime.workers", "x"}, t("setting.bad_value", {{"key", "realtime.workers"}, {"reason", ""}})},
             Case{config_cmd::Establecer{"realtime.nada", "1"}, t("setting.unknown_key", {{"key", "realtime.nada"}})},
             Case{config_cmd::Obtener{"realtime.nada"}, t("setting.unknown_key", {{"key", "realtime.nada"}})},
             Case{config_cmd::Perfil{"Maxima"}, t("cli.config.profile_unknown", {{"name", "Maxima"}, {"options", options}})},
             Case{config_cmd::Perfil{" maxima"}, t("cli.config.profile_unknown", {{"name", " maxima"}, {"options", options}})},
         }) {
        auto r = run(c.sub);
        EXPECT_TRUE(r.result.is_err());
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.warnings, "");
    }
    // A value validation refuses.
    auto r = run(config_cmd::Establecer{"realtime.scan_timeout_secs", "0"});
    // Zero is a proper number, so it gets past the parsing that stops "x" above and is refused
    // later, when the whole configuration is validated. The key may stand anywhere in that
    // message.
    EXPECT_TRUE(r.result.is_err());
    EXPECT_NE(r.error().find("realtime.scan_timeout_secs"), std::string::npos) << r.error();
    EXPECT_EQ(file_digest(), before);
    // No request at all was sent, so a refused change stops before the service is involved.
    EXPECT_TRUE(cmds(f).empty());

    // A file that does not load is the loader's error for every subcommand.
    ASSERT_TRUE(config::replace_config_file(config_path_, "[realtime]\nworkers = \"many\"\n").is_ok());
    const std::string bad = file_digest();
    // Listing, choosing a profile and setting a key all read the file first, so each must stop
    // there, print nothing and leave the damaged text for its owner to repair.
    for (const ComandoConfig& sub : {ComandoConfig{config_cmd::Mostrar{}}, ComandoConfig{config_cmd::Perfil{"maxima"}},
                                     ComandoConfig{config_cmd::Establecer{"realtime.workers", "2"}}}) {
        r = run(sub);
        EXPECT_NE(r.error().find("workers"), std::string::npos) << r.error();
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(file_digest(), bad);
}

TEST_F(ConfigCommand, WriteFailureIsTheError) {
    // A folder in the target's place: the rename over it fails.
    std::filesystem::remove(config_path_);
    config::Config c = config::config_default();
    std::filesystem::create_directories(config_path_);
    // save_and_reload() is called directly to reach the write without loading the file first. The
    // error has to come from that write: the backend has no connection, but a reload that cannot
    // be sent would only leave the save pending.
    auto r = capture([&](const ConfigIo& io) { return save_and_reload(backend_, config_path_, c, c, io); });
    EXPECT_TRUE(r.result.is_err());
    EXPECT_EQ(r.out, "");
}

TEST_F(ConfigCommand, ChangedFirewallGoesThroughTheApply) {
    // The reload reply is scripted too although none is expected. If one were sent it would be
    // answered and then show up in the list of commands checked below.
    FakeService& f = fake({ScriptedReply::reply(ok_reply(R"({"habilitado":true,"activo":true,"modo":"principal","otros":[],"pendiente_segundos":null,"sin_confirmar":false,"revertido":false,"error":null,"reglas":0,"excepciones":0,"castigados":[],"c2":0,"c2_lista":[],"sesiones_ssh":[],"nft_disponible":true})"))
                               .for_cmd("firewall_apply"),
                           ScriptedReply::reply(ok_reply(R"("recargado")")).for_cmd("reload")});
    auto r = run(config_cmd::Establecer{"firewall.enabled", "true"});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    EXPECT_EQ(r.out, t("cli.config.reloaded") + "\n" + t("fw.applied") + "\nfirewall.enabled = true\n");
    // The apply takes the place of the reload and is not sent in addition to it, even though the
    // output reports both.
    EXPECT_EQ(cmds(f), Cmds{"firewall_apply"});
    EXPECT_TRUE(stored().firewall.enabled);

    // A failed apply is the error; the file stays written.
    fake({ScriptedReply::reply(error_reply("nft no responde")).for_cmd("firewall_apply")});
    r = run(config_cmd::Establecer{"firewall.enabled", "false"});
    // The value goes from true to false, so the firewall changes again and the apply is tried. Its
    // failure comes after the write, which is why the result is an error while the file already
    // holds false.
    EXPECT_NE(r.error().find("nft no responde"), std::string::npos) << r.error();
    EXPECT_FALSE(stored().firewall.enabled);
}

TEST_F(ConfigCommand, Profiles) {
    // Without a name the subcommand changes nothing and lists the profiles.
    auto r = run(config_cmd::Perfil{});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    std::string expected = t("cli.config.profile_current", {{"profile", t("profile.maxima.name")}}) + "\n\n";
    for (const char* name : {"maxima", "equilibrado", "servidor", "servidor_correo"}) {
        std::string padded = name;
        // The longest name, servidor_correo, has 15 characters. Padded to 16, with two blanks
        // before it and one after, it makes each description start at index 19.
        padded.resize(16, ' ');
        expected += "  " + padded + " " + t(("profile." + std::string(name) + ".desc").c_str()) + "\n";
    }
    EXPECT_EQ(r.out, expected);

    FakeService& f = reloading();
    // Moving away from the factory profile turns protections off.
    r = run(config_cmd::Perfil{"servidor"});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    EXPECT_EQ(r.out, t("cli.config.reloaded") + "\n" +
                         t("cli.config.profile_applied", {{"profile", t("profile.servidor.name")},
                                                          {"description", t("profile.servidor.desc")}}) +
                         "\n");
    // The expected warnings come from security_warnings() itself, so this checks that they are
    // printed completely and in order. SecurityWarningTransitions checks which ones the function
    // picks.
    EXPECT_EQ(r.warnings, [] {
        std::string w;
        for (auto key : security_warnings(config::config_default(), config::aplicar_perfil(config::Perfil::Servidor, config::config_default())))
            w += warning(std::string(key).c_str());
        return w;
    }());
    EXPECT_EQ(config::perfil_actual(stored()), config::Perfil::Servidor);

    // The current profile again: the file stays as written, and is
    // reloaded.
    std::string text = *read_file(config_path_);
    // The added comment would be lost if the file were written again, so finding it afterwards
    // proves that choosing the same profile does not rewrite it.
    ASSERT_TRUE(config::replace_config_file(config_path_, "# mine\n" + text).is_ok());
    r = run(config_cmd::Perfil{"servidor"});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    EXPECT_EQ(*read_file(config_path_), "# mine\n" + text);
    EXPECT_EQ(r.warnings, "");
    EXPECT_EQ(cmds(f), (Cmds{"reload", "reload"}));
}

// A profile that switches protection on lists what, before it is saved.
TEST_F(ConfigCommand, ProfileThatTurnsProtectionOnSaysWhat) {
    write_config([](config::Config& c) { c.realtime.enabled = false; });
    // Taken before the command runs, because the command replaces the file and the expected list
    // depends on the old settings.
    const config::Config before = stored();
    reloading();
    auto r = run(config_cmd::Perfil{"maxima"});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    std::string want = t("cli.config.profile_turns_on") + "\n";
    for (const std::string& item : config::protection_raised(before, config::aplicar_perfil(config::Perfil::Maxima, before)))
        want += "  - " + item + "\n";
    EXPECT_EQ(r.warnings, want);
    // Makes sure the expected list says something concrete: one of its items has to name the first
    // watched path. Without this an empty list would match an empty list above.
    EXPECT_NE(want.find(before.realtime.watched_paths.front()), std::string::npos) << want;
    EXPECT_TRUE(stored().realtime.enabled);
}

// A warning belongs to the step that loses a protection, not to the state itself. Going from the
// default mode to Block gives up quarantine and warns; going from Block to Alert does not, since
// quarantine was already gone.
TEST_F(ConfigCommand, SecurityWarningTransitions) {
    using M = config::ResponseMode;
    struct Case {
        const char* what;
        void (*old_edit)(config::Config&);
        void (*new_edit)(config::Config&);
        // Compared as a whole vector, so the order of the keys matters as well as their presence.
        std::vector<std::string_view> keys;
    };
    for (const Case& c : {
             Case{"all four off", [](config::Config&) {},
                  [](config::Config& n) {
                      n.realtime.enabled = false;
                      n.realtime.block_exec = false;
                      n.rootkit.enabled = false;
                      n.response.default_mode = M::Alert;
                  },
                  {"warn.realtime_off", "warn.block_exec_off", "warn.response_no_quarantine", "warn.rootkit_off"}},
             Case{"all four back on",
                  [](config::Config& o) {
                      o.realtime.enabled = false;
                      o.realtime.block_exec = false;
                      o.rootkit.enabled = false;
                      o.response.default_mode = M::Alert;
                  },
                  [](config::Config&) {}, {}},
             Case{"block only", [](config::Config&) {}, [](config::Config& n) { n.response.default_mode = M::Block; },
                  {"warn.response_no_quarantine"}},
             Case{"block to alert", [](config::Config& o) { o.response.default_mode = M::Block; },
                  [](config::Config& n) { n.response.default_mode = M::Alert; }, {}},
             Case{"other keys", [](config::Config&) {},
                  [](config::Config& n) {
                      n.telemetria.enabled = true;
                      n.sensors.enabled = false;
                  },
                  {}},
         }) {
        config::Config o = config::config_default(), n = config::config_default();
        c.old_edit(o);
        c.old_edit(n);
        c.new_edit(n);
        EXPECT_EQ(security_warnings(o, n), c.keys) << c.what;
    }
}

TEST_F(ConfigCommand, ShaExceptions) {
    const std::string upper = "AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12";
    // The stored entry has capitals and blanks around it, and the same digest is then added in
    // small letters. It must be recognised as already there, so the file is not written and,
    // unlike setting an unchanged key, nothing is reloaded.
    write_config([&](config::Config& c) { c.response.excepciones_sha256 = {" " + upper + " "}; });
    const std::string before = file_digest();
    FakeService& f = reloading();
    auto r = capture([&](const ConfigIo& io) { return add_sha256_exception(backend_, config_path_, utf8::ascii_lower(upper), io); });
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(file_digest(), before);
    EXPECT_TRUE(cmds(f).empty());

    // Replaces the first four digits, so the length stays at 64 and the value is new.
    const std::string other = "00FF" + upper.substr(4);
    r = capture([&](const ConfigIo& io) { return add_sha256_exception(backend_, config_path_, other, io); });
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    EXPECT_EQ(r.out, t("cli.config.reloaded") + "\n");
    EXPECT_EQ(r.warnings, "");
    // The new entry is stored in small letters. The older one loses its blanks but keeps its
    // capitals and its place at the front.
    EXPECT_EQ(stored().response.excepciones_sha256, (std::vector<std::string>{upper, utf8::ascii_lower(other)}));
    EXPECT_EQ(cmds(f), Cmds{"reload"});
}

TEST_F(ConfigCommand, EditorChoice) {
    struct Case {
        const char* editor;
        const char* visual;
        std::string chosen;
    };
    // EDITOR comes before VISUAL, and vi is used when neither is set. The byte 0xff is not valid
    // UTF-8, so that value is passed over as if it were unset. A value with blanks is returned
    // whole, not split into words.
    for (const Case& c : {Case{"nano", "emacs", "nano"}, Case{nullptr, "emacs", "emacs"}, Case{nullptr, nullptr, "vi"},
                          Case{"\xff", "emacs", "emacs"}, Case{"/opt/my editor --wait", nullptr, "/opt/my editor --wait"}}) {
        if (c.editor) setenv("EDITOR", c.editor, 1);
        else unsetenv("EDITOR");
        if (c.visual) setenv("VISUAL", c.visual, 1);
        else unsetenv("VISUAL");
        EXPECT_EQ(chosen_editor(), c.chosen);
    }
}

TEST_F(ConfigCommand, EditTurningProtectionsOffWarnsInOrder) {
    FakeService& f = reloading();
    // "enabled" occurs in more than one section, so a sed range limits two of the edits: it opens
    // at the section's header and closes at the next line that starts with a bracket. The pieces
    // are joined into one command, so the blank at the end of each piece is needed.
    setenv("EDITOR",
           editor("off.sh", R"(sed -i -e '/^\[realtime\]/,/^\[/ s/^enabled = true/enabled = false/' )"
                            R"(-e 's/^block_exec = true/block_exec = false/' )"
                            R"(-e '/^\[rootkit\]/,/^\[/ s/^enabled = true/enabled = false/' )"
                            R"(-e 's/^default = "block_and_quarantine"/default = "alert"/' "$1")")
               .c_str(),
           1);
    auto r = run(config_cmd::Editar{});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    EXPECT_EQ(r.out, t("cli.config.reloaded") + "\n");
    // The order is fixed by the command and is the same as in SecurityWarningTransitions:
    // realtime, blocking, response, rootkit.
    EXPECT_EQ(r.warnings, warning("warn.realtime_off") + warning("warn.block_exec_off") +
                              warning("warn.response_no_quarantine") + warning("warn.rootkit_off"));
    const config::Config c = stored();
    EXPECT_FALSE(c.realtime.enabled);
    EXPECT_FALSE(c.realtime.block_exec);
    EXPECT_FALSE(c.rootkit.enabled);
    EXPECT_EQ(c.response.default_mode, config::ResponseMode::Alert);
    EXPECT_EQ(cmds(f), Cmds{"reload"});
    EXPECT_TRUE(leftovers().empty());
}

// The service closes a connection silent past its idle limit (here half a
// second, a minute in the service): an edit that takes longer still saves
// and gets the reload through, over a new connection.
TEST_F(ConfigCommand, EditLongerThanTheIdleLimitSavesAndReloads) {
    // The editor script sleeps for 1.5 seconds, three times the limit, so the connection opened
    // below has been closed by the time the edit is saved.
    client::testing::ClosesIdleConnections service(dir_ / "idle.sock", std::chrono::milliseconds(500));
    auto fd = client::conectar_servicio(service.path());
    ASSERT_TRUE(fd.is_ok()) << client::to_string(fd.error());
    backend_ = client::Daemon{std::move(fd).value()};
    setenv("EDITOR", editor("slow.sh", R"(sleep 1.5; sed -i 's/^max_scan_size_mb = .*/max_scan_size_mb = 77/' "$1")").c_str(), 1);
    auto r = run(config_cmd::Editar{});
    // Drops the connection while the service, a local of this test, still exists.
    backend_ = client::Daemon{};
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    EXPECT_EQ(stored().engine.max_scan_size_mb, 77u);
    EXPECT_EQ(r.out, t("cli.config.reloaded") + "\n");
    // The service counts a single request, so the reload arrived once and was not sent twice on
    // the way to the new connection.
    EXPECT_EQ(service.requests(), 1);
}

TEST_F(ConfigCommand, EditOutcomes) {
    FakeService& f = reloading();
    struct Case {
        const char* what;
        std::string editor;
        std::string out;
        std::string error;  // its start
    };
    // The scripts fail at successive stages: running the editor, reading its file, parsing it, and
    // validating the values. A file whose text changed but whose values did not counts as
    // unchanged, because the settings are compared and not the bytes.
    for (const Case& c : {
             Case{"saved as it was", "/bin/true", t("cli.config.unchanged") + "\n", ""},
             Case{"only layout changed", editor("layout.sh", R"(sed -i -e '/^#/d' -e 's/ = /=/' "$1"; echo '# mine' >> "$1")"),
                  t("cli.config.unchanged") + "\n", ""},
             Case{"editor failed", "/bin/false", "", t("cli.config.editor_error")},
             Case{"killed by a signal", editor("killed.sh", "kill -TERM $$"), "", t("cli.config.editor_error")},
             Case{"cannot start", dir_ / "no-such-editor", "",
                  t("cli.config.editor_failed", {{"editor", dir_ / "no-such-editor"}}) + ": "},
             Case{"not on the path", "vorlandmere-no-such-editor", "",
                  t("cli.config.editor_failed", {{"editor", "vorlandmere-no-such-editor"}}) + ": "},
             Case{"syntax error", editor("syntax.sh", R"(echo '[realtime' >> "$1")"), "",
                  t("cli.config.parse_error") + ": Error de sintaxis TOML en la línea"},
             Case{"unknown key", editor("unknown.sh", R"(sed -i 's/^\[realtime\]/[realtime]\nnada = 1/' "$1")"), "",
                  t("cli.config.parse_error") + ": "},
             Case{"invalid", editor("invalid.sh", R"(sed -i 's/^scan_timeout_secs = .*/scan_timeout_secs = 0/' "$1")"),
                  "", t("cli.config.invalid") + ": "},
             Case{"file removed by the editor", editor("gone.sh", R"(rm "$1")"), "", ""},
         }) {
        // Whatever the outcome, the same rules hold for each case: the configuration keeps its
        // bytes, no warning appears and the edit folder is gone.
        const std::string before = file_digest();
        setenv("EDITOR", c.editor.c_str(), 1);
        auto r = run(config_cmd::Editar{});
        // An empty error and an empty output together mean that the command must fail, with the
        // wording left open. An output alone means success, and an error text alone gives the
        // start of the message.
        if (c.error.empty() && c.out.empty()) {
            EXPECT_TRUE(r.result.is_err()) << c.what;
        } else if (c.error.empty()) {
            EXPECT_TRUE(r.result.is_ok()) << c.what << ": " << r.error();
        } else {
            EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
        }
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.warnings, "") << c.what;
        EXPECT_EQ(file_digest(), before) << c.what;
        EXPECT_TRUE(leftovers().empty()) << c.what;
    }
    // Saving without a change asks for no reload, unlike setting a key to the value it already
    // has.
    EXPECT_TRUE(cmds(f).empty());
}

TEST_F(ConfigCommand, EditFileAndVisual) {
    // VISUAL runs when EDITOR is unset; the file it gets is new, the
    // owner's alone, in a folder of the owner's alone with a name nobody can
    // guess, and starts with the two header lines.
    const std::string seen = dir_ / "seen";
    setenv("VISUAL",
           editor("visual.sh", "stat -c '%a' \"$(dirname \"$1\")\" > '" + seen + "'; stat -c '%a %n' \"$1\" >> '" + seen +
                                   "'; head -n 3 \"$1\" >> '" + seen + "'")
               .c_str(),
           1);
    auto r = run(config_cmd::Editar{});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    // The script noted the mode of the folder, then the mode and name of the file, then its first
    // three lines: the two header lines and the blank line after them.
    const std::string got = read_file(seen).value_or("");
    const std::regex shape("700\n600 " + tmp_ + "/vorlandmere-config-[A-Za-z0-9]{6}/vorlandmere-[A-Za-z0-9]{6}\\.toml\n");
    EXPECT_TRUE(std::regex_search(got, shape)) << got;
    EXPECT_TRUE(got.ends_with(t("cli.config.header1") + "\n" + t("cli.config.header2") + "\n\n")) << got;
    EXPECT_TRUE(leftovers().empty());

    // A name another user planted, where the edit file used to go, blocks
    // nothing and is left alone.
    const std::string planted = tmp_ + "/vorlandmere-config-" + std::to_string(getpid()) + ".toml";
    // The link leads to a file with known text. An edit that wrote through it would change that
    // text, which is checked after the run.
    const std::string target = dir_ / "target";
    ASSERT_TRUE(write_file_atomic(target, "keep").is_ok());
    ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
    // Removed so that finding it again proves the editor really ran this time.
    std::filesystem::remove(seen);
    r = run(config_cmd::Editar{});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    EXPECT_TRUE(std::filesystem::exists(seen));
    EXPECT_EQ(read_file(target).value_or(""), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(planted));
    // Its name has the prefix that leftovers() looks for, so it would be counted as a forgotten
    // edit file.
    std::filesystem::remove(planted);

    // A temporary folder that cannot be used is named in the error.
    setenv("TMPDIR", (dir_ / "no-such-folder").c_str(), 1);
    r = run(config_cmd::Editar{});
    // Only the fixed start of the path can be compared, since the end of the folder's name is made
    // up afresh for each edit.
    EXPECT_NE(r.error().find(dir_ / "no-such-folder/vorlandmere-config-"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(client::to_string(client::ClientError::os(ENOENT))), std::string::npos) << r.error();
    setenv("TMPDIR", tmp_.c_str(), 1);

    // Without TMPDIR the folder is /tmp.
    unsetenv("TMPDIR");
    setenv("EDITOR", editor("where.sh", "echo \"$1\" > '" + seen + "'").c_str(), 1);
    r = run(config_cmd::Editar{});
    ASSERT_TRUE(r.result.is_ok()) << r.error();
    const std::string where = read_file(seen).value_or("");
    EXPECT_TRUE(where.starts_with("/tmp/vorlandmere-config-")) << where;
    // echo ended the path with a line break, which is cut off before the parent folder is taken.
    // leftovers() looks only in tmp_, so the removal of this folder under /tmp is checked
    // directly.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(where.substr(0, where.size() - 1)).parent_path()));
}

// The program itself, in a sandbox of its own.
class ConfigProgram : public testing::ProgramInSandbox {};

TEST_F(ConfigProgram, WithoutTheServiceTheSaveIsPending) {
    // With no service to apply the firewall, the change is only saved: the status is still 0, and
    // the pending notice stands where the reload and apply lines would be.
    auto r = zivize({"--sin-daemon", "config", "establecer", "firewall.enabled", "true"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, t("cli.config.save_pending") + "\nfirewall.enabled = true\n");
    EXPECT_EQ(r.err, "");
    // Loads the sandbox's own file, to see the saved value and not just the message about it.
    auto c = config::load_config(config_);
    ASSERT_TRUE(c.is_ok());
    EXPECT_TRUE(c->firewall.enabled);

    // Warnings go to standard error; errors end with status 2.
    r = zivize({"--sin-daemon", "config", "establecer", "rootkit.enabled", "no"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, warning("warn.rootkit_off"));
    r = zivize({"--sin-daemon", "config", "obtener", "realtime.nada"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // An error goes to standard error behind the program's name, and standard output stays empty,
    // so a script reading a value never takes a message for it.
    EXPECT_EQ(r.err, "vorlandmere: " + t("setting.unknown_key", {{"key", "realtime.nada"}}) + "\n");
}

}  // namespace
}  // namespace vorlandmere::zivize
