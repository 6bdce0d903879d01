/*
 * Makes signing keys and signed bundles by running a Python script as a separate program. The key
 * accessors each run its keygen command once and keep the pair; make_bundle passes the key and
 * numbers as arguments and the entries as JSON, then decodes the hex the script prints. A nonzero
 * exit status becomes an exception that carries the script's error text.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <stdexcept>

#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::testing {

// The helpers speak in the engine's own types.
using namespace vorlandmere::core;

namespace {

// Every test compares against the English texts.
[[maybe_unused]] const int kEnglish = (setenv("VORLANDMERE_ANV_LANG", "en", 1), 0);

std::string tool() { return std::string(VORLANDMERE_TEST_DATA_DIR) + "/esig_tool.py"; }

// Base64 lets entry names and data hold arbitrary bytes without JSON escaping. Three bytes become
// four digits; one left over gives two digits and "==", so "M" (0x4D) yields indexes 19 and 16,
// "TQ==". The uint8_t casts keep bytes above 0x7F from being sign-extended into the other bits.
std::string b64(const std::string& s) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string o;
    std::size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        uint32_t v = uint8_t(s[i]) << 16 | uint8_t(s[i + 1]) << 8 | uint8_t(s[i + 2]);
        o += a[v >> 18 & 63]; o += a[v >> 12 & 63]; o += a[v >> 6 & 63]; o += a[v & 63];
    }
    if (i + 1 == s.size()) {
        uint32_t v = uint8_t(s[i]) << 16;
        o += a[v >> 18 & 63]; o += a[v >> 12 & 63]; o += "==";
    } else if (i + 2 == s.size()) {
        uint32_t v = uint8_t(s[i]) << 16 | uint8_t(s[i + 1]) << 8;
        o += a[v >> 18 & 63]; o += a[v >> 12 & 63]; o += a[v >> 6 & 63]; o += '=';
    }
    return o;
}

TestKey keygen() {
    RunResult r = run_program({python3(), tool(), "keygen"});
    if (r.status != 0) throw std::runtime_error("keygen failed: " + r.err);
    TestKey k;
    // The output is the private key in hex, a space and 64 hex digits of public key; taking
    // exactly 64 leaves out a trailing newline.
    std::size_t sp = r.out.find(' ');
    k.priv_hex = r.out.substr(0, sp);
    std::string pub = from_hex(r.out.substr(sp + 1, 64));
    std::memcpy(k.pub.data(), pub.data(), 32);
    return k;
}

}  // namespace

std::string from_hex(const std::string& hex) {
    std::string out;
    // A single character left at the end is ignored, so "ab\n" decodes to one byte.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

const TestKey& test_key() {
    // The static is initialised on first use, so a process that never asks for a key never runs
    // the script.
    static const TestKey k = keygen();
    return k;
}

const TestKey& other_key() {
    static const TestKey k = keygen();
    return k;
}

std::string make_bundle(const BundleSpec& spec, const TestKey& key) {
    std::string json = "[";
    for (std::size_t i = 0; i < spec.entries.size(); ++i) {
        if (i) json += ",";
        json += "[\"" + b64(spec.entries[i].first) + "\",\"" + b64(spec.entries[i].second) + "\"]";
    }
    json += "]";
    std::vector<std::string> argv{python3(), tool(), "make", key.priv_hex, std::to_string(spec.serial),
                                  std::to_string(spec.created)};
    argv.insert(argv.end(), spec.options.begin(), spec.options.end());
    RunResult r = run_program(argv, json, 120);
    if (r.status != 0) throw std::runtime_error("esig_tool failed: " + r.err);
    return from_hex(r.out);
}

}  // namespace vorlandmere::testing
