// The analysis end to end: messages made by Python's email package, scanned
// with an engine holding EICAR and test rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "mail_test_support.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/mail/analyze.hpp"
#include "vorlandmere/mail/inline_files.hpp"
#include "vorlandmere/mail/verdict.hpp"

namespace vorlandmere::mail {
namespace {

using namespace std::chrono_literals;
using test::locations;
using test::py_message;
using test::test_engine;
using Path = std::vector<std::string>;

// The first element of a location when the finding came from scanning the raw message as a whole,
// as opposed to one of its parts. It must equal the text the analysis itself puts there, since the
// expected paths below are compared string by string.
const std::string kBody = "(cuerpo del mensaje)";

// The usual way in: the shared test engine and a 30 second budget, long enough that the time limit
// plays no role. Tests about time or stubbed scans call analyze_message themselves.
MailFindings analyze(const std::string& message) { return analyze_message(test_engine(), message, 30s); }

TEST(Analyze, PlainTextMessageIsScannedWholeAndAsItsOnePart) {
    const std::string msg = py_message(R"(
m = EmailMessage(); m['From'] = 'a@example.org'; m['To'] = 'b@example.org'; m['Subject'] = 'hola'
m.set_content('hola mundo\n')
out(m)
)");
    MailFindings f = analyze(msg);
    // parts counts scans, not MIME parts: one for the raw message and one for its single text
    // body, so a message with one part gives 2.
    EXPECT_EQ(f.parts, 2u);
    EXPECT_TRUE(f.detections.empty());
    EXPECT_TRUE(f.incomplete.empty());
    // No detection and no incomplete reason gives the "limpio" header, even under Reject: the
    // action matters only once there is something to act on.
    EXPECT_EQ(build_milter_verdict(f, config::MailAction::Reject, true), MilterVerdict(AddHeader{"limpio"}));
}

TEST(Analyze, ZippedEicarAttachmentIsFoundInsideItsArchive) {
    testing::TempDir dir;
    testing::write_file(dir / "eicar.com", test::kEicar);
    // The archive is made at test time, and Python then base64-encodes it into the message, so the
    // signature is readable only after decoding the part and opening the zip.
    test::sh(dir, "zip -q a.zip eicar.com");
    const std::string msg = py_message(R"(
m = EmailMessage(); m['Subject'] = 'zip'
m.set_content('see attached\n')
m.add_attachment(open(sys.argv[1], 'rb').read(), maintype='application', subtype='zip', filename='a.zip')
out(m)
)", {dir / "a.zip"});
    MailFindings f = analyze(msg);
    EXPECT_EQ(f.parts, 3u);  // whole, parte#1, a.zip
    ASSERT_EQ(f.detections.size(), 1u);
    EXPECT_EQ(f.detections[0].name, "Eicar-Test-Signature");
    // A location is read from the outside in: the name of the mail part first, then the member
    // inside the archive. The part supplies "a.zip", the engine's own report supplies "eicar.com".
    EXPECT_EQ(f.detections[0].location, (Path{"a.zip", "eicar.com"}));
    EXPECT_EQ(build_milter_verdict(f, config::MailAction::Reject, true),
              MilterVerdict(Reject{554, "Mensaje rechazado por VorlandMere Antivirus: Eicar-Test-Signature"}));
}

TEST(Analyze, PartNamesComeFromFilenameThenContentTypeNameThenTheIndex) {
    const std::string msg = py_message(R"(
m = MIMEMultipart()
m.attach(MIMEText('cuerpo\n'))
attach(m, eicar, name='tipo.bin')          # index 2: Content-Type name only
attach(m, eicar)                           # index 3: no name at all
attach(m, eicar, filename='disp.bin', name='ignored.bin')  # index 4
out(m)
)");
    MailFindings f = analyze(msg);
    // The raw message, the text and three attachments make 5. The multipart container is not
    // scanned, yet it takes index 0, which is why the text is index 1 and the nameless attachment
    // is "parte#3".
    EXPECT_EQ(f.parts, 5u);
    // All three findings carry the same signature name, so they come out ordered by location:
    // "disp.bin", "parte#3", "tipo.bin", and not in the order of the message. "ignored.bin" is
    // absent because a disposition filename wins over the Content-Type name.
    EXPECT_EQ(locations(f), (std::vector<Path>{{"disp.bin"}, {"parte#3"}, {"tipo.bin"}}));
}

TEST(Analyze, OnlyTheLastDispositionAndTypeHeadersNameAPart) {
    const std::string msg = py_message(R"(
m = MIMEMultipart()
p = attach(m, eicar, filename='first.bin')
p.add_header('Content-Disposition', 'attachment', filename='last.bin')
q = attach(m, eicar, name='a.bin')
del q['Content-Type']
q['Content-Type'] = 'application/octet-stream; name="b.bin"'
r = attach(m, eicar)
r.add_header('Content-Disposition', 'attachment', FileName='case.bin')  # not "filename"
out(m)
)");
    MailFindings f = analyze(msg);
    // "first.bin" gives way to the later Content-Disposition. The third attachment falls back to
    // its index because the parameter is spelled "FileName": the lookup is case-sensitive, so it
    // counts as no name at all. With the container at index 0, that attachment is number 3.
    EXPECT_EQ(locations(f), (std::vector<Path>{{"b.bin"}, {"last.bin"}, {"parte#3"}}));
}

TEST(Analyze, AttachedMessagesAreWalkedWithTheirOwnIndexesNotScannedWhole) {
    const std::string msg = py_message(R"(
inner = MIMEMultipart()
inner.attach(MIMEText('inner body\n'))
attach(inner, eicar, filename='inner.com')   # inner index 2
attach(inner, eicar)                         # inner index 3
m = MIMEMultipart()
m.attach(MIMEText('outer body\n'))
fwd = MIMEMessage(inner)
fwd.add_header('Content-Disposition', 'attachment', filename='fwd.eml')
m.attach(fwd)
out(m)
)");
    MailFindings f = analyze(msg);
    // whole, outer text, inner text, inner.com, inner parte#3: the attached
    // message itself is never one more scan.
    EXPECT_EQ(f.parts, 5u);
    // "fwd.eml" heads both paths because it names the part that carries the message. The numbering
    // starts again inside it: container 0, text 1, "inner.com" 2, nameless attachment 3. Without
    // the prefix, "parte#3" could be confused with a part of the outer message.
    EXPECT_EQ(locations(f), (std::vector<Path>{{"fwd.eml", "inner.com"}, {"fwd.eml", "parte#3"}}));
}

// A message/rfc822 part sent in base64 is a leaf to GMime; it is decoded
// and walked like any attached message, to a bounded depth.
const char* kEncodedMessages = R"(
def encoded(inner_bytes, filename):
    p = MIMEBase('message', 'rfc822'); p.set_payload(inner_bytes); encoders.encode_base64(p)
    p.add_header('Content-Disposition', 'attachment', filename=filename)
    return p
m = MIMEMultipart(); m.attach(MIMEText('bottom\n')); attach(m, eicar, filename='in.com')
for i in range(int(sys.argv[1])):
    outer = MIMEMultipart(); outer.attach(MIMEText('level %d\n' % i))
    outer.attach(encoded(m.as_bytes(), 'l%d.eml' % i))
    m = outer
out(m)
)";

TEST(Analyze, AttachedMessagesSentEncodedAreDecodedAndWalked) {
    MailFindings f = analyze(py_message(kEncodedMessages, {"2"}));
    // Two rounds wrap the bottom message first in "l0.eml" and then in "l1.eml", so the path from
    // the outside in names l1 before l0.
    EXPECT_EQ(locations(f), (std::vector<Path>{{"l1.eml", "l0.eml", "in.com"}}));
    EXPECT_EQ(f.parts, 5u);  // whole, two level texts, bottom text, in.com
    EXPECT_TRUE(f.incomplete.empty());
}

TEST(Analyze, EncodedMessagesNestedTooDeepAreScannedAsBytesWithANote) {
    // One encoding more than the limit. The outermost message and kMaxEncodedMessageDepth encoded
    // ones are walked, which leaves exactly one message, the bottom one with the attachment,
    // beyond the bound.
    const unsigned levels = kMaxEncodedMessageDepth + 1;
    MailFindings f = analyze(py_message(kEncodedMessages, {std::to_string(levels)}));
    // The innermost level is scanned as its bytes, where the attachment is
    // still base64: nothing found, and the note says why.
    EXPECT_TRUE(f.detections.empty());
    // Reaching the limit is reported as a reason for incompleteness. Otherwise the empty detection
    // list above would look the same as that of a fully read message.
    EXPECT_EQ(f.incomplete, (std::vector<std::string>{"message/rfc822: límite de anidamiento"}));
    // whole, the text of each of the levels + 1 messages walked, the deepest as bytes
    EXPECT_EQ(f.parts, 1u + (kMaxEncodedMessageDepth + 1) + 1);
}

TEST(Analyze, EncodedControlCharactersInANameStayEscaped) {
    const std::string msg = py_message(R"(
m = MIMEMultipart()
m.attach(MIMEText('cuerpo\n'))
p = MIMEBase('application', 'octet-stream'); p.set_payload(eicar); encoders.encode_base64(p)
p['Content-Disposition'] = 'attachment; filename="=?UTF-8?B?ZXZpbAppbmplY3Q=?="'
m.attach(p)
out(m)
)");
    MailFindings f = analyze(msg);
    ASSERT_EQ(f.detections.size(), 1u);
    // The name was sent as an encoded word and holds a line feed once decoded. The location keeps
    // it as two visible characters, a backslash and an n.
    EXPECT_EQ(f.detections[0].location, (Path{"evil\\ninject"}));
    EXPECT_EQ(location_text(f.detections[0]), "evil\\ninject");
    // Tag marks an infected message even though the last argument is false: that flag does not
    // suppress the header of a detection.
    auto v = build_milter_verdict(f, config::MailAction::Tag, false);
    ASSERT_TRUE(std::holds_alternative<AddHeader>(v));
    const std::string& value = std::get<AddHeader>(v).value;
    EXPECT_EQ(value, "INFECTADO: Eicar-Test-Signature (evil\\ninject)");
    // The value goes into a mail header, where a raw CR or LF would end the line and let the rest
    // of the name be read as a header of its own.
    EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos);
}

