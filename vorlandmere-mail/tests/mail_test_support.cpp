/*
 * Supplies the fixtures the mail tests share: one scan engine built in memory, mail messages
 * generated by Python, and small helpers that turn results into plain vectors. The engine is built
 * on first use and then shared by the whole process. The message builders hand a script to
 * `py_message`, which runs it in a child interpreter and returns its standard output as the raw
 * message.
 */
#include "mail_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "vorlandmere/core/sources.hpp"

namespace vorlandmere::mail::test {

namespace {
// Texts are checked in Spanish, the base catalog; the language is fixed at
// the first lookup, so it is set before any test runs.
const bool kSpanish = [] { return setenv("VORLANDMERE_ANV_LANG", "es", 1) == 0; }();

// The two MARKER rules are spelt in hex so that they do not depend on this source file's encoding.
// They differ only in the tail, E9 against C3 A9, so a hit tells which encoding of the text
// reached the scanner.
const char* kRules = R"(
rule latin1_marker { meta: threat = "Test.Latin1" category = "test" severity = "medium"
  strings: $a = { 4D 41 52 4B 45 52 E9 } condition: $a }
rule utf8_marker { meta: threat = "Test.Utf8" category = "test" severity = "medium"
  strings: $a = { 4D 41 52 4B 45 52 C3 A9 } condition: $a }
rule text_marker { meta: threat = "Test.Marker" category = "test" severity = "high"
  strings: $a = "VLM-TEST-MARKER-TEXT" condition: $a }
)";

// Being a raw string, it passes the doubled backslash on to Python, whose bytes literal reduces it
// to one. `attach` puts `name` on Content-Type and `filename` on Content-Disposition, so a test
// can set either, both or neither.
const char* kPrelude = R"(
import sys, email, email.policy
from email.message import EmailMessage, Message
from email.mime.base import MIMEBase
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.mime.message import MIMEMessage
from email import encoders
eicar = b'X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
def attach(msg, data, filename=None, name=None, maintype='application', subtype='octet-stream'):
    p = MIMEBase(maintype, subtype)
    if name is not None:
        p.set_param('name', name)
    p.set_payload(data)
    encoders.encode_base64(p)
    if filename is not None:
        p.add_header('Content-Disposition', 'attachment', filename=filename)
    msg.attach(p)
    return p
def out(msg):
    sys.stdout.buffer.write(msg.as_bytes())
)";
}  // namespace

// Must stay equal to `eicar` in the prelude, byte for byte: the engine knows it by SHA-256, so
// even an added newline would no longer match.
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

const core::ScanEngine& test_engine() {
    (void)kSpanish;
    // A function-local static: built once, even if threads race to the first call, and valid until
    // the process exits.
    static const core::ScanEngine engine = [] {
        core::RuleSources src;
        src.hash_lists.push_back(
            {"test.hdb", "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f\tEicar-Test-Signature\ttest\tlow\n"});
        src.rules.push_back({"test.yar", kRules});
        config::Engine settings;
        auto e = core::build_engine(std::move(src), settings);
        // There is no engine to return a reference to here, so a rule or hash line that does not
        // load ends the whole test binary.
        if (!e.is_ok()) std::abort();
        return std::move(e).value();
    }();
    return engine;
}

std::shared_ptr<const core::ScanEngine> test_engine_ptr() {
    // Aliasing an empty owner gives a non-null pointer with no reference count, so dropping the
    // last copy does not delete the static engine.
    return std::shared_ptr<const core::ScanEngine>(std::shared_ptr<void>{}, &test_engine());
}

std::string py_message(const std::string& code, const std::vector<std::string>& args) {
    auto r = testing::run_python(std::string(kPrelude) + code, {}, args);
    // EXPECT, since ASSERT cannot be used in a function that returns a value: a failing script
    // marks the test failed, and the caller still gets whatever was printed.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// With `levels` 2 the text opens b0, then b1, holds the zip part, and closes b1 before b0. With 0
// the zip's headers follow the top ones directly and the message itself is the attachment.
std::string nested_eicar_message(int levels, const std::string& subject, const std::string& headers) {
    return py_message(R"(
import base64, io, zipfile
n, subject, extra = int(sys.argv[1]), sys.argv[2], sys.argv[3]
b = io.BytesIO()
with zipfile.ZipFile(b, 'w') as z:
    z.writestr('eicar.com', eicar)
lines = ['From: a@test.invalid', 'To: b@test.invalid', 'Subject: ' + subject, 'MIME-Version: 1.0']
text = '\r\n'.join(lines) + '\r\n' + extra
for i in range(n):
    text += 'Content-Type: multipart/mixed; boundary="b%d"\r\n\r\n--b%d\r\n' % (i, i)
text += ('Content-Type: application/zip; name="eicar.zip"\r\nContent-Transfer-Encoding: base64\r\n'
         'Content-Disposition: attachment; filename="eicar.zip"\r\n\r\n')
text += base64.encodebytes(b.getvalue()).decode().replace('\n', '\r\n')
for i in reversed(range(n)):
    text += '--b%d--\r\n' % i
sys.stdout.buffer.write(text.encode())
)",
                      {std::to_string(levels), subject, headers});
}

