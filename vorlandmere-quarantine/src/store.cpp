#include "vorlandmere/quarantine/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <openssl/evp.h>

#include "vorlandmere/log/log.hpp"
#include "vorlandmere/quarantine/log_targets.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/protected_paths.hpp"
#include "vorlandmere/quarantine/fsops.hpp"
#include "vorlandmere/records/wording.hpp"
#include "vorlandmere/base/random.hpp"
#include "vorlandmere/base/sha256.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/base/utf8.hpp"

namespace vorlandmere::quarantine {

namespace {

using K = QuarantineError::Kind;

// The literal behind kKeyFile, for the calls that take a C string.
constexpr const char* kKeyName = kKeyFile.data();

QuarantineError make(K kind, std::string_view subject) { return QuarantineError::make(kind, std::string(subject)); }

Result<std::string, int> new_id() {
    uint8_t raw[16];
    VL_TRY_VOID(random_bytes(raw, sizeof raw));
    return hex_encode(raw, sizeof raw);
}

struct CipherCtx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// Sets up one AEAD pass under the store key and takes the associated data.
bool aead_begin(const CipherCtx& ctx, bool encrypt, const QuarantineStore& store, const uint8_t* nonce,
                std::string_view aad) {
    if (!ctx.p) return false;
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    if (init(ctx.p, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1) return false;
    if (init(ctx.p, nullptr, nullptr, store.key.data(), nonce) != 1) return false;
    int outl = 0;
    return update(ctx.p, nullptr, &outl, reinterpret_cast<const uint8_t*>(aad.data()), static_cast<int>(aad.size())) == 1;
}

// One sealing pass over `in`, in pieces the int-sized OpenSSL calls accept.
bool seal(const QuarantineStore& store, const uint8_t* nonce, std::string_view aad, std::string_view in, char* out,
          uint8_t* tag) {
    CipherCtx ctx;
    if (!aead_begin(ctx, true, store, nonce, aad)) return false;
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    std::size_t done = 0;
    int outl = 0;
    while (done < in.size()) {
        const std::size_t n = std::min(kPiece, in.size() - done);
        if (EVP_EncryptUpdate(ctx.p, reinterpret_cast<uint8_t*>(out + done), &outl,
                              reinterpret_cast<const uint8_t*>(in.data() + done), static_cast<int>(n)) != 1)
            return false;
        done += n;
    }
    if (EVP_EncryptFinal_ex(ctx.p, reinterpret_cast<uint8_t*>(out + done), &outl) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen), tag) == 1;
}

// How reading exactly `n` bytes went.
enum class Read { Whole, Short, Failed };
Read read_exact(int fd, char* out, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, out, n);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Read::Failed;
        if (got == 0) return Read::Short;
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return Read::Whole;
}

// What the plain content is opened in: one piece of ciphertext and its
// plain text are held at a time, whatever the item's size.
constexpr std::size_t kOpenPiece = std::size_t{256} << 10;

// Opens an item's sealed content (nonce, ciphertext, tag) as a stream:
// each piece of plain content is handed to `keep` as it is decrypted, with
// the length of the whole plain content as the file gives it, and
// only when the whole file authenticated under the item's id and its plain
// content has the item's digest is the opening a success. `keep` may store
// what it is given but must act on none of it before then. NotFound when
// the file cannot be opened or read, Corrupt when it is short, too long or
// fails either check.
template <typename Keep>
Result<void, QuarantineError> open_sealed(const QuarantineStore& store, const records::Item& item, Keep&& keep) {
    const std::string bin = item_paths(store.dir, item.id).first;
    // O_NONBLOCK keeps a FIFO in its place from stalling the open.
    UniqueFd fd(::open(bin.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return err(make(K::NotFound, item.id));
    const auto sealed_size = static_cast<uint64_t>(st.st_size);
    if (sealed_size < kNonceLen + kTagLen || sealed_size - kNonceLen - kTagLen > kMaxSealedContent)
        return err(make(K::Corrupt, item.id));
    // A file cut short is damaged; one that cannot be read is as good as gone.
    auto failed = [&](Read r) { return err(make(r == Read::Failed ? K::NotFound : K::Corrupt, item.id)); };
    uint8_t nonce[kNonceLen];
    if (auto r = read_exact(fd.get(), reinterpret_cast<char*>(nonce), kNonceLen); r != Read::Whole) return failed(r);
    CipherCtx ctx;
    if (!aead_begin(ctx, false, store, nonce, item.id)) return err(make(K::Corrupt, item.id));
    Sha256 digest;
    std::string cipher(kOpenPiece, '\0'), plain(kOpenPiece, '\0');
    int outl = 0;
    for (uint64_t left = sealed_size - kNonceLen - kTagLen; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kOpenPiece, left));
        if (auto r = read_exact(fd.get(), cipher.data(), n); r != Read::Whole) return failed(r);
        if (EVP_DecryptUpdate(ctx.p, reinterpret_cast<uint8_t*>(plain.data()), &outl,
                              reinterpret_cast<const uint8_t*>(cipher.data()), static_cast<int>(n)) != 1 ||
            static_cast<std::size_t>(outl) != n)
            return err(make(K::Corrupt, item.id));
        const std::string_view piece(plain.data(), n);
        digest.update(piece);
        keep(piece, sealed_size - kNonceLen - kTagLen);
        left -= n;
    }
    uint8_t tag[kTagLen];
    char past = 0;
    if (auto r = read_exact(fd.get(), reinterpret_cast<char*>(tag), kTagLen); r != Read::Whole) return failed(r);
    // A file that grew after it was measured is not the file that was sealed.
    if (auto r = read_exact(fd.get(), &past, 1); r == Read::Whole) return err(make(K::Corrupt, item.id));
    else if (r == Read::Failed) return failed(r);
    if (EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag) != 1)
        return err(make(K::Corrupt, item.id));
    // The tag is compared in constant time inside OpenSSL.
    if (EVP_DecryptFinal_ex(ctx.p, reinterpret_cast<uint8_t*>(plain.data()), &outl) != 1)
        return err(make(K::Corrupt, item.id));
    const Sha256Digest sum = digest.finish();
    if (hex_encode(sum) != item.sha256) return err(make(K::Corrupt, item.id));
    return ok();
}

