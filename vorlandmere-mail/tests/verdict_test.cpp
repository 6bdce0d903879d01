// The verdict and its log line from findings made by hand.
#include <gtest/gtest.h>

#include <algorithm>

#include "mail_test_support.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/mail/log_targets.hpp"
#include "vorlandmere/mail/verdict.hpp"

namespace vorlandmere::mail {
namespace {

using config::MailAction;
using records::Severity;

// Takes location from the outermost container to the innermost file, the order in which the marker
// prints it. Detection fields other than these three keep their defaults.
records::Detection det(std::string name, Severity s, std::vector<std::string> location) {
    records::Detection d;
    d.name = std::move(name);
    d.severity = s;
    d.location = std::move(location);
    return d;
}

// Calling the engine helper matters for its side effect: the tests compare Spanish texts, so the
// findings have to be built before any verdict or log line is produced. The default of 2 parts
// matters only to tests that read the log's partes field.
MailFindings findings(std::vector<records::Detection> ds, uint64_t parts = 2) {
    (void)test::test_engine();  // fixes the language to Spanish
    MailFindings f;
    f.detections = std::move(ds);
    f.parts = parts;
    return f;
}

TEST(Verdict, TheTableOfActions) {
    const MailFindings clean = findings({});
    // One detection of Low severity is enough to count as infected; the severity does not soften
    // the action.
    const MailFindings infected = findings({det("Eicar", Severity::Low, {"(cuerpo del mensaje)", "a.zip", "x.exe"})});
    // The doubled opening bracket is expected: the marker puts its own brackets around the
    // location, and the first location element already has a pair.
    const std::string marker = "INFECTADO: Eicar ((cuerpo del mensaje) \u203A a.zip \u203A x.exe)";
    struct Case {
        const MailFindings* f;
        MailAction action;
        bool header;
        MilterVerdict want;
    };
    // The header flag decides only between Accept and a "limpio" header for clean mail. Infected
    // mail gives the same verdict under Reject and Tag whether the flag is true or false, and
    // under Tag and Quarantine it carries the marker even when the flag is false.
    const Case cases[] = {
        {&clean, MailAction::Reject, false, Accept{}},
        {&clean, MailAction::Quarantine, false, Accept{}},
        {&clean, MailAction::Tag, true, AddHeader{"limpio"}},
        {&clean, MailAction::Reject, true, AddHeader{"limpio"}},
        {&infected, MailAction::Reject, true, Reject{554, "Mensaje rechazado por VorlandMere Antivirus: Eicar"}},
        {&infected, MailAction::Reject, false, Reject{554, "Mensaje rechazado por VorlandMere Antivirus: Eicar"}},
        {&infected, MailAction::Tag, false, AddHeader{marker}},
        {&infected, MailAction::Tag, true, AddHeader{marker}},
        {&infected, MailAction::Quarantine, false, QuarantineMessage{"VorlandMere Antivirus: Eicar", marker}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(build_milter_verdict(*c.f, c.action, c.header), c.want)
            << "action " << int(c.action) << " header " << c.header << " infected " << (c.f == &infected);
}

// A tie goes to the later detection: H1 and H2 are both High, so H2 is named. In the first case C
// wins from the middle of the list, which shows that position counts only between equals.
TEST(Verdict, HighestSeverityLastOfEqualsIsChosenForReplyAndLog) {
    struct Case {
        std::vector<records::Detection> ds;
        std::string name;
        std::string critico;
    };
    // The critico field is true for High as well as Critical, and false for Low and Medium.
    const Case cases[] = {
        {{det("M", Severity::Medium, {"m"}), det("C", Severity::Critical, {"c"}), det("H", Severity::High, {"h"})},
         "C", "true"},
        {{det("H1", Severity::High, {"a"}), det("H2", Severity::High, {"b"})}, "H2", "true"},
        {{det("L", Severity::Low, {"l"})}, "L", "false"},
        {{det("M", Severity::Medium, {"m"})}, "M", "false"},
    };
    for (const Case& c : cases) {
        const MailFindings f = findings(c.ds);
        EXPECT_EQ(build_milter_verdict(f, MailAction::Reject, false),
                  MilterVerdict(Reject{554, "Mensaje rechazado por VorlandMere Antivirus: " + c.name}));
        // The capture has to exist before the log call, and a new one in each round keeps the
        // count at one record per case.
        log::Capture cap;
        log_milter_verdict(f);
        auto recs = cap.records();
        // ASSERT rather than EXPECT, because indexing recs[0] on an empty result would be
        // undefined behaviour.
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].level, log::Level::Warn);
        EXPECT_EQ(recs[0].target, log_target::kSession);
        EXPECT_EQ(recs[0].message, i18n::t("milter.log.threat"));
        const records::Detection* chosen = chosen_detection(f.detections);
        // Each location here has a single element, so the joined text equals location[0]. The
        // total counts all detections, not just the chosen one: the first case logs "C" with a
        // total of 3.
        EXPECT_EQ(recs[0].fields, (log::Fields{{"amenaza", c.name},
                                               {"ubicacion", chosen->location[0]},
                                               {"total", std::to_string(c.ds.size())},
                                               {"critico", c.critico}}));
    }
}

TEST(Verdict, CleanLogLineCountsTheScans) {
    log::Capture cap;
    // The argument is evaluated before the call, so the language is already set when the line is
    // written. The part count arrives in the log as text, "2".
    log_milter_verdict(findings({}, 2));
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, log::Level::Info);
    EXPECT_EQ(recs[0].target, log_target::kSession);
    EXPECT_EQ(recs[0].message, "correo analizado: limpio");
    EXPECT_EQ(recs[0].fields, (log::Fields{{"partes", "2"}}));
}

// With no detection but with reasons, the line rises from Info to Warn and keeps partes, adding
// motivos with the reasons joined by "; " in their given order.
TEST(Verdict, IncompleteWithoutDetectionJoinsTheReasons) {
    MailFindings f = findings({}, 3);
    f.incomplete = {"formato no admitido", "tiempo de análisis agotado"};
    log::Capture cap;
    log_milter_verdict(f);
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, log::Level::Warn);
    EXPECT_EQ(recs[0].fields,
              (log::Fields{{"partes", "3"}, {"motivos", "formato no admitido; tiempo de análisis agotado"}}));
    // A detection outweighs the incomplete notes.
    f.detections = {det("X", Severity::Low, {"a"})};
    // The incomplete notes are still set in f here, yet the marker mentions only the detection.
    EXPECT_EQ(build_milter_verdict(f, MailAction::Tag, true), MilterVerdict(AddHeader{"INFECTADO: X (a)"}));
}

