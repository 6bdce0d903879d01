/*
 * Limits how many leases exist at once, both in total and for each client name. acquire() waits
 * for room under both limits, counts the lease and returns it; destroying the lease undoes the
 * count and wakes the waiters.
 */
#include "vorlandmere/mail/scan_slots.hpp"

namespace vorlandmere::mail {

// A client gets a quarter of the slots, rounded down but at least one: 10 slots give 2, 3 slots
// give 1.
ScanSlots::ScanSlots(std::size_t slots)
    : slots_(slots == 0 ? 1 : slots), per_client_(slots_ / 4 == 0 ? 1 : slots_ / 4) {}

ScanSlots::Lease::Lease(std::shared_ptr<ScanSlots> owner, std::string client)
    : owner_(std::move(owner)), client_(std::move(client)) {}

ScanSlots::Lease::Lease(Lease&& other) noexcept
    : owner_(std::move(other.owner_)), client_(std::move(other.client_)) {}

ScanSlots::Lease::~Lease() {
    // A moved-from lease has no owner, so each slot is given back once.
    if (owner_) owner_->release(client_);
}

std::optional<ScanSlots::Lease> ScanSlots::acquire(const std::string& client, std::chrono::nanoseconds wait) {
    std::unique_lock<std::mutex> lock(mu_);
    const auto free_for_client = [&] {
        if (used_ >= slots_) return false;
        auto it = by_client_.find(client);
        return it == by_client_.end() || it->second < per_client_;
    };
    if (!freed_.wait_for(lock, wait, free_for_client)) return std::nullopt;
    ++used_;
    ++by_client_[client];
    return Lease(shared_from_this(), client);
}

std::size_t ScanSlots::in_use() const {
    std::lock_guard<std::mutex> lock(mu_);
    return used_;
}

void ScanSlots::release(const std::string& client) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        --used_;
        if (auto it = by_client_.find(client); it != by_client_.end() && --it->second == 0) by_client_.erase(it);
    }
    // Waiters differ in their client: each must look again.
    freed_.notify_all();
}

}  // namespace vorlandmere::mail