TEST(Analyze, TextIsScannedAsTransferDecodedBytesNeverConverted) {
    const std::string msg = py_message(R"(
m = MIMEMultipart()
m.attach(MIMEText('cuerpo\n'))
t = MIMEText('texto con MARKER\u00e9 dentro\n', 'plain', 'iso-8859-1')
assert t['Content-Transfer-Encoding'] == 'quoted-printable'
t.add_header('Content-Disposition', 'attachment', filename='latin.txt')
m.attach(t)
out(m)
)");
    MailFindings f = analyze(msg);
    EXPECT_EQ(f.parts, 3u);
    // Quoted-printable carries the accented letter as "=E9", which decodes to the single byte
    // 0xE9; a conversion to UTF-8 would make it the two bytes C3 A9. One finding, and not two,
    // also shows that the scan of the raw message did not match the still encoded form.
    EXPECT_EQ(test::names(f), (std::vector<std::string>{"Test.Latin1"}));
    EXPECT_EQ(locations(f), (std::vector<Path>{{"latin.txt"}}));
}

TEST(Analyze, AnUnnamedTextPartIsScannedToo) {
    const std::string msg = py_message(R"(
m = EmailMessage()
m.set_content('hay un VLM-TEST-MARKER-TEXT aqui\n', cte='base64')
m.add_attachment(b'nada', maintype='application', subtype='octet-stream', filename='x.bin')
out(m)
)");
    MailFindings f = analyze(msg);
    EXPECT_EQ(test::names(f), (std::vector<std::string>{"Test.Marker"}));
    // Base64 hides the marker from the scan of the raw message, so the only finding comes from the
    // decoded part. The container has index 0 and this first text index 1.
    EXPECT_EQ(locations(f), (std::vector<Path>{{"parte#1"}}));
}

