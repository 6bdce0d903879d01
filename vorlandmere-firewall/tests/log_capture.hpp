// The firewall tests' view of what the process logs: while a LogCapture
// lives, standard error goes to a file of its own.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::firewall::fakes {

class LogCapture {
public:
    LogCapture() {
        log::init_logging("info");
        log::flush_log();
        saved_ = ::dup(STDERR_FILENO);
        UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ::dup2(fd.get(), STDERR_FILENO);
    }
    ~LogCapture() {
        log::flush_log();
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    std::string text() {
        log::flush_log();
        return testing::read_file(path_);
    }

private:
    testing::TempDir dir_;
    std::string path_ = dir_ / "stderr";
    int saved_ = -1;
};

}  // namespace vorlandmere::firewall::fakes
