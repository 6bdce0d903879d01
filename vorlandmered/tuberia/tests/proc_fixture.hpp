// A fixture /proc of the test's own: processes with their namespace link,
// status, stat, threads and executable link, written only as far as a test
// needs them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::tuberia::testenv {

struct FakeProc {
    vorlandmere::testing::TempDir tmp;
    std::string root = tmp / "proc";

    FakeProc() { std::filesystem::create_directories(root); }
    std::string dir(const std::string& pid) const { return root + "/" + pid; }
    void link(const std::string& target, const std::string& at) const {
        std::filesystem::create_directories(std::filesystem::path(at).parent_path());
        std::filesystem::remove(at);
        std::filesystem::create_symlink(target, at);
    }
    void file(const std::string& path, const std::string& text) const {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        vorlandmere::testing::write_file(path, text);
    }
    // The pid namespace link of a pid (or "self"), e.g. "pid:[4026531836]".
    void ns(const std::string& pid, const std::string& link_target) const {
        link(link_target, dir(pid) + "/ns/pid");
    }
    // A process whose status names its thread group.
    void status(uint32_t pid, uint32_t tgid) const {
        file(dir(std::to_string(pid)) + "/status", "Name:\tx\nTgid:\t" + std::to_string(tgid) + "\nPid:\t" +
                                                       std::to_string(pid) + "\n");
    }
    // One thread of `pid` with its ids from the outermost namespace in.
    void thread(uint32_t pid, uint32_t tid, const std::string& nspid) const {
        file(dir(std::to_string(pid)) + "/task/" + std::to_string(tid) + "/status",
             "Name:\tx\nTgid:\t" + std::to_string(pid) + "\nNSpid:\t" + nspid + "\n");
    }
    void exe(uint32_t pid, const std::string& target) const {
        link(target, dir(std::to_string(pid)) + "/exe");
    }
};

}  // namespace vorlandmere::tuberia::testenv
