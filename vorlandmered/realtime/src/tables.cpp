/*
 * Holds the tables the realtime threads share: known key inodes, cached verdicts, claims on files,
 * the memory reserved for scans and the workers' busy slots. The tables with containers each guard
 * them with their own mutex, while the memory count is a single atomic. Claiming a file and
 * reserving memory wait by retrying until an instant the caller gives, and both try once even if
 * that instant has passed.
 */
#include "vorlandmere/realtime/tables.hpp"

#include "vorlandmere/realtime/event.hpp"

#include <functional>
#include <thread>

namespace vorlandmere::realtime {

// Size and both times are part of the key, so a changed file normally gets a new key and its old
// verdict is no longer found. Setting the modification time back still moves the change time.
FileKey file_key_of(const struct stat& st) {
    return FileKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec),   static_cast<int64_t>(st.st_mtim.tv_nsec),
                   static_cast<int64_t>(st.st_ctim.tv_sec),   static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

std::size_t FileKeyHash::operator()(const FileKey& k) const noexcept {
    std::size_t h = 0;
    // Each step depends on the hash so far, so equal values in different fields do not cancel out.
    auto mix = [&h](uint64_t v) { h ^= std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    mix(k.dev);
    mix(k.ino);
    mix(static_cast<uint64_t>(k.size));
    mix(static_cast<uint64_t>(k.mtime_sec));
    mix(static_cast<uint64_t>(k.mtime_nsec));
    mix(static_cast<uint64_t>(k.ctime_sec));
    mix(static_cast<uint64_t>(k.ctime_nsec));
    return h;
}

std::size_t KeyInodes::Hash::operator()(const std::pair<uint64_t, uint64_t>& k) const noexcept {
    // Only the second half is multiplied; a plain XOR would give 0 for every pair with equal
    // halves.
    return std::hash<uint64_t>{}(k.first) ^ (std::hash<uint64_t>{}(k.second) * 0x9e3779b97f4a7c15ull);
}

// The first kind recorded for an inode stays, and once the table is full new inodes are dropped.
void KeyInodes::remember(const struct stat& st, procesos::KeyKind kind) {
    if (kind == procesos::KeyKind::None) return;
    std::lock_guard lk(mu_);
    if (map_.size() >= kMaxKeys) return;
    map_.try_emplace({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}, kind);
}

procesos::KeyKind KeyInodes::kind_of(const struct stat& st) const {
    std::lock_guard lk(mu_);
    const auto it = map_.find({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
    return it == map_.end() ? procesos::KeyKind::None : it->second;
}

std::size_t KeyInodes::size() const {
    std::lock_guard lk(mu_);
    return map_.size();
}

void Timing::pause(std::chrono::nanoseconds d) const {
    if (sleep)
        sleep(d);
    else
        std::this_thread::sleep_for(d);
}

bool VerdictCache::fresh(const Entry& e, std::chrono::steady_clock::time_point now) const {
    // `now` is read before the lock is taken, so another thread may have stored an entry with a
    // later time; that entry counts as fresh.
    if (now <= e.stored) return true;
    // Whole seconds: 3,599.9 s is still fresh.
    return std::chrono::duration_cast<std::chrono::seconds>(saturating_between(e.stored, now)) < kVerdictFresh;
}

std::optional<Verdict> VerdictCache::get(const FileKey& key) const {
    const auto now = timing_.now();
    std::lock_guard lk(mu_);
    const auto it = map_.find(key);
    if (it == map_.end() || !fresh(it->second, now)) return std::nullopt;
    return it->second.verdict;
}

void VerdictCache::put(const FileKey& key, Verdict verdict) {
    const auto now = timing_.now();
    std::lock_guard lk(mu_);
    // Stale entries go first. If that frees nothing, the whole map is cleared, which bounds its
    // size; the lost verdicts simply read as misses.
    if (map_.size() >= kCacheTidyAt) {
        std::erase_if(map_, [&](const auto& kv) { return !fresh(kv.second, now); });
        if (map_.size() >= kCacheTidyAt) map_.clear();
    }
    map_.insert_or_assign(key, Entry{verdict, now});
}

std::size_t VerdictCache::size() const {
    std::lock_guard lk(mu_);
    return map_.size();
}

void FileClaim::release() {
    // The owner is cleared before the call, so a second release does nothing.
    if (auto* o = std::exchange(owner_, nullptr)) o->release(key_);
}

// The lock is dropped before each pause, otherwise the holder could not release the key being
// waited for.
std::optional<FileClaim> FileClaims::claim(const FileKey& key, std::chrono::steady_clock::time_point until) {
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (keys_.insert(key).second) return FileClaim(this, key);
        }
        if (timing_.now() >= until) return std::nullopt;
        timing_.pause(kRetry);
    }
}

bool FileClaims::held(const FileKey& key) const {
    std::lock_guard lk(mu_);
    return keys_.contains(key);
}

void FileClaims::release(const FileKey& key) {
    std::lock_guard lk(mu_);
    keys_.erase(key);
}

bool ScanMemory::reserve(uint64_t need, std::chrono::steady_clock::time_point until) {
    for (;;) {
        uint64_t current = reserved_.load();
        // A sum that would wrap becomes UINT64_MAX, so it cannot pass as a small one.
        const uint64_t sum = current + need < current ? UINT64_MAX : current + need;
        // With nothing reserved any need is admitted, even one above the ceiling, which could
        // otherwise never be met. If another thread changes the count in between, the exchange
        // fails and the attempt is repeated after the pause.
        if ((current == 0 || sum <= kCeiling) && reserved_.compare_exchange_strong(current, sum)) return true;
        if (timing_.now() >= until) return false;
        timing_.pause(kRetry);
    }
}

void BusySlots::reset(std::size_t n) {
    std::lock_guard lk(mu_);
    slots_.assign(n, std::nullopt);
}

void BusySlots::set(std::size_t index, std::string path, std::chrono::steady_clock::time_point since) {
    std::lock_guard lk(mu_);
    if (index < slots_.size()) slots_[index] = Slot{std::move(path), since};
}

void BusySlots::clear(std::size_t index) {
    std::lock_guard lk(mu_);
    if (index < slots_.size()) slots_[index].reset();
}

// Returns a copy, so the caller can go through it without holding up the workers.
std::vector<std::optional<BusySlots::Slot>> BusySlots::snapshot() const {
    std::lock_guard lk(mu_);
    return slots_;
}

RealtimeTables& process_tables() {
    static RealtimeTables tables;
    return tables;
}

}  // namespace vorlandmere::realtime
