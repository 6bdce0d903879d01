// Shared fixtures of the engine tests: throw-away signing keys and bundles
// made by an independent signer (Python, or the openssl command).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vorlandmere/core/bundle.hpp"

namespace vorlandmere::testing {

// The helpers speak in the engine's own types.
using namespace vorlandmere::core;

struct TestKey {
    std::string priv_hex;
    Ed25519PublicKey pub;
};

// A fresh key pair made at test time (one per test process).
const TestKey& test_key();
// Another one, for "unknown key" cases.
const TestKey& other_key();

std::string from_hex(const std::string& hex);

struct BundleSpec {
    uint32_t serial = 1;
    uint64_t created = 1700000000;
    std::vector<std::pair<std::string, std::string>> entries;  // name, data
    std::vector<std::string> options;  // extra options of esig_tool.py make
};

// The bundle's bytes, signed with `key`.
std::string make_bundle(const BundleSpec& spec, const TestKey& key = test_key());

}  // namespace vorlandmere::testing
