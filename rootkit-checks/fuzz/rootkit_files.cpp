// Feeds arbitrary text to every file the rootkit checks parse. The input is
// split at "\x01" into the contents of a process's maps, environ, status and
// exe link target, the module list, the taint mask, a TCP table and an
// interface's flags, written to a scratch tree that the checks then read.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/rootkit/rootkit.hpp"

namespace fs = std::filesystem;
using namespace vorlandmere::rootkit;

namespace {

const std::string& root() {
    // Never destroyed, so that the exit handler can still remove it.
    static const std::string& dir = *new std::string([] {
        // Memory-backed when possible: rewriting files on a disk file system
        // can wait for the disk on every run.
        const std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
        std::string tmpl = base + "/vl-rk-fuzz-XXXXXX";
        if (!mkdtemp(tmpl.data())) std::abort();
        for (const char* d : {"proc/1/fd", "proc/sys/kernel", "proc/net", "sys/class/net/eth0", "sys/module/m", "etc"})
            fs::create_directories(tmpl + "/" + d);
        std::ofstream(tmpl + "/proc/1/comm") << "fuzz\n";
        std::ofstream(tmpl + "/sys/module/m/initstate") << "live\n";
        fs::create_symlink("/", tmpl + "/proc/1/root");
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(root(), ec);
        });
        return tmpl;
    }());
    return dir;
}

void put(const std::string& rel, std::string_view content) {
    std::ofstream f(root() + "/" + rel, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string_view> parts;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (parts.size() < 9) {
        const auto cut = in.find('\x01');
        parts.push_back(in.substr(0, cut));
        if (cut == std::string_view::npos) break;
        in.remove_prefix(cut + 1);
    }
    parts.resize(9);
    put("proc/1/maps", parts[0]);
    put("proc/1/environ", parts[1]);
    put("proc/1/status", parts[2]);
    std::error_code ec;
    fs::remove(root() + "/proc/1/exe", ec);
    const std::string target(parts[3].substr(0, parts[3].find('\0')));
    if (!target.empty()) fs::create_symlink(target, root() + "/proc/1/exe", ec);
    put("proc/modules", parts[4]);
    put("proc/sys/kernel/tainted", parts[5]);
    put("proc/net/tcp", parts[6]);
    put("sys/class/net/eth0/flags", parts[7]);
    put("etc/ld.so.preload", parts[8]);

    RootkitOptions o;
    o.proc_root = root() + "/proc";
    o.sys_root = root() + "/sys";
    o.etc_root = root() + "/etc";
    o.pid_max = 4;
    o.probe = ProcessProbe{[](int32_t pid) { return pid == 3; }, [](const std::string&, int32_t) { return true; }};
    const Report r = run_all_checks(o);
    for (const auto& f : r.findings) {
        if (f.evidence.empty()) std::abort();
    }
    (void)report_to_json(r);
    return 0;
}
