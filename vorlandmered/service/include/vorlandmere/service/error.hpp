// The error value of the service's start-up and signal loop: a message and
// the chain of causes beneath it, shown as one line joined with ": ".
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vorlandmere::service {

struct ServiceError {
    std::string message;
    std::vector<std::string> causes;  // outermost first

    static ServiceError of(std::string message) { return {std::move(message), {}}; }
    // This error as the cause of a new message.
    ServiceError wrapped(std::string context) const;
    // "message: cause: cause".
    std::string render() const;

    bool operator==(const ServiceError&) const = default;
};

}  // namespace vorlandmere::service
