// What the real-time workers of every instance share, process-wide so that
// an instance replacing another on reload inherits it: the verdicts of
// recent file versions, the alerts already raised on opening, the file
// versions being decided, the memory reserved by running scans, and what
// each permission worker is scanning.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorlandmere/base/clock.hpp"
#include "vorlandmere/procesos/secretos.hpp"

namespace vorlandmere::realtime {

// One version of one file: any write, truncation, rename into place or
// change of metadata gives another key.
struct FileKey {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtime_sec = 0, mtime_nsec = 0;
    int64_t ctime_sec = 0, ctime_nsec = 0;
    bool operator==(const FileKey&) const = default;
};

FileKey file_key_of(const struct stat& st);

struct FileKeyHash {
    std::size_t operator()(const FileKey& k) const noexcept;
};

// Time and waiting, injectable: a test drives both by hand.
struct Timing {
    Clock clock = system_clock();
    std::function<void(std::chrono::nanoseconds)> sleep;  // unset: the real sleep
    std::chrono::steady_clock::time_point now() const { return clock.monotonic(); }
    void pause(std::chrono::nanoseconds d) const;
};

enum class Verdict : uint8_t { Allow, Deny };

inline constexpr std::chrono::seconds kVerdictFresh{3600};
inline constexpr std::size_t kCacheTidyAt = 4096;

// File version → verdict, for an hour.
class VerdictCache {
public:
    explicit VerdictCache(Timing timing = {}) : timing_(std::move(timing)) {}
    std::optional<Verdict> get(const FileKey& key) const;
    // At 4,096 entries the stale ones go first; when all are fresh, all go.
    void put(const FileKey& key, Verdict verdict);
    std::size_t size() const;

private:
    struct Entry {
        Verdict verdict;
        std::chrono::steady_clock::time_point stored;
    };
    bool fresh(const Entry& e, std::chrono::steady_clock::time_point now) const;
    Timing timing_;
    mutable std::mutex mu_;
    std::unordered_map<FileKey, Entry, FileKeyHash> map_;
};

inline std::optional<Verdict> verdict_cache_get(const VerdictCache& cache, const FileKey& key) { return cache.get(key); }
inline void verdict_cache_put(VerdictCache& cache, const FileKey& key, Verdict verdict) { cache.put(key, verdict); }

class FileClaims;

// A held claim on a file version; released when it goes.
class FileClaim {
public:
    FileClaim(FileClaims* owner, FileKey key) : owner_(owner), key_(key) {}
    FileClaim(FileClaim&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(o.key_) {}
    FileClaim& operator=(FileClaim&&) = delete;
    FileClaim(const FileClaim&) = delete;
    ~FileClaim() { release(); }
    void release();

private:
    FileClaims* owner_;
    FileKey key_;
};

// The file versions a worker is deciding and responding to: one worker
// per version at a time.
class FileClaims {
public:
    static constexpr std::chrono::milliseconds kRetry{10};
    explicit FileClaims(Timing timing = {}) : timing_(std::move(timing)) {}
    // Tries at least once, then every 10 ms until `until`.
    std::optional<FileClaim> claim(const FileKey& key, std::chrono::steady_clock::time_point until);
    bool held(const FileKey& key) const;

private:
    friend class FileClaim;
    void release(const FileKey& key);
    Timing timing_;
    mutable std::mutex mu_;
    std::unordered_set<FileKey, FileKeyHash> keys_;
};

// Bytes reserved by the running scans, kept under 1 GiB; a counter at 0
// admits a scan of any size.
class ScanMemory {
public:
    static constexpr uint64_t kCeiling = 1073741824;
    static constexpr std::chrono::milliseconds kRetry{5};
    explicit ScanMemory(Timing timing = {}) : timing_(std::move(timing)) {}
    // Tries at least once, then every 5 ms until `until`.
    bool reserve(uint64_t need, std::chrono::steady_clock::time_point until);
    void release(uint64_t bytes) { reserved_.fetch_sub(bytes); }
    uint64_t reserved() const { return reserved_.load(); }

private:
    Timing timing_;
    std::atomic<uint64_t> reserved_{0};
};

// Releases a reservation when it goes.
class MemoryReservation {
public:
    MemoryReservation(ScanMemory& memory, uint64_t bytes) : memory_(&memory), bytes_(bytes) {}
    MemoryReservation(const MemoryReservation&) = delete;
    MemoryReservation& operator=(const MemoryReservation&) = delete;
    ~MemoryReservation() { memory_->release(bytes_); }

private:
    ScanMemory* memory_;
    uint64_t bytes_;
};

// One slot per permission worker: the path it is scanning and since when.
class BusySlots {
public:
    struct Slot {
        std::string path;
        std::chrono::steady_clock::time_point since;
    };
    // Exactly `n` empty slots, whatever the table held.
    void reset(std::size_t n);
    // Nothing for an index beyond the table.
    void set(std::size_t index, std::string path, std::chrono::steady_clock::time_point since);
    void clear(std::size_t index);
    std::vector<std::optional<Slot>> snapshot() const;

private:
    mutable std::mutex mu_;
    std::vector<std::optional<Slot>> slots_;
};

// The files (device and inode) that are or were a private key while the
// service runs. A key keeps its protection under every name it is given
// later (a hard link, a rename out of its folder), and none of its names
// ever gets an ignore mark or a remembered allow: the kernel keeps marks per
// inode, so one unscanned name would open all the others.
class KeyInodes {
public:
    // Beyond this many files only the key paths themselves are recognised.
    static constexpr std::size_t kMaxKeys = 65536;
    // The first kind given for a file stays.
    void remember(const struct stat& st, procesos::KeyKind kind);
    // KeyKind::None for a file that never was a key.
    procesos::KeyKind kind_of(const struct stat& st) const;
    std::size_t size() const;

private:
    struct Hash {
        std::size_t operator()(const std::pair<uint64_t, uint64_t>& k) const noexcept;
    };
    mutable std::mutex mu_;
    std::unordered_map<std::pair<uint64_t, uint64_t>, procesos::KeyKind, Hash> map_;
};

struct RealtimeTables {
    explicit RealtimeTables(const Timing& timing = {})
        : verdicts(timing), alerted(timing), claims(timing), memory(timing) {}
    VerdictCache verdicts;
    VerdictCache alerted;  // alerts raised on opening, always Allow
    FileClaims claims;
    ScanMemory memory;
    BusySlots busy;
    KeyInodes keys;
};

// The process's one set.
RealtimeTables& process_tables();

}  // namespace vorlandmere::realtime
