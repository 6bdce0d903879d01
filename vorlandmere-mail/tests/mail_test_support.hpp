// Shared by the mail library's tests: Spanish texts, an engine with EICAR in
// a hash list and test rules, and messages made by Python's email package.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vorlandmere/core/engine.hpp"
#include "vorlandmere/mail/analyze.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::mail::test {

extern const std::string kEicar;

// Rules: Test.Latin1 and Test.Utf8 match "MARKER" followed by é in
// ISO-8859-1 and in UTF-8; Test.Marker matches "VLM-TEST-MARKER-TEXT".
const core::ScanEngine& test_engine();
// The same engine as a connection holds it (never freed).
std::shared_ptr<const core::ScanEngine> test_engine_ptr();

// Runs `code` after a prelude that imports the email package and defines
// `attach(msg, data, filename=None, ...)`, `eicar` and `out(msg)` (writes the
// message's bytes). `args` are in sys.argv[1:].
std::string py_message(const std::string& code, const std::vector<std::string>& args = {});

// A message whose zip of EICAR sits under `levels` nested multipart/mixed
// sections (CR LF lines), with `subject` and `headers` (whole lines, CR LF
// each) at the top.
std::string nested_eicar_message(int levels, const std::string& subject = "anidado",
                                 const std::string& headers = "");

// A zip of EICAR that the parser's reading alone would not find, as
// `shape`: "two-boundaries" (two top-level Content-Type headers, the zip
// under the first one's boundary), "base64-then-7bit" (the zip part's
// transfer encoding given twice), "uuencode" and "yenc" (a block in a
// text/plain body). Python's email package, checked here, extracts the zip
// of the first two.
std::string hidden_eicar_message(const std::string& shape, const std::string& subject);

// Runs a shell command in `dir`; fails the test when it fails.
void sh(const testing::TempDir& dir, const std::string& command);

// The names in the folder `dir`, sorted.
std::vector<std::string> names_in(const std::string& dir);

std::vector<std::vector<std::string>> locations(const MailFindings& f);
std::vector<std::string> names(const MailFindings& f);

}  // namespace vorlandmere::mail::test