// "json" after the last dot of the name, a leading dot not counting.
bool has_json_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "json";
}

// The entry names of the store folder; Io with the folder on failure.
Result<std::vector<std::string>, QuarantineError> read_store_dir(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return err(QuarantineError::io(dir, errno));
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            const int code = errno;
            ::closedir(d);
            if (code != 0) return err(QuarantineError::io(dir, code));
            break;
        }
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    return names;
}

}  // namespace

uint64_t megabytes_to_bytes(uint64_t mb) { return config::mb_to_bytes(mb); }

Result<QuarantineStore, QuarantineError> store_open(const std::string& dir,
                                                    std::vector<std::string> extra_protected_paths,
                                                    uint64_t max_size_mb) {
    if (auto made = create_directories(dir, 0777); made.is_err())
        return err(QuarantineError::io(made.error().context, made.error().code));
    // The folder is changed only through a descriptor of the folder itself:
    // a link put in its place must not hand its target's mode away.
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd) return err(QuarantineError::io(dir, errno));
    if (::fchmod(dir_fd.get(), 0700) != 0) return err(QuarantineError::io(dir, errno));

    QuarantineStore store;
    store.dir = dir;
    store.extra_protected_paths = std::move(extra_protected_paths);
    store.max_bytes = megabytes_to_bytes(max_size_mb);
    const std::string key_path = dir + "/" + kKeyName;

    // Only a regular file of our own is taken as the key: a link or another
    // owner's file may have been planted to make us seal with a known key.
    // O_NONBLOCK keeps a FIFO in its place from stalling the open.
    UniqueFd key_fd(::openat(dir_fd.get(), kKeyName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (key_fd) {
        struct stat st {};
        if (::fstat(key_fd.get(), &st) != 0) return err(QuarantineError::io(key_path, errno));
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return err(make(K::Corrupt, kKeyName));
        if ((st.st_mode & 07777) != 0600 && ::fchmod(key_fd.get(), 0600) != 0)
            return err(QuarantineError::io(key_path, errno));
        auto key = read_all(key_fd.get());
        if (key.is_err()) return err(QuarantineError::io(key_path, key.error()));
        if (key->size() != kStoreKeyLen) return err(make(K::Corrupt, kKeyName));
        std::copy_n(reinterpret_cast<const uint8_t*>(key->data()), kStoreKeyLen, store.key.begin());
        return store;
    }
    if (errno == ELOOP) return err(make(K::Corrupt, kKeyName));
    if (errno != ENOENT) return err(QuarantineError::io(key_path, errno));
    if (auto r = random_bytes(store.key.data(), store.key.size()); r.is_err())
        return err(QuarantineError::io(key_path, r.error()));
    VL_TRY_VOID(write_new_file(key_path,
                               std::string_view(reinterpret_cast<const char*>(store.key.data()), store.key.size()),
                               0600));
    return store;
}

Result<void, QuarantineError> valid_quarantine_id(std::string_view id) {
    bool good = id.size() == 32;
    for (char c : id)
        good = good && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!good) return err(make(K::BadId, id));
    return ok();
}

