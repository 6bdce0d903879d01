#include "vorlandmere/base/secrets.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace vorlandmere {

namespace {

std::shared_mutex g_mu;
std::vector<std::string> g_secrets;  // longest first, so a longer one wins
std::atomic<bool> g_any{false};

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "-----END ";
constexpr std::string_view kPemTail = "PRIVATE KEY-----";

// Replaces "-----BEGIN ... PRIVATE KEY-----" up to its END line (or the end
// of the text when it has none) with the mask.
std::string mask_pem(std::string text) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t begin = text.find(kPemBegin, from);
        if (begin == std::string::npos) return text;
        const std::size_t head_end = text.find("-----", begin + kPemBegin.size());
        if (head_end == std::string::npos) return text;
        const std::string_view head(text.data() + begin, head_end + 5 - begin);
        if (!head.ends_with(kPemTail)) {
            from = head_end + 5;
            continue;
        }
        std::size_t end = text.find(kPemEnd, head_end + 5);
        if (end != std::string::npos) {
            const std::size_t close = text.find("-----", end + kPemEnd.size());
            end = close == std::string::npos ? text.size() : close + 5;
        } else {
            end = text.size();
        }
        text.replace(begin, end - begin, kSecretMask);
        from = begin + kSecretMask.size();
    }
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
    if (out.find(kPemBegin) != std::string::npos) out = mask_pem(std::move(out));
    if (!secrets_registered()) return out;
    std::shared_lock lk(g_mu);
    for (const std::string& s : g_secrets) {
        std::size_t at = 0;
        while ((at = out.find(s, at)) != std::string::npos) {
            out.replace(at, s.size(), kSecretMask);
            at += kSecretMask.size();
        }
    }
    return out;
}

}  // namespace vorlandmere
