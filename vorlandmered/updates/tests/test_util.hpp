// Shared helpers of the update tests: bundles signed with the build's test
// key by an independent signer, manifests, and a service state whose
// signature folder and update server the test chooses.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vorlandmere/base/sha256.hpp"
#include "vorlandmere/service/daemon.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/testing/testsupport.hpp"
#include "vorlandmere/updates/testing/test_bundle_key.hpp"

namespace vorlandmere::updates::testing {

using Entries = std::vector<std::pair<std::string, std::string>>;

inline std::string from_hex(const std::string& hex) {
    auto bytes = hex_decode(hex);
    if (!bytes) throw std::runtime_error("not hex: " + hex.substr(0, 80));
    return std::string(bytes->begin(), bytes->end());
}

// "<private hex> <public hex>" of the build's key, or of a fresh key nobody trusts.
inline std::string build_private_key() {
    std::string line = vorlandmere::testing::read_file(test_bundle_key_file());
    return line.substr(0, line.find(' '));
}
inline std::string untrusted_private_key() {
    auto r = vorlandmere::testing::run_program({vorlandmere::testing::python3(), VORLANDMERE_ESIG_TOOL, "keygen"});
    if (r.status != 0) throw std::runtime_error("keygen: " + r.err);
    return r.out.substr(0, r.out.find(' '));
}

inline std::string b64(const std::string& s) {
    auto r = vorlandmere::testing::run_python("import base64,sys; sys.stdout.write(base64.b64encode(sys.stdin.buffer.read()).decode())", s);
    return r.out;
}

// The bundle's bytes, signed by the Python signer (`--zeros N` for large
// bodies goes into `options`).
inline std::string sign_bundle(uint32_t serial, const Entries& entries, const std::string& priv = build_private_key(),
                               const std::vector<std::string>& options = {}) {
    std::string json = "[";
    for (std::size_t i = 0; i < entries.size(); ++i)
        json += (i ? ",[\"" : "[\"") + b64(entries[i].first) + "\",\"" + b64(entries[i].second) + "\"]";
    json += "]";
    std::vector<std::string> argv{vorlandmere::testing::python3(), VORLANDMERE_ESIG_TOOL, "make", priv,
                                  std::to_string(serial), "1700000000"};
    argv.insert(argv.end(), options.begin(), options.end());
    auto r = vorlandmere::testing::run_program(argv, json, 120);
    if (r.status != 0) throw std::runtime_error("esig_tool: " + r.err);
    return from_hex(r.out);
}

inline std::string manifest_for(uint32_t serial, const std::string& bundle_bytes, const std::string& name = "v2.esig") {
    return "{\"serial\": " + std::to_string(serial) + ", \"bundle\": \"" + name + "\", \"sha256\": \"" +
           sha256_hex(bundle_bytes) + "\", \"created\": 1700000000}";
}

inline const std::string kHashLine = std::string(64, 'e') + "\tUpdate-Test-Sig\n";

// A state with the test configuration under `root` (updates on at `url`),
// the engine loaded from its signature folder with the build's test key,
// and a recorded reload signal.
struct TestState {
    std::shared_ptr<service::ServiceState> state;
    std::shared_ptr<std::atomic<int>> reloads = std::make_shared<std::atomic<int>>(0);
    std::string signatures;
};

inline TestState make_state(const std::string& root, const std::string& url, service::testing::ConfigOverrides o = {}) {
    // The test's own lines come last and win.
    auto& lines = o["updates"];
    lines.insert(lines.begin(), {"enabled = true", "url = \"" + url + "\""});
    const std::string config = service::testing::write_test_config(root, o);
    auto keys = test_bundle_keys();
    auto loaded = service::load_signatures(config, keys);
    if (loaded.is_err()) throw std::runtime_error(loaded.error().render());
    auto store = service::open_quarantine(*loaded->config);
    if (store.is_err()) throw std::runtime_error(store.error().render());
    TestState t;
    t.state = std::make_shared<service::ServiceState>(std::move(store).value(), loaded->config->logging.events_file);
    t.state->config.store(loaded->config);
    t.state->engine.store(loaded->engine);
    t.state->bundle_keys = keys;
    t.state->send_reload_signal = [r = t.reloads] {
        ++*r;
        return 0;
    };
    t.signatures = loaded->config->engine.signatures_dir;
    return t;
}

inline mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace vorlandmere::updates::testing