std::pair<std::string, std::string> item_paths(const std::string& dir, std::string_view id) {
    const std::string base = dir + "/" + std::string(id);
    return {base + ".bin", base + ".json"};
}

Result<std::string, QuarantineError> seal_content(const QuarantineStore& store, std::string_view id,
                                                  std::string_view content) {
    if (content.size() > kMaxSealedContent) return err(make(K::Corrupt, id));
    std::string out(kNonceLen + content.size() + kTagLen, '\0');
    auto* nonce = reinterpret_cast<uint8_t*>(out.data());
    if (random_bytes(nonce, kNonceLen).is_err()) return err(make(K::Corrupt, id));
    auto* tag = reinterpret_cast<uint8_t*>(out.data() + kNonceLen + content.size());
    if (!seal(store, nonce, id, content, out.data() + kNonceLen, tag)) return err(make(K::Corrupt, id));
    return out;
}

Result<records::Item, QuarantineError> store_add(const QuarantineStore& store, int fd, const std::string& path,
                                        std::vector<records::Detection> detections, records::Source source) {
    if (is_protected_system_path(path, store.extra_protected_paths) || is_own_settings_path(path))
        return err(make(K::Protected, path));

    struct stat first {};
    if (::fstat(fd, &first) != 0) return err(QuarantineError::io(path, errno));
    if (!S_ISREG(first.st_mode)) return err(make(K::Changed, path));

    auto content = read_open_file(fd);
    if (content.is_err()) return err(QuarantineError::io(path, content.error()));

    struct stat again {};
    if (::fstat(fd, &again) != 0) return err(QuarantineError::io(path, errno));
    if (content->size() != static_cast<uint64_t>(first.st_size) || again.st_size != first.st_size ||
        again.st_mtim.tv_sec != first.st_mtim.tv_sec || again.st_mtim.tv_nsec != first.st_mtim.tv_nsec ||
        again.st_ctim.tv_sec != first.st_ctim.tv_sec || again.st_ctim.tv_nsec != first.st_ctim.tv_nsec)
        return err(make(K::Changed, path));

    if (first.st_nlink >= 2 &&
        std::none_of(detections.begin(), detections.end(), [](const records::Detection& d) { return d.kind == records::DetectionKind::Hash; }))
        return err(make(K::HardLinked, path));

    records::Item item;
    auto id = new_id();
    if (id.is_err()) return err(QuarantineError::io(path, id.error()));
    item.id = std::move(id).value();
    item.original_path = path;
    item.sha256 = sha256_hex(*content);
    item.size = static_cast<uint64_t>(first.st_size);
    item.mode = static_cast<uint32_t>(first.st_mode & 07777);
    item.uid = first.st_uid;
    item.gid = first.st_gid;
    item.mtime = first.st_mtim.tv_sec;
    item.mtime_nsec = first.st_mtim.tv_nsec;
    item.quarantined_at = utc_now();
    item.source = source;
    item.detections = std::move(detections);

    store_remove_orphans(store);
    VL_TRY(std::string sealed, seal_content(store, item.id, *content));
    const auto paths = item_paths(store.dir, item.id);
    const std::string& bin = paths.first;
    const std::string& json = paths.second;
    // Locked until this addition is over: the orphan clean-up of another
    // addition leaves a content file alone while its writer is at work.
    VL_TRY(NewFile content_file, write_new_locked_file(bin, sealed, 0600));
    const struct stat bin_st = content_file.st;
    sealed.clear();
    sealed.shrink_to_fit();

    auto doc = records::item_document(item);
    if (doc.is_err()) {
        ::unlink(bin.c_str());
        return err(metadata_error(records::word(doc.error())));
    }
    if (auto w = write_new_file(json, *doc, 0600); w.is_err()) {
        ::unlink(bin.c_str());
        return err(std::move(w).error());
    }
    auto drop_both = [&] {
        ::unlink(json.c_str());
        ::unlink(bin.c_str());
    };
    // Nothing else should have taken the content while it was locked; the
    // metadata is never written for a content that is not there.
    if (!same_file_at(bin, bin_st.st_dev, bin_st.st_ino)) {
        drop_both();
        return err(make(K::ContentLost, path));
    }
    if (is_open_for_writing(path)) {
        drop_both();
        return err(make(K::InUse, path));
    }
    if (auto r = remove_quarantined_file(path, first.st_dev, first.st_ino); r.is_err()) {
        drop_both();
        return err(std::move(r).error());
    }
    log::event_key(log::Level::Info, log_target::kStore, "quar.log.moved", {{"id", item.id}, {"ruta", utf8::decode_lossy(path)}});
    if (auto p = store_prune(store); p.is_err())
        log::event_key(log::Level::Warn, log_target::kStore, "quar.log.cap_failed", {{"error", to_string(p.error())}});
    return item;
}

