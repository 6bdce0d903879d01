#include "vorlandmere/base/secrets.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace vorlandmere {

namespace {

std::shared_mutex g_mu;
std::vector<std::string> g_secrets;  // longest first, so a longer one wins
std::atomic<bool> g_any{false};

// What is left of a secret cut at a text's edge and still masked there (a
// reply split in two, an excerpt cut short): shorter ends are common words.
constexpr std::size_t kMinSecretPiece = kMinSecretLength;

constexpr std::string_view kPrivateKey = "PRIVATE KEY";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length of one byte `want` as written at `text[at]`: itself, or as a
// JSON writer may escape it (`\/`, `\\`, `\"`, `\u00XX` in either case);
// 0 when it is not there.
std::size_t byte_at(std::string_view text, std::size_t at, char want) {
    if (at >= text.size()) return 0;
    if (text[at] == want) return 1;
    if (text[at] != '\\' || at + 1 >= text.size()) return 0;
    const char next = text[at + 1];
    if (next == want && (want == '/' || want == '\\' || want == '"')) return 2;
    if (next != 'u' || at + 6 > text.size() || static_cast<unsigned char>(want) >= 0x80) return 0;
    int value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int h = hex_value(text[i]);
        if (h < 0) return 0;
        value = value * 16 + h;
    }
    return value == static_cast<unsigned char>(want) ? 6 : 0;
}

struct Match {
    std::size_t end = 0;    // in the text
    std::size_t bytes = 0;  // of the secret matched
};

// Matches `secret` from `at` in any written form, as far as the text goes.
Match match_from(std::string_view text, std::size_t at, std::string_view secret) {
    Match m{at, 0};
    while (m.bytes < secret.size()) {
        const std::size_t n = byte_at(text, m.end, secret[m.bytes]);
        if (n == 0) break;
        m.end += n;
        ++m.bytes;
    }
    return m;
}

void mask_one(std::string& out, std::string_view secret) {
    // A text that begins with the tail of the secret: the rest went out in
    // an earlier text, itself masked at its end.
    for (std::size_t cut = 1; cut + kMinSecretPiece <= secret.size(); ++cut) {
        const Match m = match_from(out, 0, secret.substr(cut));
        if (m.bytes == secret.size() - cut) {
            out.replace(0, m.end, kSecretMask);
            break;
        }
    }
    std::size_t at = 0;
    while (at < out.size()) {
        const char c = out[at];
        if (c != secret.front() && c != '\\') {
            ++at;
            continue;
        }
        const Match m = match_from(out, at, secret);
        // The whole secret, or its head where the text ends.
        if (m.bytes == secret.size() || (m.end == out.size() && m.bytes >= kMinSecretPiece)) {
            out.replace(at, m.end - at, kSecretMask);
            at += kSecretMask.size();
        } else {
            ++at;
        }
    }
}

// A PEM boundary line for a private key ("-----BEGIN RSA PRIVATE KEY-----"
// with any number of dashes on either side) whose keyword starts at `at`:
// where the line starts (its first dash) and ends (after its last dash).
struct Boundary {
    std::size_t start = 0, end = 0;
};
std::optional<Boundary> boundary_at(std::string_view text, std::size_t at, std::string_view keyword) {
    if (at == 0 || text[at - 1] != '-') return std::nullopt;
    std::size_t i = at + keyword.size();
    if (i >= text.size() || text[i] != ' ') return std::nullopt;
    const std::size_t label_end = text.find(kPrivateKey, i);
    if (label_end == std::string_view::npos) return std::nullopt;
    for (std::size_t k = i; k < label_end; ++k) {
        const char ch = text[k];
        if (!(ch == ' ' || std::isupper(static_cast<unsigned char>(ch)) || std::isdigit(static_cast<unsigned char>(ch))))
            return std::nullopt;
    }
    i = label_end + kPrivateKey.size();
    if (i >= text.size() || text[i] != '-') return std::nullopt;
    while (i < text.size() && text[i] == '-') ++i;
    std::size_t start = at;
    while (start > 0 && text[start - 1] == '-') --start;
    return Boundary{start, i};
}

// The next BEGIN or END line of a private key from `from`.
std::optional<std::pair<bool, Boundary>> next_boundary(std::string_view text, std::size_t from) {
    for (std::size_t at = from; (at = text.find_first_of("BE", at)) != std::string_view::npos; ++at) {
        if (text.substr(at, 5) == "BEGIN")
            if (auto b = boundary_at(text, at, "BEGIN")) return std::pair{true, *b};
        if (text.substr(at, 3) == "END")
            if (auto b = boundary_at(text, at, "END")) return std::pair{false, *b};
    }
    return std::nullopt;
}

// What a key's body is written with, escapes of a JSON text included.
bool in_pem_body(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=' || c == '\\' || c == ' ' ||
           c == '\t' || c == '\r' || c == '\n';
}

// Every private-key block, from its BEGIN line to its END line, becomes the
// mask: a block without its END (the text was cut) to the end of the text,
// and an END without its BEGIN (the key's head went out in an earlier text)
// from where its body starts.
std::string mask_pem(std::string text) {
    std::size_t from = 0;
    while (auto found = next_boundary(text, from)) {
        const auto [is_begin, b] = *found;
        std::size_t start = b.start, end = b.end;
        if (is_begin) {
            end = text.size();
            // The first END after it; a BEGIN in between is part of the block.
            std::size_t at = b.end;
            while (auto next = next_boundary(text, at)) {
                at = next->second.end;
                if (!next->first) {
                    end = at;
                    break;
                }
            }
        } else {
            while (start > from && in_pem_body(text[start - 1])) --start;
            while (start < b.start && (text[start] == ' ' || text[start] == '\n')) ++start;
        }
        text.replace(start, end - start, kSecretMask);
        from = start + kSecretMask.size();
    }
    return text;
}

}  // namespace

void register_secret(std::string_view secret) {
    if (secret.size() < kMinSecretLength) return;
    std::unique_lock lk(g_mu);
    if (std::find(g_secrets.begin(), g_secrets.end(), secret) != g_secrets.end()) return;
    g_secrets.emplace_back(secret);
    std::stable_sort(g_secrets.begin(), g_secrets.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    g_any.store(true, std::memory_order_release);
}

bool secrets_registered() { return g_any.load(std::memory_order_acquire); }

std::string mask_secrets(std::string_view text) {
    std::string out(text);
    if (out.find("PRIVATE KEY") != std::string::npos) out = mask_pem(std::move(out));
    if (!secrets_registered()) return out;
    std::shared_lock lk(g_mu);
    for (const std::string& s : g_secrets) mask_one(out, s);
    return out;
}

}  // namespace vorlandmere
