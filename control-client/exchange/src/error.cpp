#include "vorlandmere/client/error.hpp"

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/words.hpp"

namespace vorlandmere::client {

ClientError ClientError::message(std::string_view key, const i18n::Args& args) {
    return ClientError{{ErrorLink{std::string(key), i18n::t(key, args), 0}}, false};
}

ClientError ClientError::text(std::string text) { return ClientError{{ErrorLink{{}, std::move(text), 0}}, false}; }

ClientError ClientError::os(int code) { return ClientError{{ErrorLink{{}, i18n::os_error_text(code), code}}, false}; }

ClientError&& ClientError::because(ClientError cause) && {
    for (ErrorLink& link : cause.chain) chain.push_back(std::move(link));
    return std::move(*this);
}

int ClientError::first_os_code() const {
    for (const ErrorLink& link : chain)
        if (link.os_code != 0) return link.os_code;
    return 0;
}

std::string to_string(const ClientError& e) {
    std::vector<std::string> texts;
    texts.reserve(e.chain.size());
    // Texts from below (a reader's, the service's) carry the C library's
    // wording of system errors; users read them in their language.
    for (const ErrorLink& link : e.chain) texts.push_back(i18n::localize_os_errors(link.text));
    return join_texts(texts, ": ");
}

}  // namespace vorlandmere::client