TEST(Analyze, TheSameFindingAtTwoLocationsIsKeptTwice) {
    // Plain 7bit text: the whole-message scan sees the marker as well.
    const std::string msg = py_message(R"(
m = EmailMessage(); m.set_content('VLM-TEST-MARKER-TEXT\n')
out(m)
)");
    MailFindings f = analyze(msg);
    // Equal names are kept apart by their locations, so neither finding is dropped as a duplicate.
    // "(" sorts before "p", which puts the whole-message finding first. A message without a
    // multipart has its only body at index 0.
    EXPECT_EQ(locations(f), (std::vector<Path>{{kBody}, {"parte#0"}}));
}

TEST(Analyze, InputThatIsNoMessageIsStillScannedWhole) {
    // An empty input, a line without headers and a bare EICAR string have no part to walk. Each
    // still gets the one scan of its bytes, and the lack of structure alone is not a reason for
    // incompleteness.
    for (const std::string& input : {std::string(), std::string("hello world\n"), test::kEicar}) {
        MailFindings f = analyze(input);
        EXPECT_EQ(f.parts, 1u) << input;
        EXPECT_TRUE(f.incomplete.empty());
    }
    MailFindings f = analyze(test::kEicar);
    EXPECT_EQ(locations(f), (std::vector<Path>{{kBody}}));
}

