/*
 * Builds error messages with nested causes, outermost context first: message "c" wrapped in "b"
 * and then in "a" renders as "a: b: c".
 */
#include "vorlandmere/service/error.hpp"

namespace vorlandmere::service {

ServiceError ServiceError::wrapped(std::string context) const {
    ServiceError e{std::move(context), {message}, exit_status};
    e.causes.insert(e.causes.end(), causes.begin(), causes.end());
    return e;
}

std::string ServiceError::render() const {
    std::string out = message;
    for (const auto& c : causes) out += ": " + c;
    return out;
}

}  // namespace vorlandmere::service