// An unknown `shape` leaves `text` unset, so the script fails and `py_message` reports it. In
// yEnc, byte 19 becomes 61, the escape sign itself, and is written as "=" and 125. That shape
// writes its bytes and exits early because they are not text that could be encoded at the end.
std::string hidden_eicar_message(const std::string& shape, const std::string& subject) {
    return py_message(R"(
import base64, binascii, email, io, zipfile
shape, subject = sys.argv[1], sys.argv[2]
b = io.BytesIO()
with zipfile.ZipFile(b, 'w') as z:
    z.writestr('eicar.com', eicar)
zipped = b.getvalue()
b64 = base64.encodebytes(zipped).decode()
head = 'From: a@test.invalid\nTo: b@test.invalid\nSubject: %s\nMIME-Version: 1.0\n' % subject
zip_part = ('Content-Type: application/zip; name="a.zip"\nContent-Transfer-Encoding: base64\n'
            'Content-Disposition: attachment; filename="a.zip"\n\n' + b64)
if shape == 'two-boundaries':
    text = (head + 'Content-Type: multipart/mixed; boundary="a"\nContent-Type: multipart/mixed; boundary="b"\n\n'
            '--b\nContent-Type: text/plain\n\nhola\n--a\n' + zip_part + '--a--\n--b--\n')
elif shape == 'base64-then-7bit':
    text = (head + 'Content-Type: multipart/mixed; boundary="a"\n\n--a\nContent-Type: text/plain\n\nhola\n'
            '--a\nContent-Type: application/zip; name="a.zip"\nContent-Transfer-Encoding: base64\n'
            'Content-Transfer-Encoding: 7bit\nContent-Disposition: attachment; filename="a.zip"\n\n' + b64 + '--a--\n')
elif shape == 'uuencode':
    uu = ''.join(binascii.b2a_uu(zipped[i:i + 45]).decode() for i in range(0, len(zipped), 45))
    text = head + 'Content-Type: text/plain\n\nhola, va adjunto:\n\nbegin 644 a.zip\n' + uu + '`\nend\n\nadios\n'
elif shape == 'yenc':
    body, line = bytearray(), bytearray()
    for x in zipped:
        c = (x + 42) % 256
        line += b'=' + bytes([(c + 64) % 256]) if c in (0, 10, 13, 61) else bytes([c])
        if len(line) >= 128:
            body += line + b'\n'
            line = bytearray()
    body += line + b'\n'
    text = (head + 'Content-Type: text/plain\n\nhola\n=ybegin line=128 size=%d name=a.zip\n' % len(zipped)).encode('latin-1')
    text += bytes(body) + b'=yend size=%d\n' % len(zipped)
    sys.stdout.buffer.write(text)
    sys.exit(0)
# What a common reader takes from it: the zip, whole.
if shape in ('two-boundaries', 'base64-then-7bit'):
    m = email.message_from_string(text)
    got = [p.get_payload(decode=True) for p in m.walk() if p.get_filename() == 'a.zip']
    assert got == [zipped], got
sys.stdout.buffer.write(text.encode())
)",
                      {shape, subject});
}

void sh(const testing::TempDir& dir, const std::string& command) {
    auto r = testing::run_program({"/bin/sh", "-c", "cd '" + dir.path() + "' && " + command}, {}, 60);
    // ASSERT returns from this helper only; the calling test goes on after the failure.
    ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
}

// Keeps the order of `detections`, as `names` does, so the same index in both results means the
// same detection.
std::vector<std::vector<std::string>> locations(const MailFindings& f) {
    std::vector<std::vector<std::string>> out;
    for (const auto& d : f.detections) out.push_back(d.location);
    return out;
}

std::vector<std::string> names(const MailFindings& f) {
    std::vector<std::string> out;
    for (const auto& d : f.detections) out.push_back(d.name);
    return out;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    // Directory iteration has no set order; sorting lets tests compare the whole list. Dot files
    // are included, so a leftover hidden name shows.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vorlandmere::mail::test