TEST(Analyze, WhatTheParserCouldNotReadIsNeverClean) {
    // GMime reads 1,024 nested multipart sections; below that the content
    // stays unparsed in the innermost section. A multipart whose boundary
    // never comes is unread the same way.
    const std::string depth_note = i18n::t("milter.mime_depth_limit", {{"max", "1024"}});
    // Used when a multipart has content but no section could be taken from it, as opposed to the
    // nesting limit above.
    const std::string unread_note = i18n::t("milter.mime_unreached");
    // The header announces the boundary "zz" while the body uses "--yy", so no section ever opens
    // and the base64 attachment stays unread text inside the multipart.
    const std::string no_boundary =
        "From: a@b\r\nSubject: x\r\nContent-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n"
        "--yy\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\nWDVPIVAl\r\n";
    // The same unopened multipart, but with only a blank line in it. As no content is left unread,
    // no note is expected.
    const std::string empty_multipart =
        "From: a@b\r\nSubject: x\r\nContent-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n\r\n";
    // One message with the signature names and the incomplete reasons expected from it. An empty
    // list is also checked, so an unexpected note fails the case just as a missing one does.
    struct Case {
        const char* what;
        std::string message;
        std::vector<std::string> names;
        std::vector<std::string> incomplete;
    };
    // 1,024 and 1,025 levels stand on both sides of the limit: the first must still reach the
    // attachment, the second must lose it and say so.
    const Case cases[] = {
        {"3 levels", test::nested_eicar_message(3), {"Eicar-Test-Signature"}, {}},
        {"1,024 levels", test::nested_eicar_message(1024), {"Eicar-Test-Signature"}, {}},
        {"1,025 levels", test::nested_eicar_message(1025), {}, {depth_note}},
        {"2,000 levels", test::nested_eicar_message(2000), {}, {depth_note}},
        {"no boundary", no_boundary, {}, {unread_note}},
        {"empty multipart: nothing to read", empty_multipart, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MailFindings f = analyze(c.message);
        EXPECT_EQ(test::names(f), c.names);
        EXPECT_EQ(f.incomplete, c.incomplete);
        // The verdict checks need a message with a note and no detection. The cases with a
        // finding, and the empty multipart, have been checked in full by this point.
        if (c.names.empty() && !c.incomplete.empty()) {
            // This flag separates the two kinds of incompleteness. When it is false, Reject
            // answers with a permanent 554; when it is true, it asks the sender to try again.
            EXPECT_FALSE(f.timed_out);
            // Refused under reject (it will not read better later), marked otherwise.
            EXPECT_EQ(build_milter_verdict(f, config::MailAction::Reject, true),
                      MilterVerdict(Reject{554, reply_text("milter.rejected_incomplete", {{"reason", c.incomplete[0]}})}));
            // Tag and Quarantine both let the message through with the "incompleto" mark here: no
            // detection was made, so Quarantine has nothing to set aside.
            EXPECT_EQ(build_milter_verdict(f, config::MailAction::Tag, true), MilterVerdict(AddHeader{"incompleto"}));
            EXPECT_EQ(build_milter_verdict(f, config::MailAction::Quarantine, true),
                      MilterVerdict(AddHeader{"incompleto"}));
        }
    }
}

TEST(Analyze, BudgetSpentAfterTheWholeMessageSkipsEveryPart) {
    testing::TempDir dir;
    testing::write_file(dir / "eicar.com", test::kEicar);
    test::sh(dir, "zip -q a.zip eicar.com");
    const std::string msg = py_message(R"(
m = EmailMessage(); m.set_content('see attached\n')
m.add_attachment(open(sys.argv[1], 'rb').read(), maintype='application', subtype='zip', filename='a.zip')
out(m)
)", {dir / "a.zip"});
    // The first scan runs with the engine, then the budget is gone.
    ScanFn engine = engine_scanner(test_engine());
    // Wraps the real engine and returns only once the deadline has passed. The analysis therefore
    // gets a genuine result for the whole message but has no time left when it comes to the first
    // part, however fast the machine is.
    ScanFn slow = [&](std::string_view data, core::Instant deadline) {
        auto r = engine(data, deadline);
        while (!core::deadline_passed(deadline)) std::this_thread::sleep_for(5ms);
        return r;
    };
    // Starts recording before the analysis, so the count of records further down also proves that
    // the analysis itself logged nothing while it ran out of time.
    log::Capture cap;
    MailFindings f = analyze_message(slow, msg, 200ms);
    // Only the raw message was scanned. The zip is base64 there, so its EICAR file goes unfound
    // and the outcome rests wholly on the note and the flag below.
    EXPECT_EQ(f.parts, 1u);
    EXPECT_TRUE(f.detections.empty());
    EXPECT_EQ(f.incomplete, (std::vector<std::string>{"tiempo de análisis agotado"}));
    // The flag, and not the wording of the note, is what turns the answer under Reject into a
    // temporary failure.
    EXPECT_TRUE(f.timed_out);
    // Never clean: under reject asked again later (time may pass), else marked.
    const MilterVerdict later(
        Tempfail{"VorlandMere Antivirus no pudo analizar el mensaje a tiempo: vuelva a intentarlo mas tarde"});
    EXPECT_EQ(build_milter_verdict(f, config::MailAction::Reject, true), later);
    // Turning off the status header does not change the answer under Reject, because a temporary
    // failure is no header.
    EXPECT_EQ(build_milter_verdict(f, config::MailAction::Reject, false), later);
    EXPECT_EQ(build_milter_verdict(f, config::MailAction::Tag, true), MilterVerdict(AddHeader{"incompleto"}));
    // With the last argument false the "incompleto" mark is not added, and Quarantine then accepts
    // the message as it came.
    EXPECT_EQ(build_milter_verdict(f, config::MailAction::Quarantine, false), MilterVerdict(Accept{}));
    log_milter_verdict(f);
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, log::Level::Warn);
    EXPECT_EQ(recs[0].message, i18n::t("milter.log.incomplete"));
    // "partes" is the number of scans made, here 1, and "motivos" holds the reasons. The order of
    // the fields is part of what is compared.
    EXPECT_EQ(recs[0].fields, (log::Fields{{"partes", "1"}, {"motivos", "tiempo de análisis agotado"}}));
}

