// The quarantine store: each quarantined file is `<id>.bin`, its content
// sealed with ChaCha20-Poly1305 under the store key with the id as
// associated data, and `<id>.json`, its `Item`. The handle is read-only and
// shared by every thread. Correctness rests on random ids, exclusive
// creation, syncing before the original is touched, identity checks before
// anything is removed, and file locks: one on an item's metadata while it is
// restored or deleted, one on a content file while its addition runs.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlandmere/records/detection.hpp"
#include "vorlandmere/quarantine/error.hpp"
#include "vorlandmere/records/quarantine_item.hpp"
#include "vorlandmere/base/result.hpp"
#include "vorlandmere/base/unique_fd.hpp"

namespace vorlandmere::quarantine {

inline constexpr std::size_t kStoreKeyLen = 32;
// The store key's file in the store folder.
inline constexpr std::string_view kKeyFile = "quarantine.key";
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
// ChaCha20's 32-bit block counter bounds one message to 2^38 - 64 bytes.
inline constexpr uint64_t kMaxSealedContent = (uint64_t{1} << 38) - 65;

struct QuarantineStore {
    std::string dir;
    std::vector<std::string> extra_protected_paths;
    std::array<uint8_t, kStoreKeyLen> key{};
    uint64_t max_bytes = 0;  // 0: no cap
};

// Megabytes to bytes, saturating instead of wrapping (the settings' own
// conversion, mb_to_bytes).
uint64_t megabytes_to_bytes(uint64_t mb);

// Creates the folder and sets it to 0700 through a descriptor opened
// without following a link (a linked folder is an Io error, ENOTDIR), then
// reads `quarantine.key`, making it when missing. The key must be a regular
// file owned by the effective user: a symbolic link, another kind of file,
// another owner or another length than 32 bytes is Corrupt with the id
// "quarantine.key" and is left as it is; a mode other than 0600 is fixed.
Result<QuarantineStore, QuarantineError> store_open(const std::string& dir,
                                                    std::vector<std::string> extra_protected_paths,
                                                    uint64_t max_size_mb);

Result<void, QuarantineError> valid_quarantine_id(std::string_view id);
// (<dir>/<id>.bin, <dir>/<id>.json), from the id text as given.
std::pair<std::string, std::string> item_paths(const std::string& dir, std::string_view id);

// Nonce, ciphertext and tag in one buffer.
Result<std::string, QuarantineError> seal_content(const QuarantineStore& store, std::string_view id,
                                                  std::string_view content);

// Takes the file behind `fd` (the caller keeps and closes it) seen at
// `path` into the store and removes it from its place. Leftovers of earlier
// additions that failed or were killed are cleared first, so that they
// cannot keep a full store full; a failure leaves no file of its own.
Result<records::Item, QuarantineError> store_add(const QuarantineStore& store, int fd, const std::string& path,
                                        std::vector<records::Detection> detections, records::Source source);

// What the store takes on disk: the sizes of all files in its folder but
// the key, leftovers of interrupted additions and unreadable documents
// included, so that a store full of leftovers never looks empty.
Result<uint64_t, QuarantineError> store_disk_bytes(const QuarantineStore& store);

// Oldest first; unreadable documents are skipped with a warning.
Result<std::vector<records::Item>, QuarantineError> store_list(const QuarantineStore& store);
Result<records::Item, QuarantineError> store_get(const QuarantineStore& store, std::string_view id);

struct StoredFile {
    records::Item item;
    std::string content;  // verified against the item's SHA-256 (of the whole, for a head)
};
Result<StoredFile, QuarantineError> store_read(const QuarantineStore& store, std::string_view id);
// The first `max_bytes` of an item's content (all of it when shorter),
// checked as store_read checks the whole: the sealed file is decrypted in
// fixed pieces of which only the head is kept, and the head is given only
// once the tag and the digest of the whole content are verified. What it
// holds is the head and one piece, whatever the item's size.
Result<StoredFile, QuarantineError> store_read_head(const QuarantineStore& store, std::string_view id,
                                                    std::size_t max_bytes);

Result<void, QuarantineError> store_delete(const QuarantineStore& store, std::string_view id);

// An item held for a change that ends it (restore, delete): an exclusive
// lock on its metadata file, released when the handle goes or its process
// ends. Changes of one item therefore run one after the other, in this and
// in any other process, and whoever comes second finds the metadata gone:
// NotFound, so two changes never both act on one item.
struct HeldItem {
    UniqueFd lock;
};
Result<HeldItem, QuarantineError> hold_item(const QuarantineStore& store, std::string_view id);
// Removes a held item: its content (already gone is fine), then its
// metadata.
Result<void, QuarantineError> remove_held_item(const QuarantineStore& store, std::string_view id, const HeldItem& held);
// Removes the oldest items while the total size exceeds the cap; the newest
// is always kept. The number removed.
Result<uint64_t, QuarantineError> store_prune(const QuarantineStore& store);
// Removes items older than the retention (0 days: keep forever).
Result<uint64_t, QuarantineError> store_purge_expired(const QuarantineStore& store, uint32_t retention_days);
// Removes content files without metadata whose addition is over (it failed
// or its process was killed): an addition at work holds its content file's
// lock until the metadata is written. Failures are logged.
void store_remove_orphans(const QuarantineStore& store);
Result<uint64_t, QuarantineError> remove_orphan_contents(const QuarantineStore& store);

// Whose file system identity a restore runs with. Root restores with the
// recorded owner; anyone else gets the file created as themselves, through
// no symbolic link, with the recorded group only where they may set it.
struct RestoreIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
};

// Writes the verified content back (to `original_path`, into a destination
// folder, or to a destination path) with owner, mode and times, then
// deletes the item. The path written.
Result<std::string, QuarantineError> store_restore(const QuarantineStore& store, std::string_view id,
                                                   const std::optional<std::string>& destination, bool overwrite,
                                                   const std::optional<RestoreIdentity>& as = std::nullopt);

}  // namespace vorlandmere::quarantine
