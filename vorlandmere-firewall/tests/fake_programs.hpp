// Stand-ins for the programs the firewall runs (nft, systemctl): small
// shell scripts in a test folder, and PATH pointed at them for one test.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::firewall::fakes {

// Writes an executable "#!/bin/sh" script.
inline std::string write_script(const std::string& path, const std::string& body) {
    vorlandmere::testing::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A systemctl that reports active only the services named in `active`.
inline std::string fake_systemctl(const std::string& dir, const std::string& active) {
    return write_script(dir + "/systemctl",
                        "[ \"$1\" = is-active ] && [ \"$2\" = --quiet ] || exit 3\n"
                        "for s in " + active + "; do [ \"$3\" = \"$s\" ] && exit 0; done\n"
                        "exit 3\n");
}

}  // namespace vorlandmere::firewall::fakes