TEST(Analyze, AnArchiveTheEngineCannotOpenMakesTheMessageIncomplete) {
    testing::TempDir dir;
    testing::write_file(dir / "harmless.txt", "nothing to see\n");
    // The content is harmless on purpose: whatever the verdict says must come from the archive
    // being unreadable to the engine, not from a detection.
    test::sh(dir, "7zz a -bd -bso0 x.7z harmless.txt");
    const std::string msg = py_message(R"(
m = EmailMessage(); m.set_content('see attached\n')
m.add_attachment(open(sys.argv[1], 'rb').read(), maintype='application', subtype='x-7z-compressed', filename='x.7z')
out(m)
)", {dir / "x.7z"});
    MailFindings f = analyze(msg);
    EXPECT_TRUE(f.detections.empty());
    // Only the presence of a reason is required, since its wording belongs to the engine. What
    // matters to the mail side is that it passes from the scan report into the findings.
    EXPECT_FALSE(f.incomplete.empty());
    EXPECT_EQ(build_milter_verdict(f, config::MailAction::Tag, true), MilterVerdict(AddHeader{"incompleto"}));
}

// ------------------------------------------------------------ with a stub

records::Detection det(std::string name, Path location, records::Severity s = records::Severity::Low) {
    records::Detection d;
    d.name = std::move(name);
    d.severity = s;
    d.location = std::move(location);
    return d;
}

