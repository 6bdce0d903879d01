// The generated signature set of the scan benchmarks: YARA rules
// shaped like real ones and a list of random hashes with EICAR, the same
// bytes on every run (fixed seeds), so the benchmarks compare like for like.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "vorlandmere/base/sha256.hpp"

namespace vorlandmere::bench {

inline std::string random_token(std::mt19937_64& rng, std::size_t n) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % (sizeof alphabet - 1)];
    return s;
}

// Rules shaped like real ones: mutex names, URLs, commands, registry keys,
// byte patterns, wide and case-insensitive strings, "any of" and counted
// conditions.
inline std::string make_rules(int count) {
    std::mt19937_64 rng(42);
    static const char* families[] = {"Trojan", "Backdoor", "Miner", "Ransom", "Stealer", "Dropper", "Worm"};
    static const char* templates[] = {
        "Global\\\\%s_mutex",         "http://%s.top/gate.php",           "cmd.exe /c start %s",
        "SOFTWARE\\\\%s\\\\Run",      "powershell -nop -w hidden -enc %s", "/tmp/.%s/kworker",
        "User-Agent: %s/5.0",         "stratum+tcp://%s:3333",            "Your files are encrypted %s",
    };
    std::string out;
    char buf[256];
    for (int i = 0; i < count; ++i) {
        std::string fam = families[rng() % 7];
        out += "rule " + fam + "_" + random_token(rng, 8) + "_" + std::to_string(i) + " {\n  meta:\n";
        out += "    threat = \"" + fam + ".Linux.Gen" + std::to_string(i) + "\"\n    severity = \"high\"\n  strings:\n";
        int nstr = 2 + int(rng() % 4);
        for (int s = 0; s < nstr; ++s) {
            unsigned kind = unsigned(rng() % 6);
            if (kind == 0) {
                out += "    $s" + std::to_string(s) + " = {";
                for (int b = 0; b < 12; ++b) {
                    std::snprintf(buf, sizeof buf, " %02X", unsigned(rng() & 0xff));
                    out += buf;
                }
                out += " }\n";
            } else {
                std::snprintf(buf, sizeof buf, templates[rng() % 9], random_token(rng, 6 + rng() % 6).c_str());
                out += "    $s" + std::to_string(s) + " = \"" + buf + "\"";
                if (kind == 1) out += " nocase";
                if (kind == 2) out += " wide ascii";
                out += "\n";
            }
        }
        out += (i % 3 == 0) ? "  condition:\n    2 of them\n}\n" : "  condition:\n    any of them\n}\n";
    }
    return out;
}

inline std::string make_hash_list(int count) {
    std::mt19937_64 rng(7);
    std::string out;
    out.reserve(std::size_t(count) * 90);
    for (int i = 0; i < count; ++i) {
        uint8_t d[32];
        for (auto& b : d) b = uint8_t(rng());
        out += hex_encode(d, 32) + "\tHash.Gen." + std::to_string(i) + "\n";
    }
    out += "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f\tEicar-Test-Signature\ttest\tlow\n";
    return out;
}

}  // namespace vorlandmere::bench
