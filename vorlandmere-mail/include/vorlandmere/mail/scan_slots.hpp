// The scan slots: how many messages are analysed at once. A session takes
// one only for the analysis at the end of a message, so connections that
// sit idle hold none; one client address holds at most a quarter of them,
// so a single sender cannot keep every other one waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vorlandmere::mail {

inline constexpr std::size_t kMaxConcurrentScans = 64;

class ScanSlots : public std::enable_shared_from_this<ScanSlots> {
public:
    explicit ScanSlots(std::size_t slots = kMaxConcurrentScans);

    // A slot held until it goes.
    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        ~Lease();

    private:
        friend class ScanSlots;
        Lease(std::shared_ptr<ScanSlots> owner, std::string client);
        std::shared_ptr<ScanSlots> owner_;
        std::string client_;
    };

    // A slot for `client`, waiting up to `wait` for one to be free (and for
    // the client to be under its share); none when the wait ran out.
    std::optional<Lease> acquire(const std::string& client, std::chrono::nanoseconds wait);

    std::size_t slots() const { return slots_; }
    std::size_t per_client() const { return per_client_; }
    std::size_t in_use() const;

private:
    void release(const std::string& client);

    const std::size_t slots_;
    const std::size_t per_client_;
    mutable std::mutex mu_;
    std::condition_variable freed_;
    std::size_t used_ = 0;
    std::map<std::string, std::size_t> by_client_;
};

}  // namespace vorlandmere::mail
