// The mail filter program as the program tests run it: a configuration in a
// temporary folder with its own signature folders, and the serving filter
// with its standard error in a file.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::mail::testenv {
// Set by the test main when it entered a mount namespace of its own.
extern bool g_private_mounts;
}  // namespace vorlandmere::mail::testenv

namespace vorlandmere::mail::test {

constexpr const char* kRun = "/run/vorlandmere-anv";

namespace vt = vorlandmere::testing;

// `count` made-up SHA-256 lines of a hash list.
inline std::string hash_lines(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        char digest[65];
        std::snprintf(digest, sizeof digest, "%064x", i + 1);
        out += std::string(digest) + "\tTest.Hash" + std::to_string(i) + "\ttest\tlow\n";
    }
    return out;
}

// A configuration in a temporary folder with its own signature folders.
struct MilterSetup {
    vt::TempDir tmp;
    std::string sig = tmp / "sig";
    std::string local = tmp / "rules.d";
    std::string path = tmp / "vorlandmere-anv.toml";
    config::Config cfg = config::config_default();

    MilterSetup() {
        ::chmod(tmp.path().c_str(), 0755);
        ::mkdir(sig.c_str(), 0755);
        ::mkdir(local.c_str(), 0755);
        vt::write_file(sig + "/t.hdb", hash_lines(3));
        cfg.engine.signatures_dir = sig;
        cfg.engine.local_rules_dir = local;
        cfg.engine.allow_unsigned_signatures = true;
    }
    void write() const { vt::write_file(path, config::config_to_toml_text(cfg)); }
};

// The serving filter with standard error in a file.
struct Serving {
    vt::Child child;
    std::string log;
    // `prefix`: a command the program runs under (e.g. one that sets its
    // group), placed before it unquoted.
    Serving(const std::string& config, const std::string& log_path, const std::vector<std::string>& env,
            const std::string& prefix = "")
        : child(vt::Child::spawn(command(config, log_path, env, prefix))), log(log_path) {}
    static std::vector<std::string> command(const std::string& config, const std::string& log_path,
                                            const std::vector<std::string>& env, const std::string& prefix) {
        std::string sh = "exec /usr/bin/env -i LANG=es_ES.UTF-8";
        for (const auto& e : env) sh += " '" + e + "'";
        if (!prefix.empty()) sh += " " + prefix;
        sh += std::string(" ") + VORLANDMERE_ANV_MILTER + " --config '" + config + "' 2>'" + log_path + "'";
        return {"/bin/sh", "-c", sh};
    }
    std::string log_text() const { return ::access(log.c_str(), F_OK) == 0 ? vt::read_file(log) : ""; }
    // Waits up to 10 s for `needle` in the log; the log as it is.
    std::string wait_for(const std::string& needle) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string text;
        while (std::chrono::steady_clock::now() < end) {
            text = ::access(log.c_str(), F_OK) == 0 ? vt::read_file(log) : "";
            if (text.find(needle) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return text;
    }
};

// A fresh tmpfs at /run/vorlandmere-anv in this process's mount namespace.
struct RunDir {
    bool ok = false;
    RunDir() {
        if (!testenv::g_private_mounts) return;
        if (::access(kRun, F_OK) != 0) {
            // Not on this machine: a tmpfs over /run holds the folder.
            if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return;
            ::mkdir(kRun, 0755);
        }
        ok = ::mount("tmpfs", kRun, "tmpfs", 0, "mode=0755") == 0;
    }
    ~RunDir() {
        if (ok) ::umount2(kRun, MNT_DETACH);
    }
};

}  // namespace vorlandmere::mail::test