Result<records::Item, QuarantineError> store_get(const QuarantineStore& store, std::string_view id) {
    VL_TRY_VOID(valid_quarantine_id(id));
    auto text = read_file(item_paths(store.dir, id).second);
    if (text.is_err()) return err(make(K::NotFound, id));
    auto item = records::item_from_document(*text);
    if (item.is_err()) return err(make(K::Corrupt, id));
    return std::move(item).value();
}

Result<StoredFile, QuarantineError> store_read(const QuarantineStore& store, std::string_view id) {
    VL_TRY(records::Item item, store_get(store, id));
    std::string content;
    VL_TRY_VOID(open_sealed(store, item, [&](std::string_view piece, uint64_t whole) {
        if (content.empty()) content.reserve(static_cast<std::size_t>(std::min(whole, item.size)));
        content.append(piece);
    }));
    return StoredFile{std::move(item), std::move(content)};
}

Result<StoredFile, QuarantineError> store_read_head(const QuarantineStore& store, std::string_view id,
                                                    std::size_t max_bytes) {
    VL_TRY(records::Item item, store_get(store, id));
    std::string head;
    VL_TRY_VOID(open_sealed(store, item, [&](std::string_view piece, uint64_t) {
        head.append(piece.substr(0, std::min(piece.size(), max_bytes - head.size())));
    }));
    return StoredFile{std::move(item), std::move(head)};
}

Result<uint64_t, QuarantineError> store_disk_bytes(const QuarantineStore& store) {
    VL_TRY(std::vector<std::string> names, read_store_dir(store.dir));
    uint64_t total = 0;
    for (const auto& name : names) {
        if (name == kKeyFile) continue;
        struct stat st {};
        const std::string path = store.dir + "/" + name;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto size = static_cast<uint64_t>(st.st_size);
        total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
    }
    return total;
}

Result<std::vector<records::Item>, QuarantineError> store_list(const QuarantineStore& store) {
    VL_TRY(std::vector<std::string> names, read_store_dir(store.dir));
    std::vector<records::Item> items;
    for (const auto& name : names) {
        if (!has_json_extension(name)) continue;
        const std::string path = store.dir + "/" + name;
        auto text = read_file(path);
        auto item = text.is_ok() ? records::item_from_document(*text)
                                 : Result<records::Item, records::json::Error>(err(records::json::error("json.read.syntax", {{"at", "0"}})));
        if (item.is_err()) {
            log::event_key(log::Level::Warn, log_target::kStore, "quar.log.unreadable_metadata",
                       {{"archivo", utf8::decode_lossy(path)}});
            continue;
        }
        items.push_back(std::move(item).value());
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const records::Item& a, const records::Item& b) { return a.quarantined_at < b.quarantined_at; });
    return items;
}

