// Tests of the settings profiles.
#include <gtest/gtest.h>

#include <algorithm>

#include "vorlandmere/config/perfil.hpp"
#include "vorlandmere/i18n/catalog.hpp"

using namespace vorlandmere;
using namespace vorlandmere::config;

namespace {

// Read once from the factory record, so the tests below follow the factory list when it changes.
// Only the totals of 13 and the list spelled out in the balanced test are fixed numbers.
const std::vector<std::string> kFactoryFolders = config_default().realtime.watched_paths;

// Takes its first list by value, so the constant passed in stays as it was. Nothing is
// deduplicated: the second list lands behind the first in the given order, and record equality
// depends on that order.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// Each expected record starts from the factory one and changes only the named fields, so a profile
// that touches anything else fails the comparison.
TEST(Perfil, BaseProfilesDifferFromTheFactoryOnlyWhereTheyShould) {
    Config equilibrado = config_default();
    equilibrado.general.profile = "equilibrado";
    equilibrado.realtime.timeout_action = LimitAction::Allow;
    equilibrado.engine.detect_pua = false;
    Config servidor = config_default();
    servidor.general.profile = "servidor";
    servidor.realtime.scan_on_open = false;
    servidor.realtime.timeout_action = LimitAction::Allow;
    // Copied from the server record, so the mail profile inherits its scan_on_open and
    // timeout_action; only the name and the folders differ.
    Config correo = servidor;
    correo.general.profile = "servidor_correo";
    correo.realtime.watched_paths = with(kFactoryFolders, {"/var/spool/postfix", "/var/spool/mail"});
    Config maxima = config_default();
    maxima.general.profile = "maxima";

    EXPECT_EQ(perfil_base(Perfil::Maxima), maxima);
    EXPECT_EQ(perfil_base(Perfil::Equilibrado), equilibrado);
    EXPECT_EQ(perfil_base(Perfil::Servidor), servidor);
    EXPECT_EQ(perfil_base(Perfil::ServidorCorreo), correo);
    // 11 factory folders plus the two spool folders.
    EXPECT_EQ(correo.realtime.watched_paths.size(), 13u);
    for (Perfil p : kPerfiles) {
        EXPECT_EQ(perfil_from_id(perfil_id(p)), p);
        // The mail record also satisfies the server profile, so this holds for both only because
        // perfil_base stores the name as well.
        EXPECT_EQ(perfil_actual(perfil_base(p)), p) << perfil_id(p);
    }
    EXPECT_EQ(perfil_from_id("personalizado"), std::nullopt);
}

// Detection goes by the governed settings: an unknown, empty or misleading name cannot turn
// factory settings into another profile.
TEST(Perfil, FactoryRecordIsMaximaWhateverItsStoredName) {
    for (const char* stored : {"", "maxima", "servidor", "personalizado", "nonsense"}) {
        Config c = config_default();
        c.general.profile = stored;
        EXPECT_EQ(perfil_actual(c), Perfil::Maxima) << stored;
    }
    Config unsigned_ok = config_default();
    unsigned_ok.engine.allow_unsigned_signatures = true;  // not governed by profiles
    EXPECT_EQ(perfil_actual(unsigned_ok), Perfil::Maxima);
}

// Starts from a record that differs in governed and ungoverned settings alike, to show which of
// them a profile overwrites.
TEST(Perfil, ApplyingBalancedKeepsTheSitesOwnSettings) {
    Config c = config_default();
    c.realtime.watched_paths = {"/data", "/home", "/export"};
    c.firewall.enabled = true;
    c.firewall.reglas = {"permitir entrada tcp 22"};
    c.response.default_mode = ResponseMode::Alert;
    c.realtime.excluded_paths = {"/data/cache"};
    c.engine.allow_unsigned_signatures = true;

    const Config r = aplicar_perfil(Perfil::Equilibrado, c);
    // Copying the input first makes the firewall rules, exclusions and unsigned-signature choice
    // part of the expectation: they must come through untouched.
    Config expected = c;
    expected.general.profile = "equilibrado";
    expected.realtime.timeout_action = LimitAction::Allow;
    expected.engine.detect_pua = false;
    expected.response.default_mode = ResponseMode::BlockAndQuarantine;
    // The site's folders stay in front in their own order, then come the factory folders it
    // lacked. /home is in both lists and appears once: 3 + 10 = 13.
    expected.realtime.watched_paths = {"/data",     "/home",     "/export",     "/root",      "/tmp",
                                       "/var/tmp",  "/dev/shm",  "/srv",        "/var/www",   "/opt",
                                       "/usr/local", "/var/spool", "/var/mail"};
    EXPECT_EQ(r, expected);
    EXPECT_EQ(perfil_actual(r), Perfil::Equilibrado);
    EXPECT_EQ(c.general.profile, config_default().general.profile);  // the argument is not changed
}

TEST(Perfil, ChangedGovernedSettingsMakeTheRecordCustom) {
    Config no_tmp = config_default();
    std::erase(no_tmp.realtime.watched_paths, "/tmp");
    EXPECT_EQ(perfil_actual(no_tmp), std::nullopt);
    // Applying a profile repairs the record by appending what is missing, so /tmp returns at the
    // end and not in its old place. The size check shows that nothing was doubled, and detection
    // still accepts the new order.
    const Config again = aplicar_perfil(Perfil::Maxima, no_tmp);
    EXPECT_EQ(again.realtime.watched_paths.back(), "/tmp");
    EXPECT_EQ(again.realtime.watched_paths.size(), kFactoryFolders.size());
    EXPECT_EQ(perfil_actual(again), Perfil::Maxima);

    Config bigger = config_default();
    bigger.realtime.max_file_size_mb = 65;
    EXPECT_EQ(perfil_actual(bigger), std::nullopt);
    // Every value here belongs to some profile, but no single profile has this combination, so the
    // result is custom.
    Config mixed = perfil_base(Perfil::Servidor);
    mixed.engine.detect_pua = false;  // balanced's value, server's scan_on_open
    EXPECT_EQ(perfil_actual(mixed), std::nullopt);
}

TEST(Perfil, ServerProfilesAreToldApartByTheStoredName) {
    const Config correo = aplicar_perfil(Perfil::ServidorCorreo, config_default());
    // Applying the same profile twice changes nothing: the mail folders are already present and
    // are not added again.
    EXPECT_EQ(aplicar_perfil(Perfil::ServidorCorreo, correo), correo);
    EXPECT_EQ(correo.realtime.watched_paths.size(), 13u);
    EXPECT_EQ(perfil_actual(correo), Perfil::ServidorCorreo);

    // Server applied to a record holding the mail folders: both match, and
    // the stored name decides.
    const Config servidor = aplicar_perfil(Perfil::Servidor, correo);
    // Moving to the plain server profile does not take folders away, which is why the record still
    // matches both profiles.
    EXPECT_EQ(servidor.realtime.watched_paths, correo.realtime.watched_paths);
    EXPECT_EQ(perfil_actual(servidor), Perfil::Servidor);
    Config unnamed = servidor;
    // With no name to decide between the two matches, the plain server profile wins.
    unnamed.general.profile = "";
    EXPECT_EQ(perfil_actual(unnamed), Perfil::Servidor);

    // Without the mail folders only the server profile matches.
    Config plain = perfil_base(Perfil::Servidor);
    // The name only breaks ties between profiles that match; it cannot claim a profile whose
    // folders are absent.
    plain.general.profile = "servidor_correo";
    EXPECT_EQ(perfil_actual(plain), Perfil::Servidor);
}

TEST(Perfil, DisplayNames) {
    EXPECT_EQ(nombre_perfil("personalizado"), i18n::t("profile.custom"));
    for (Perfil p : kPerfiles) {
        const std::string key = "profile." + std::string(perfil_id(p)) + ".name";
        EXPECT_EQ(nombre_perfil(perfil_id(p)), i18n::t(key));
        // The line above would also pass if the lookup handed back the key itself, so this one
        // demands a real text.
        EXPECT_NE(nombre_perfil(perfil_id(p)), key);
    }
    // An id that is no profile is shown as it stands, the empty one included.
    EXPECT_EQ(nombre_perfil("estricto"), "estricto");
    EXPECT_EQ(nombre_perfil(""), "");
}

// Applying a profile says what it switches on, and only that.
TEST(Perfil, WhatAProfileTurnsOn) {
    const Config factory = config_default();
    std::string folders;
    // Joined with ", " because the real-time message carries all watched folders as one text.
    for (const std::string& f : factory.realtime.watched_paths) folders += (folders.empty() ? "" : ", ") + f;
    struct Case {
        const char* what;
        Config before;
        Perfil profile;
        std::vector<std::string> want;
    };
    // The mail folders the factory list does not already hold.
    std::string mail;
    // /var/mail is already a factory folder, so only the two spool folders remain, in this order.
    for (const char* f : {"/var/spool/postfix", "/var/spool/mail", "/var/mail"})
        if (std::find(factory.realtime.watched_paths.begin(), factory.realtime.watched_paths.end(), f) ==
            factory.realtime.watched_paths.end())
            mail += (mail.empty() ? "" : ", ") + std::string(f);
    // Balanced turns both of these back on. It also switches detect_pua off, which must produce no
    // message.
    Config off = factory;
    off.realtime.enabled = false;
    off.engine.heuristics = false;
    Config lowered = factory;
    lowered.realtime.block_exec = false;
    lowered.response.default_mode = ResponseMode::Alert;
    lowered.engine.detect_pua = false;
    // The order inside each want list matters, since whole vectors are compared. The server case
    // lowers scan_on_open and expects silence.
    const Case cases[] = {
        {"nothing new", factory, Perfil::Maxima, {}},
        {"a profile that lowers", factory, Perfil::Servidor, {}},
        {"real-time off and no heuristics", off, Perfil::Equilibrado,
         {i18n::t("warn.on.realtime", {{"paths", folders}}), i18n::t("warn.on.heuristics")}},
        {"lowered settings back up", lowered, Perfil::Maxima,
         {i18n::t("warn.on.block_exec"), i18n::t("warn.on.quarantine"), i18n::t("warn.on.pua")}},
        {"mail folders watched too", factory, Perfil::ServidorCorreo,
         {i18n::t("warn.on.watched", {{"paths", mail}})}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(protection_raised(c.before, aplicar_perfil(c.profile, c.before)), c.want) << c.what;
}