TEST(Verdict, AHeaderOfManyNamesIsCutOnACharacterBoundary) {
    std::vector<std::string> location;
    // Names such as "café-0.zip" take 11 bytes, and each separator adds 5, so 300 of them come to
    // more than 5000 bytes. Both é and the separator are multibyte, which gives a cut by bytes the
    // chance to split a character.
    for (int i = 0; i < 300; ++i) location.push_back("caf\u00e9-" + std::to_string(i) + ".zip");
    const MailFindings f = findings({det("Eicar", Severity::High, location)});
    for (MailAction action : {MailAction::Tag, MailAction::Quarantine}) {
        auto v = build_milter_verdict(f, action, true);
        const std::string value = action == MailAction::Tag ? std::get<AddHeader>(v).value
                                                             : std::get<QuarantineMessage>(v).header;
        EXPECT_LE(value.size(), kMaxHeaderValue);
        // A UTF-8 character has at most 4 bytes, so backing up to a boundary costs at most 3. A
        // shorter value would mean that more was dropped than needed.
        EXPECT_GT(value.size(), kMaxHeaderValue - 4);
        EXPECT_TRUE(utf8::is_valid(value));
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(value.rfind("INFECTADO: Eicar (caf\u00e9-0.zip \u203A caf\u00e9-1.zip", 0), 0u);
    }
}

TEST(Verdict, ForeignBytesInEngineLocationsReachNoReplyRaw) {
    // An archive member name comes from the engine unchanged.
    const MailFindings f = findings({det("Bad\rName", Severity::Low, {"a.zip", "x\n\xff.exe"})});
    auto v = build_milter_verdict(f, MailAction::Quarantine, true);
    const auto& q = std::get<QuarantineMessage>(v);
    EXPECT_EQ(q.header, "INFECTADO: Bad\\rName (a.zip \u203A x\\n\uFFFD.exe)");
    EXPECT_EQ(q.reason, "VorlandMere Antivirus: Bad\\rName");
    auto r = std::get<Reject>(build_milter_verdict(f, MailAction::Reject, true));
    EXPECT_EQ(r.text, "Mensaje rechazado por VorlandMere Antivirus: Bad\\rName");
}