Result<HeldItem, QuarantineError> hold_item(const QuarantineStore& store, std::string_view id) {
    VL_TRY_VOID(valid_quarantine_id(id));
    const std::string json = item_paths(store.dir, id).second;
    // O_NONBLOCK keeps a FIFO in its place from stalling the open.
    UniqueFd fd(::open(json.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return err(make(K::NotFound, id));
    int locked;
    do locked = ::flock(fd.get(), LOCK_EX);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) return err(QuarantineError::io(json, errno));
    // Whoever held it before may have ended the item while we waited.
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0 || ::stat(json.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino)
        return err(make(K::NotFound, id));
    return HeldItem{std::move(fd)};
}

Result<void, QuarantineError> remove_held_item(const QuarantineStore& store, std::string_view id, const HeldItem&) {
    const auto [bin, json] = item_paths(store.dir, id);
    if (::unlink(bin.c_str()) != 0 && errno != ENOENT) return err(QuarantineError::io(bin, errno));
    if (::unlink(json.c_str()) != 0) return err(QuarantineError::io(json, errno));
    return ok();
}

Result<void, QuarantineError> store_delete(const QuarantineStore& store, std::string_view id) {
    VL_TRY(HeldItem held, hold_item(store, id));
    return remove_held_item(store, id, held);
}

Result<uint64_t, QuarantineError> store_prune(const QuarantineStore& store) {
    store_remove_orphans(store);
    if (store.max_bytes == 0) return uint64_t{0};
    VL_TRY(std::vector<records::Item> items, store_list(store));
    if (items.size() <= 1) return uint64_t{0};
    uint64_t total = 0;
    for (const auto& it : items) total = total > UINT64_MAX - it.size ? UINT64_MAX : total + it.size;
    uint64_t removed = 0;
    for (std::size_t i = 0; i + 1 < items.size() && total > store.max_bytes; ++i) {
        VL_TRY_VOID(store_delete(store, items[i].id));
        total -= std::min(total, items[i].size);
        ++removed;
    }
    if (removed != 0)
        log::event_key(log::Level::Info, log_target::kStore, "quar.log.pruned", {{"eliminados", std::to_string(removed)}});
    return removed;
}

Result<uint64_t, QuarantineError> store_purge_expired(const QuarantineStore& store, uint32_t retention_days) {
    store_remove_orphans(store);
    if (retention_days == 0) return uint64_t{0};
    DateTime cutoff = utc_now();
    cutoff.unix_seconds -= static_cast<int64_t>(retention_days) * 86400;
    VL_TRY(std::vector<records::Item> items, store_list(store));
    uint64_t removed = 0;
    for (const auto& it : items) {
        if (!(it.quarantined_at < cutoff)) continue;
        VL_TRY_VOID(store_delete(store, it.id));
        ++removed;
    }
    return removed;
}

void store_remove_orphans(const QuarantineStore& store) {
    auto r = remove_orphan_contents(store);
    if (r.is_err())
        log::event_key(log::Level::Warn, log_target::kStore, "quar.log.orphans_failed", {{"error", to_string(r.error())}});
}

Result<uint64_t, QuarantineError> remove_orphan_contents(const QuarantineStore& store) {
    VL_TRY(std::vector<std::string> names, read_store_dir(store.dir));
    uint64_t removed = 0;
    for (const auto& name : names) {
        if (!utf8::is_valid(name) || name.size() <= 4 || name.compare(name.size() - 4, 4, ".bin") != 0) continue;
        const std::string_view id = std::string_view(name).substr(0, name.size() - 4);
        if (valid_quarantine_id(id).is_err()) continue;
        const auto [bin, json] = item_paths(store.dir, id);
        struct stat st {};
        if (::lstat(json.c_str(), &st) == 0) continue;
        UniqueFd fd(::open(bin.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // An addition at work holds the lock; one that failed or whose
        // process ended does not, whatever the clock says.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // The addition may have written its metadata just before letting go.
        const struct stat held = st;
        if (::lstat(json.c_str(), &st) == 0 || !same_file_at(bin, held.st_dev, held.st_ino)) continue;
        if (::unlink(bin.c_str()) != 0 && errno != ENOENT) return err(QuarantineError::io(bin, errno));
        ++removed;
    }
    if (removed != 0)
        log::event_key(log::Level::Warn, log_target::kStore, "quar.log.orphans_removed", {{"eliminados", std::to_string(removed)}});
    return removed;
}

}  // namespace vorlandmere::quarantine
