#include "mail_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "vorlandmere/core/sources.hpp"

namespace vorlandmere::mail::test {

namespace {
// Texts are checked in Spanish, the base catalog; the language is fixed at
// the first lookup, so it is set before any test runs.
const bool kSpanish = [] { return setenv("VORLANDMERE_ANV_LANG", "es", 1) == 0; }();

const char* kRules = R"(
rule latin1_marker { meta: threat = "Test.Latin1" category = "test" severity = "medium"
  strings: $a = { 4D 41 52 4B 45 52 E9 } condition: $a }
rule utf8_marker { meta: threat = "Test.Utf8" category = "test" severity = "medium"
  strings: $a = { 4D 41 52 4B 45 52 C3 A9 } condition: $a }
rule text_marker { meta: threat = "Test.Marker" category = "test" severity = "high"
  strings: $a = "VLM-TEST-MARKER-TEXT" condition: $a }
)";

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

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

const core::ScanEngine& test_engine() {
    (void)kSpanish;
    static const core::ScanEngine engine = [] {
        core::RuleSources src;
        src.hash_lists.push_back(
            {"test.hdb", "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f\tEicar-Test-Signature\ttest\tlow\n"});
        src.rules.push_back({"test.yar", kRules});
        config::Engine settings;
        auto e = core::build_engine(std::move(src), settings);
        if (!e.is_ok()) std::abort();
        return std::move(e).value();
    }();
    return engine;
}

std::shared_ptr<const core::ScanEngine> test_engine_ptr() {
    return std::shared_ptr<const core::ScanEngine>(std::shared_ptr<void>{}, &test_engine());
}

std::string py_message(const std::string& code, const std::vector<std::string>& args) {
    auto r = testing::run_python(std::string(kPrelude) + code, {}, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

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

void sh(const testing::TempDir& dir, const std::string& command) {
    auto r = testing::run_program({"/bin/sh", "-c", "cd '" + dir.path() + "' && " + command}, {}, 60);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
}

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

}  // namespace vorlandmere::mail::test
