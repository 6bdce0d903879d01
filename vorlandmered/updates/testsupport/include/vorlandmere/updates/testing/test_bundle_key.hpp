// The build's throw-away key pair for signature bundles: test programs of
// the service trust its public half, the tests sign with its private half.
#pragma once

#include <string>
#include <vector>

#include "vorlandmere/core/bundle.hpp"

namespace vorlandmere::updates::testing {

std::vector<core::Ed25519PublicKey> test_bundle_keys();

// The file holding "<private seed hex> <public key hex>".
std::string test_bundle_key_file();

}  // namespace vorlandmere::updates::testing