TEST(Analyze, FindingsAreSortedByNameThenLocationAndDeDuplicated) {
    const std::string msg = py_message(R"(
m = MIMEMultipart()
attach(m, b'one', filename='b.bin')
attach(m, b'two', filename='a.bin')
out(m)
)");
    // Each scan reports the same findings; the first of equals stays.
    int call = 0;
    // Ignores the data and tells the scans apart by their order alone: call 0 is the raw message,
    // calls 1 and 2 are "b.bin" and "a.bin" as they stand in the message.
    ScanFn stub = [&](std::string_view, core::Instant) {
        records::ScanReport r;
        const auto sev = call == 0 ? records::Severity::High : records::Severity::Low;
        // Given out of order and with {"x"} twice, so both sorting and removal of duplicates have
        // work to do. The empty location of "Z" shows that the part name alone is then the whole
        // path.
        r.detections = {det("Z", {}, sev), det("A", {"x", "y"}, sev), det("A", {"x"}, sev), det("A", {"x"}, sev)};
        // The calls give "nota 0, nota 0", then "nota 1, nota 0", then "nota 0, nota 0": six notes
        // of which two remain.
        r.incomplete = {"nota " + std::to_string(call % 2), "nota 0"};
        ++call;
        return r;
    };
    MailFindings f = analyze_message(stub, msg, 30s);
    EXPECT_EQ(f.parts, 3u);
    std::vector<std::pair<std::string, Path>> got;
    for (auto& d : f.detections) got.emplace_back(d.name, d.location);
    // Three scans with four findings each make 12; each scan repeats one, so 9 are left. Names are
    // compared first, then paths element by element, which puts a path before any longer one that
    // begins with it: {"a.bin", "x"} before {"a.bin", "x", "y"}.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, Path>>{
                       {"A", {kBody, "x"}},
                       {"A", {kBody, "x", "y"}},
                       {"A", {"a.bin", "x"}},
                       {"A", {"a.bin", "x", "y"}},
                       {"A", {"b.bin", "x"}},
                       {"A", {"b.bin", "x", "y"}},
                       {"Z", {kBody}},
                       {"Z", {"a.bin"}},
                       {"Z", {"b.bin"}},
                   }));
    EXPECT_EQ(f.detections[0].severity, records::Severity::High);  // the whole-message one, found first
    EXPECT_EQ(f.incomplete, (std::vector<std::string>{"nota 0", "nota 1"}));
}

TEST(Analyze, ManyPartsAndDeepAttachedMessagesEndWithinTheBudget) {
    const std::string wide = py_message(R"(
m = MIMEMultipart()
for i in range(10000):
    attach(m, b'part %d' % i)
out(m)
)");
    const std::string deep = py_message(R"(
sys.setrecursionlimit(100000)
m = EmailMessage(); m.set_content('bottom\n')
for i in range(300):
    outer = MIMEMultipart()
    outer.attach(MIMEText('level %d\n' % i))
    outer.attach(MIMEMessage(m))
    m = outer
out(m)
)");
    // Iterates over pointers so that the address tells below which of the two messages is being
    // checked.
    for (const std::string* msg : {&wide, &deep}) {
        const auto budget = 20s;
        const auto start = std::chrono::steady_clock::now();
        MailFindings f = analyze_message(test_engine(), *msg, budget);
        const auto took = std::chrono::steady_clock::now() - start;
        // The 5 seconds of slack allow for a scan or a parse already under way when the budget
        // ends.
        EXPECT_LT(took, budget + 5s);
        // On a slow machine the budget may run out. That is accepted, provided it is reported as
        // the first reason; a short count of parts without that note fails the test.
        const bool exhausted = !f.incomplete.empty() && f.incomplete.front() == "tiempo de análisis agotado";
        // 10,000 attachments and the raw message make 10,001 scans when all are reached.
        if (msg == &wide) EXPECT_TRUE(f.parts == 10001u || exhausted) << f.parts;
        else EXPECT_TRUE(f.parts == 302u || exhausted) << f.parts;  // whole, 300 level texts, the bottom one
        EXPECT_TRUE(f.detections.empty());
    }
}

