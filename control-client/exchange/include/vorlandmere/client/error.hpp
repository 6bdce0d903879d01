// The errors of the client library: a message followed by the causes that
// led to it, each link keeping the system error number it came from (the
// scan sorts files by them), and the mark of a socket that is not the
// service's, which callers test instead of reading texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::client {

struct ErrorLink {
    std::string key;   // catalog key of our own texts; empty for the system's, the service's or a reader's
    std::string text;  // what users see
    int os_code = 0;   // errno where the link is a system error
    // A read or decode that ran out of data before the end it expected: a
    // sign the other side went away, like a reset connection.
    bool unexpected_end = false;
    bool operator==(const ErrorLink&) const = default;
};

struct ClientError {
    std::vector<ErrorLink> chain;  // the message first, then its causes in order
    // The socket's peer is not root (NoEsElServicio): a permission-denied
    // error that must never be taken for an absent service.
    bool not_the_service = false;
    // The service refused this connection (it was busy) with the reply the
    // message holds, and ended it: nothing more can be asked on it.
    bool connection_refused = false;

    // A catalog message in the current language.
    static ClientError message(std::string_view key, const i18n::Args& args = {});
    // A text as it came (the service's refusal, a reader's or a
    // configuration error).
    static ClientError text(std::string text);
    // A system error, with its text in the current language.
    static ClientError os(int code);

    // Appends `cause` (its whole chain) after this error's links.
    ClientError&& because(ClientError cause) &&;

    const ErrorLink& head() const { return chain.front(); }
    // errno of the message itself, 0 when it is none.
    int os_code() const { return chain.empty() ? 0 : chain.front().os_code; }
    // The first system error number along the chain, 0 when there is none.
    int first_os_code() const;

    bool operator==(const ClientError&) const = default;
};

// The message followed by its causes: "message: cause: cause".
std::string to_string(const ClientError& e);

}  // namespace vorlandmere::client
