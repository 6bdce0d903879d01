// The error value of the service's start-up and signal loop: a message and
// the chain of causes beneath it, shown as one line joined with ": ".
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vorlandmere::service {

// Exit statuses of the service beyond 0 (normal end), 1 (an error) and 2 (a
// command line the parser refuses). The unit does not restart on these two:
// another start would only fail the same way.
inline constexpr int kExitFacilityRefused = 77;  // the kernel refuses a facility a setting asks for
inline constexpr int kExitConfigInvalid = 78;    // the configuration cannot be used

struct ServiceError {
    std::string message;
    std::vector<std::string> causes;  // outermost first
    int exit_status = 1;

    static ServiceError of(std::string message, int exit_status = 1) {
        return {std::move(message), {}, exit_status};
    }
    // This error as the cause of a new message.
    ServiceError wrapped(std::string context) const;
    // "message: cause: cause".
    std::string render() const;

    bool operator==(const ServiceError&) const = default;
};

}  // namespace vorlandmere::service