// What a common reader extracts is scanned: the zip under the first of two
// top-level boundaries, the zip part under its first transfer encoding, and
// files uuencoded or yEnc-encoded into a text body.
TEST(Analyze, APartIsScannedAsEveryReaderSeesIt) {
    // The uuencoded and yEnc files sit inside a text body, so their paths start with the index
    // name of that body. In the other two shapes the zip is a MIME part with its own filename.
    const std::vector<std::pair<std::string, Path>> cases = {
        {"two-boundaries", {"a.zip", "eicar.com"}},
        {"base64-then-7bit", {"a.zip", "eicar.com"}},
        {"uuencode", {"parte#0", "a.zip", "eicar.com"}},
        {"yenc", {"parte#0", "a.zip", "eicar.com"}},
    };
    for (const auto& [shape, where] : cases) {
        SCOPED_TRACE(shape);
        const MailFindings f = analyze(test::hidden_eicar_message(shape, shape));
        const std::vector<Path> found = locations(f);
        // Looks for the location among the findings instead of comparing the whole list, because a
        // message read in several ways may report the same file at other locations too.
        EXPECT_NE(std::find(found.begin(), found.end(), where), found.end()) << ::testing::PrintToString(found);
        EXPECT_TRUE(f.incomplete.empty()) << ::testing::PrintToString(f.incomplete);
    }
}

TEST(Analyze, InlineBlocksAreDecodedLenientlyAndBounded) {
    // A block the text ends inside is decoded up to there; "begin" with a
    // mode that is not octal is no block.
    InlineFiles got = inline_encoded_files("x\r\nbegin 644 a b.txt\r\n#0V%T\r\n");
    ASSERT_EQ(got.files.size(), 1u);
    // After the mode, the rest of the "begin" line is the name, so a space inside it is kept.
    EXPECT_EQ(got.files[0].name, "a b.txt");
    // "#" is 35, less 32 gives a length of 3. "0V%T" gives the six-bit values 16, 54, 5 and 52,
    // which join into the bytes 43 61 74, that is "Cat". The missing "end" line does not discard
    // them.
    EXPECT_EQ(got.files[0].data, "Cat");
    // 8 and 9 are not octal digits, so this line is ordinary text that happens to start with
    // "begin", and the lines after it are not decoded.
    EXPECT_TRUE(inline_encoded_files("begin 689 a.txt\n#0V%T\nend\n").files.empty());
    // yEnc adds 42 to each byte: 0x6d, 0x8b and 0x9e less 0x2a give 0x43, 0x61 and 0x74, again
    // "Cat".
    EXPECT_EQ(inline_encoded_files("=ybegin line=128 size=3 name=n.txt\n\x6d\x8b\x9e\n=yend\n").files.at(0).data, "Cat");
    std::string many;
    // The loop runs up to and including the limit, so the text holds exactly one block more than
    // may be returned.
    for (std::size_t i = 0; i <= kMaxInlineFiles; ++i) many += "begin 644 f\n#0V%T\nend\n";
    got = inline_encoded_files(many);
    EXPECT_EQ(got.files.size(), kMaxInlineFiles);
    // Tells the caller that blocks were left undecoded; the number of files alone could not
    // distinguish a text with exactly the limit from one with more.
    EXPECT_TRUE(got.more);
}

TEST(Analyze, PastTheBoundOfReadingsTheMessageIsIncomplete) {
    // Five parts each with two transfer encodings: 32 readings.
    std::string msg = "Subject: muchas\r\nContent-Type: multipart/mixed; boundary=\"z\"\r\n\r\n";
    // Each part can be read with either of its encodings, and the choices multiply: 2, 4, 8, 16
    // and, with the fifth part, 32, which passes the bound of 16.
    for (int i = 0; i < 5; ++i)
        msg += "--z\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
               "Content-Transfer-Encoding: 7bit\r\n\r\naG9sYQ==\r\n";
    msg += "--z--\r\n";
    const MailFindings f = analyze(msg);
    // One note for the whole message, not one for each reading skipped or each part with repeated
    // headers.
    EXPECT_EQ(f.incomplete, (std::vector<std::string>{
                                "cabeceras MIME repetidas con más de 16 lecturas posibles: no se analizaron todas"}));
    // Fewer readings than the bound: each walked, nothing left out.
    const std::string two = test::hidden_eicar_message("base64-then-7bit", "dos");
    EXPECT_TRUE(analyze(two).incomplete.empty());
}

}  // namespace
}  // namespace vorlandmere::mail