// Reply lines go out as Postfix passes them on without SMTPUTF8: ASCII only,
// '%' doubled (Postfix reads one as an expansion); cut so that no doubled
// '%' is split.
TEST(MilterVerdict, ReplyTextsAreAsciiWithPercentDoubled) {
    const std::string kRejected = "Mensaje rechazado por VorlandMere Antivirus: ";
    struct Case {
        std::string name;
        std::string reply;
    };
    const Case cases[] = {
        {"Evil%s%n%d%%.Name", kRejected + "Evil%%s%%n%%d%%%%.Name"},
        {"A\u00f1o\u20ac.Troyano \u00abx\u00bb \u2026 \u203a", kRejected + "AnoEUR.Troyano \"x\" ... >"},
        {"\u6728\u99ac.Caballo", kRejected + "??.Caballo"},
    };
    for (const Case& c : cases) {
        const MailFindings f = findings({det(c.name, Severity::High, {"a.zip", "\u00f1.exe"})});
        EXPECT_EQ(build_milter_verdict(f, MailAction::Reject, true), MilterVerdict(Reject{554, c.reply}));
        // The header keeps the name as it is.
        EXPECT_EQ(build_milter_verdict(f, MailAction::Tag, true),
                  MilterVerdict(AddHeader{"INFECTADO: " + c.name + " (a.zip \u203a \u00f1.exe)"}));
    }
    // The language's own words, marks dropped; English where they have no
    // ASCII form.
    EXPECT_EQ(reply_text("milter.try_later"),
              "VorlandMere Antivirus no pudo analizar el mensaje a tiempo: vuelva a intentarlo mas tarde");
    // Passing the language explicitly leaves the current one alone. The fallback replaces the
    // whole sentence, while the threat name is converted separately, so "X" survives and the
    // Cyrillic letter turns into '?'.
    EXPECT_EQ(reply_text(i18n::Lang::Ja, "milter.rejected", {{"threat", "X"}}),
              "Message rejected by VorlandMere Antivirus: X");
    EXPECT_EQ(reply_text(i18n::Lang::Ru, "milter.rejected", {{"threat", "\u0416"}}),
              "Message rejected by VorlandMere Antivirus: ?");
    // Doubling turns 600 '%' into 1200 bytes. The leading "x" in the third name shifts the pairs
    // by one byte, so a cut at a fixed length would split a pair in one of the two '%' names.
    for (const std::string& name : {std::string(600, '%'), std::string(600, 'x'), "x" + std::string(600, '%')}) {
        const std::string reply = reply_text("milter.rejected", {{"threat", name}});
        EXPECT_LE(reply.size(), kMaxReplyText);
        EXPECT_TRUE(reply.ends_with("...")) << reply;
        // The dots are removed first; an even number of '%' in the rest shows that no pair was
        // halved.
        const std::string kept = reply.substr(0, reply.size() - 3);
        EXPECT_EQ(std::count(kept.begin(), kept.end(), '%') % 2, 0) << reply;
    }
}

// A marker too long for the header loses the middle of its location, or
// the end of an overlong name, never its closing bracket nor the name's
// start, and the innermost file stays.
TEST(MilterVerdict, ACutMarkerKeepsTheNameTheFileAndTheBracket) {
    // The 300 folders alone exceed 4000 bytes with their separators, and the distinct last element
    // shows whether the innermost file survived.
    std::vector<std::string> deep(300, "carpeta\u00e9");
    deep.push_back("eicar.com");
    struct Case {
        const char* what;
        std::string name;
        std::vector<std::string> location;
        std::string starts;
        std::string ends;
    };
    // The cases differ in which piece is too long. A 2000-byte name with a short location loses
    // its own end, marked by "…", and keeps the location whole. A single 1500-byte folder name is
    // cut inside itself, keeping its start and its "ñ.zip" end. When both are long, only the start
    // of the name and the last file are sure to remain.
    const Case cases[] = {
        {"deep location", "Eicar-Test-Signature", deep, "INFECTADO: Eicar-Test-Signature (carpeta\u00e9 \u203a ",
         " \u203a eicar.com)"},
        {"long name", "Nombre.Muy.Largo." + std::string(1983, 'x'), {"a.zip", "x.exe"},
         "INFECTADO: Nombre.Muy.Largo.xxx", "\u2026 (a.zip \u203a x.exe)"},
        {"one long name in the location", "Eicar", {std::string(1500, 'n') + "\u00f1.zip", "eicar.com"},
         "INFECTADO: Eicar (nnn", "n\u00f1.zip \u203a eicar.com)"},
        {"both long", std::string(1000, 'N'), deep, "INFECTADO: NNN", " \u203a eicar.com)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MailFindings f = findings({det(c.name, Severity::High, c.location)});
        for (const MailAction action : {MailAction::Tag, MailAction::Quarantine}) {
            const MilterVerdict v = build_milter_verdict(f, action, true);
            const std::string header =
                action == MailAction::Tag ? std::get<AddHeader>(v).value : std::get<QuarantineMessage>(v).header;
            EXPECT_LE(header.size(), kMaxHeaderValue);
            // Same 3-byte allowance as for a single cut: the space freed by shortening has to be
            // used up to a character boundary.
            EXPECT_GE(header.size(), kMaxHeaderValue - 3);
            EXPECT_TRUE(utf8::is_valid(header));
            EXPECT_TRUE(header.starts_with(c.starts)) << header;
            EXPECT_TRUE(header.ends_with(c.ends)) << header;
        }
    }
}

}  // namespace
}  // namespace vorlandmere::mail
