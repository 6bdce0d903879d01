// The quarantine store on the real file system; Python's `cryptography`
// checks the sealed format independently.
#include "vorlandmere/quarantine/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "test_util.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/base/sha256.hpp"
#include "vorlandmere/quarantine/fsops.hpp"

namespace vorlandmere::quarantine {
namespace {

using testing::TempDir;
using K = QuarantineError::Kind;

// The kind matters more than the name: a hash detection allows a hard-linked file to be taken,
// while kRule alone does not.
const records::Detection kHash{"EICAR-Test-File", records::DetectionKind::Hash, records::Severity::High, "malware", {}};
const records::Detection kRule{"Susp.Script", records::DetectionKind::Rule, records::Severity::Medium, "suspicious", {}};

// A store in its own temporary folder, with the files to quarantine in a sibling folder, so
// listing the store shows only what the store wrote. A cap of 0 means no limit.
struct Store {
    TempDir tmp;
    QuarantineStore store;

    explicit Store(uint64_t max_mb = 0, std::vector<std::string> extra = {}) {
        ::mkdir((tmp / "files").c_str(), 0755);
        auto s = store_open(tmp / "q", std::move(extra), max_mb);
        EXPECT_TRUE(s.is_ok()) << (s.is_ok() ? "" : to_string(s.error()));
        store = std::move(s).value();
    }
    std::string file(const std::string& name, std::string_view content) {
        const std::string path = tmp / "files" + "/" + name;
        testing::write_file(path, content);
        return path;
    }
    // Opens the file afresh and keeps the descriptor until store_add returns. The path goes along
    // with it, because the store removes the file by name and reads it by descriptor.
    Result<records::Item, QuarantineError> add(const std::string& path, std::vector<records::Detection> ds = {kHash}) {
        auto fd = testing::open_read(path);
        return store_add(store, fd.get(), path, std::move(ds), records::Source::OnDemand);
    }
    // Includes the key file, so a store without items gives exactly "quarantine.key". Sorted
    // because directory order is unspecified.
    std::vector<std::string> entries() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(store.dir)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Sets an item's quarantine time by rewriting its document.
    void set_time(const records::Item& item, int64_t unix_seconds) {
        // Works on a copy; the caller's item keeps its original time and no longer equals the
        // stored document.
        records::Item changed = item;
        changed.quarantined_at = DateTime{unix_seconds, 0, 0};
        const auto json = item_paths(store.dir, item.id).second;
        ::unlink(json.c_str());
        testing::write_file(json, records::item_document(changed).value());
    }
};

TEST(StoreOpen, MakesFolderAndKey) {
    TempDir tmp;
    auto s = store_open(tmp / "a/b/q", {}, 0);
    ASSERT_TRUE(s.is_ok());
    // The folder holds the key and the sealed files, so only its owner may enter it. Missing
    // parents are made as well.
    EXPECT_EQ(testing::lstat_of(tmp / "a/b/q").st_mode & 07777, 0700u);
    const auto key_st = testing::lstat_of(tmp / "a/b/q/quarantine.key");
    EXPECT_EQ(key_st.st_size, 32);
    EXPECT_EQ(key_st.st_mode & 07777, 0600u);
    auto again = store_open(tmp / "a/b/q", {}, 0);
    ASSERT_TRUE(again.is_ok());
    // Opening again must read the existing key. A new one would leave each item sealed before it
    // unreadable.
    EXPECT_EQ(again->key, s->key);

    ::mkdir((tmp / "bad").c_str(), 0700);
    testing::write_file(tmp / "bad/quarantine.key", std::string(31, 'k'));
    auto bad = store_open(tmp / "bad", {}, 0);
    ASSERT_TRUE(bad.is_err());
    EXPECT_EQ(bad.error(), QuarantineError::make(K::Corrupt, "quarantine.key"));
    // The short key is reported and left as it is, not replaced by a new one.
    EXPECT_EQ(testing::lstat_of(tmp / "bad/quarantine.key").st_size, 31);
}

// What may stand where the key file is expected: only a regular file of the
// effective user is taken; a wrong mode is fixed, everything else refused.
TEST(StoreOpen, KeyFileMustBeOwnRegularFile) {
    struct Case {
        const char* name;
        // Puts something in the way of the key file, inside a folder that already exists.
        std::function<void(const std::string& dir)> plant;
        bool opens;
    };
    const std::string key32(32, 'k');
    // Each refused case has one thing wrong. The linked key, for instance, has the right size,
    // mode and owner, so only being a link can refuse it. The FIFO also shows that opening does
    // not wait for a writer, as an ordinary blocking read would.
    const std::vector<Case> cases = {
        {"mode 0644 is fixed", [&](const std::string& d) { testing::write_file(d + "/quarantine.key", key32); ::chmod((d + "/quarantine.key").c_str(), 0644); }, true},
        {"symbolic link to a good key", [&](const std::string& d) {
             testing::write_file(d + "/elsewhere", key32);
             ::chmod((d + "/elsewhere").c_str(), 0600);
             // ASSERT returns only from this lambda, not from the test; it compiles here because
             // the lambda returns void.
             ASSERT_EQ(::symlink((d + "/elsewhere").c_str(), (d + "/quarantine.key").c_str()), 0);
         }, false},
        {"dangling symbolic link", [&](const std::string& d) { ASSERT_EQ(::symlink("/nonexistent", (d + "/quarantine.key").c_str()), 0); }, false},
        {"FIFO", [&](const std::string& d) { ::mkfifo((d + "/quarantine.key").c_str(), 0600); }, false},
        {"folder", [&](const std::string& d) { ::mkdir((d + "/quarantine.key").c_str(), 0700); }, false},
        {"33 bytes", [&](const std::string& d) { testing::write_file(d + "/quarantine.key", key32 + "x"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string dir = tmp / "q";
        ::mkdir(dir.c_str(), 0755);
        c.plant(dir);
        auto s = store_open(dir, {}, 0);
        if (c.opens) {
            ASSERT_TRUE(s.is_ok()) << to_string(s.error());
            // The key that was there is used, not replaced, even though its mode had to be
            // corrected.
            EXPECT_EQ(std::string(s->key.begin(), s->key.end()), key32);
            EXPECT_EQ(testing::lstat_of(dir + "/quarantine.key").st_mode & 07777, 0600u);
        } else {
            ASSERT_TRUE(s.is_err());
            EXPECT_EQ(s.error(), QuarantineError::make(K::Corrupt, "quarantine.key"));
        }
        // The folder was made with 0755 and is tightened in each case, including those where the
        // key is refused.
        EXPECT_EQ(testing::lstat_of(dir).st_mode & 07777, 0700u);
    }
}

TEST(StoreOpen, KeyOfAnotherOwnerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the key away";
    TempDir tmp;
    const std::string dir = tmp / "q";
    ::mkdir(dir.c_str(), 0700);
    testing::write_file(dir + "/quarantine.key", std::string(32, 'k'));
    // Root can read the file whoever owns it, so the refusal comes from the ownership check and
    // not from a permission error. Content and length are those of a good key.
    ASSERT_EQ(::chown((dir + "/quarantine.key").c_str(), 65534, 65534), 0);
    auto s = store_open(dir, {}, 0);
    ASSERT_TRUE(s.is_err());
    EXPECT_EQ(s.error(), QuarantineError::make(K::Corrupt, "quarantine.key"));
}

TEST(StoreOpen, LinkedFolderIsRefusedAndItsTargetKeepsItsMode) {
    TempDir tmp;
    ::mkdir((tmp / "target").c_str(), 0755);
    ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "q").c_str()), 0);
    auto s = store_open(tmp / "q", {}, 0);
    ASSERT_TRUE(s.is_err());
    // The link is not followed: it counts as something that is not a folder. Following it would
    // set the target to 0700 and create a key there, which the next two checks rule out.
    EXPECT_EQ(s.error(), QuarantineError::io(tmp / "q", ENOTDIR));
    EXPECT_EQ(testing::lstat_of(tmp / "target").st_mode & 07777, 0755u);
    EXPECT_FALSE(std::filesystem::exists(tmp / "target/quarantine.key"));
}

TEST(StoreOpen, SizeCapSaturates) {
    EXPECT_EQ(megabytes_to_bytes(0), 0u);
    EXPECT_EQ(megabytes_to_bytes(3), 3u * 1048576);
    // UINT64_MAX / 1048576 + 1 is 2^44, the first value whose product, 2^64, no longer fits.
    // Wrapping would give 0, which means no cap at all; the largest number is returned instead.
    EXPECT_EQ(megabytes_to_bytes(UINT64_MAX / 1048576 + 1), UINT64_MAX);
    EXPECT_EQ(megabytes_to_bytes(UINT64_MAX), UINT64_MAX);
}

TEST(StoreAdd, SealsAFilePythonCanOpen) {
    Store s;
    const std::string content = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    const std::string path = s.file("eicar.com", content);
    ::chmod(path.c_str(), 04751);
    // Taken before the addition, because the file is gone afterwards.
    const auto before = testing::lstat_of(path);
    log::Capture logs;
    auto item = s.add(path);
    ASSERT_TRUE(item.is_ok()) << to_string(item.error());
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].message, i18n::t("quar.log.moved"));
    EXPECT_EQ(logs.records()[0].fields, (log::Fields{{"id", item->id}, {"ruta", path}}));
    EXPECT_FALSE(testing::exists(path));
    EXPECT_EQ(item->original_path, path);
    EXPECT_EQ(item->sha256, sha256_hex(content));
    EXPECT_EQ(item->size, content.size());
    // The mode is kept with the setuid bit, so that a restore can give it back.
    EXPECT_EQ(item->mode, 04751u);
    EXPECT_EQ(item->mtime, before.st_mtim.tv_sec);
    EXPECT_EQ(item->mtime_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(item->detections, std::vector<records::Detection>{kHash});
    EXPECT_EQ(item->id.size(), 32u);
    // Times are recorded in UTC, whatever the time zone of the machine.
    EXPECT_EQ(item->quarantined_at.offset_seconds, 0);

    const auto [bin, json] = item_paths(s.store.dir, item->id);
    // The sealed file is the content plus 28 bytes: a 12-byte nonce in front and a 16-byte tag
    // behind. The 68 bytes of this content make 96.
    EXPECT_EQ(testing::lstat_of(bin).st_size, static_cast<off_t>(content.size() + 28));
    EXPECT_EQ(testing::lstat_of(bin).st_mode & 07777, 0600u);
    EXPECT_EQ(testing::lstat_of(json).st_mode & 07777, 0600u);
    // The document on disk parses back to exactly the item that was returned, so no field is lost
    // on the way.
    EXPECT_EQ(records::item_from_document(testing::read_file(json)).value(), *item);

    // Spells out the format: 12 bytes of nonce, then ciphertext and tag together, with the item's
    // id as associated data. Changing one of these in the store breaks this script, and with it
    // the reading of items already sealed.
    const char* script = R"(
import hashlib, sys
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
key = open(sys.argv[1], "rb").read()
sealed = open(sys.argv[2], "rb").read()
plain = ChaCha20Poly1305(key).decrypt(sealed[:12], sealed[12:], sys.argv[3].encode())
print(hashlib.sha256(plain).hexdigest())
)";
    auto py = testing::run_python(script, {}, {s.store.dir + "/quarantine.key", bin, item->id});
    ASSERT_EQ(py.status, 0) << py.err;
    // print ends its output with a newline, hence the one added to the digest.
    EXPECT_EQ(py.out, item->sha256 + "\n");

    auto read = store_read(s.store, item->id);
    ASSERT_TRUE(read.is_ok());
    EXPECT_EQ(read->content, content);
}

TEST(StoreAdd, EmptyFile) {
    Store s;
    auto item = s.add(s.file("empty", ""));
    ASSERT_TRUE(item.is_ok());
    EXPECT_EQ(testing::lstat_of(item_paths(s.store.dir, item->id).first).st_size, 28);
    EXPECT_EQ(item->sha256, sha256_hex(""));
    EXPECT_EQ(store_read(s.store, item->id)->content, "");
}

TEST(StoreAdd, RefusalsTouchNothing) {
    // Adds "/srv/keep" to the built-in protected paths; the loop takes one example of each sort: a
    // system path, the product's own configuration folder and the extra one.
    Store s(0, {"/srv/keep"});
    // Protected paths are refused before the descriptor is looked at.
    for (const std::string& path : {std::string("/etc/passwd"), std::string("/home/ana/.config/vorlandmere/x"),
                                   std::string("/srv/keep/a")}) {
        // Deliberately another file than the one named. If the descriptor were checked first, the
        // mismatch would hide the Protected answer.
        auto fd = testing::open_read("/etc/hostname");
        auto r = store_add(s.store, fd.get(), path, {kHash}, records::Source::Realtime);
        ASSERT_TRUE(r.is_err()) << path;
        EXPECT_EQ(r.error(), QuarantineError::make(K::Protected, path));
    }
    // Not a regular file.
    auto dirfd = UniqueFd(::open(s.tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
    auto notreg = store_add(s.store, dirfd.get(), s.tmp.path(), {kHash}, records::Source::OnDemand);
    ASSERT_TRUE(notreg.is_err());
    // A folder passed by descriptor is answered with Changed, the same kind used when a file
    // alters under the read.
    EXPECT_EQ(notreg.error().kind, K::Changed);
    // Only the key is there: no refused addition left content or metadata behind.
    EXPECT_EQ(s.entries(), std::vector<std::string>{"quarantine.key"});
}

TEST(StoreAdd, HardLinksNeedAHashDetection) {
    Store s;
    const std::string path = s.file("linked", "bad");
    // The file now has two names, and removing one would leave the content reachable through the
    // other.
    ASSERT_EQ(::link(path.c_str(), (s.tmp / "files/twin").c_str()), 0);
    auto refused = s.add(path, {kRule});
    ASSERT_TRUE(refused.is_err());
    EXPECT_EQ(refused.error(), QuarantineError::make(K::HardLinked, path));
    EXPECT_EQ(to_string(refused.error()), i18n::t("quar.error.hard_linked", {{"path", path}}));
    EXPECT_EQ(s.entries(), std::vector<std::string>{"quarantine.key"});
    EXPECT_TRUE(testing::exists(path));

    // One hash detection in the list is enough; the rule beside it does no harm.
    auto taken = s.add(path, {kRule, kHash});
    ASSERT_TRUE(taken.is_ok());
    EXPECT_FALSE(testing::exists(path));
    // The second name survives but is empty. Both names share one inode, so the content had to be
    // cut to nothing and not just unlinked.
    EXPECT_EQ(testing::lstat_of(s.tmp / "files/twin").st_size, 0);
}

TEST(StoreAdd, FileAppendedToWhileReadIsChanged) {
    Store s;
    // 32 MiB, to make the read last long enough for an append to fall inside it.
    const std::string path = s.file("growing", std::string(32 << 20, 'a'));
    // An append that lands while the file is read makes it Changed, found
    // before the open writer is. On a busy machine the writer may get no
    // turn during a whole read, which leaves only the open writer (InUse):
    // such a try is made again, and a store that misses the change gives
    // InUse every time.
    Result<records::Item, QuarantineError> r = err(QuarantineError::make(K::InUse, path));
    for (int attempt = 0; attempt < 50 && r.is_err() && r.error().kind == K::InUse; ++attempt) {
        // The wait below compares with this size: the addition starts only after the first append
        // has landed, so the writer is known to be running.
        const auto before = testing::lstat_of(path).st_size;
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            UniqueFd w(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            while (!stop) (void)!::write(w.get(), "b", 1);
        });
        while (testing::lstat_of(path).st_size == before) std::this_thread::yield();
        r = s.add(path);
        // The writer must be stopped and joined in each round: it uses locals of this round by
        // reference, and destroying a thread that was not joined ends the program.
        stop = true;
        writer.join();
    }
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), QuarantineError::make(K::Changed, path));
    EXPECT_EQ(s.entries(), std::vector<std::string>{"quarantine.key"});
    EXPECT_TRUE(testing::exists(path));
}

TEST(StoreAdd, WriterHoldingTheFileOpenIsInUse) {
    Store s;
    const std::string path = s.file("open", "payload");
    // Holding the file open for writing is enough, though nothing is written and the holder is
    // this same process. A writer could otherwise still alter the file while it is being taken.
    UniqueFd writer(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    auto r = s.add(path);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error(), QuarantineError::make(K::InUse, path));
    EXPECT_EQ(s.entries(), std::vector<std::string>{"quarantine.key"});
    EXPECT_TRUE(testing::exists(path));
}

TEST(StoreRead, RefusesTamperedItems) {
    Store s;
    auto a = s.add(s.file("a", "first content"));
    auto b = s.add(s.file("b", "second content"));
    ASSERT_TRUE(a.is_ok() && b.is_ok());
    const auto pa = item_paths(s.store.dir, a->id);
    const auto pb = item_paths(s.store.dir, b->id);

    // A content file under another id no longer authenticates.
    ::unlink(pb.first.c_str());
    // The content of a is intact and sealed with the same key. Only the id, which is authenticated
    // along with it, shows that it does not belong to b.
    ASSERT_EQ(::rename(pa.first.c_str(), pb.first.c_str()), 0);
    auto moved = store_read(s.store, b->id);
    ASSERT_TRUE(moved.is_err());
    EXPECT_EQ(moved.error(), QuarantineError::make(K::Corrupt, b->id));

    // An edited digest in the metadata.
    auto c = s.add(s.file("c", "third"));
    const auto pc = item_paths(s.store.dir, c->id);
    records::Item edited = *c;
    // Here the sealed content still authenticates; the error comes from comparing its digest with
    // the one in the metadata. Both checks are needed, as neither covers the other's case.
    edited.sha256 = sha256_hex("something else");
    ::unlink(pc.second.c_str());
    testing::write_file(pc.second, records::item_document(edited).value());
    EXPECT_EQ(store_read(s.store, c->id).error(), QuarantineError::make(K::Corrupt, c->id));

    // Upper-case stored digest does not match.
    edited.sha256 = c->sha256;
    // toupper takes an int that must fit unsigned char or be EOF, so the character is cast first.
    // The digest has the same value and differs only in case, which is enough to refuse it.
    for (auto& ch : edited.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ::unlink(pc.second.c_str());
    testing::write_file(pc.second, item_document(edited).value());
    EXPECT_EQ(store_read(s.store, c->id).error().kind, K::Corrupt);

    // A key that lost a byte.
    testing::write_file(pc.first, "short");
    EXPECT_EQ(store_read(s.store, c->id).error().kind, K::Corrupt);
}

// A head is read through the whole sealed file, in pieces: any length
// reads the content's start, a head longer than the content is all of it,
// and a change anywhere in the file (far past the head too) refuses the
// head as it refuses the whole.
TEST(StoreReadHead, TheStartOfTheContentOnlyWhenTheWholeFileAuthenticates) {
    Store s;
    // 700 KiB, or 716800 bytes, so that the file does not fit in a small buffer and is read in
    // several pieces.
    std::string content(700 << 10, '\0');
    // The pattern repeats after 251 bytes, an odd length that fits no power-of-two block. A piece
    // that is dropped, repeated or misplaced shifts the pattern and shows up in the comparison.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    auto item = s.add(s.file("big", content));
    ASSERT_TRUE(item.is_ok());
    EXPECT_EQ(store_read(s.store, item->id)->content, content);
    // Nothing, a small head, one of 307200 bytes, exactly the whole content, and 1000 bytes more
    // than there is.
    for (const std::size_t n : {std::size_t{0}, std::size_t{4096}, std::size_t{300} << 10, content.size(),
                                content.size() + 1000}) {
        auto head = store_read_head(s.store, item->id, n);
        ASSERT_TRUE(head.is_ok()) << n << ": " << to_string(head.error());
        // substr cuts a length beyond the end down to what exists, which is just what the store is
        // expected to do.
        EXPECT_EQ(head->content, content.substr(0, n)) << n;
        EXPECT_EQ(head->item, *item);
    }

    struct Case {
        const char* what;
        std::function<void(std::string&)> change;
    };
    // The offsets follow the layout nonce, content, tag. With 716800 bytes of content the file has
    // 716828, and size - 16 - 1 = 716811 is the last content byte, since the content starts at 12.
    const std::vector<Case> cases = {
        {"nonce byte", [](std::string& f) { f[0] ^= 1; }},
        {"first content byte", [](std::string& f) { f[kNonceLen] ^= 1; }},
        {"last content byte", [](std::string& f) { f[f.size() - kTagLen - 1] ^= 1; }},
        {"tag byte", [](std::string& f) { f.back() ^= 1; }},
        {"one byte short", [](std::string& f) { f.pop_back(); }},
        {"one byte more", [](std::string& f) { f.push_back('x'); }},
        {"nonce only", [](std::string& f) { f.resize(kNonceLen); }},
    };
    for (const Case& c : cases) {
        // A fresh item for each change, as the previous one is damaged. The name can be used again
        // because the last addition removed the original.
        auto other = s.add(s.file("victim", content));
        ASSERT_TRUE(other.is_ok());
        const std::string bin = item_paths(s.store.dir, other->id).first;
        std::string sealed = testing::read_file(bin);
        c.change(sealed);
        ::unlink(bin.c_str());
        testing::write_file(bin, sealed);
        // Only 4096 bytes are wanted, yet damage near the end must refuse them too: a head is
        // given out only after the tag at the very end has been checked.
        EXPECT_EQ(store_read_head(s.store, other->id, 4096).error(), QuarantineError::make(K::Corrupt, other->id))
            << c.what;
        EXPECT_EQ(store_read(s.store, other->id).error(), QuarantineError::make(K::Corrupt, other->id)) << c.what;
    }

    // A digest in the metadata that is not the content's.
    records::Item edited = *item;
    edited.sha256 = sha256_hex("something else");
    const auto [bin, json] = item_paths(s.store.dir, item->id);
    ::unlink(json.c_str());
    testing::write_file(json, records::item_document(edited).value());
    // The digest covers the whole content, so it has to be computed to the end even when only the
    // head is asked for.
    EXPECT_EQ(store_read_head(s.store, item->id, 4096).error(), QuarantineError::make(K::Corrupt, item->id));
    ::unlink(bin.c_str());
    // The metadata is still there, but an item without its content file is reported as not found
    // rather than corrupt.
    EXPECT_EQ(store_read_head(s.store, item->id, 4096).error(), QuarantineError::make(K::NotFound, item->id));
    // A FIFO in its place does not stall the read; a folder cannot be read.
    ASSERT_EQ(::mkfifo(bin.c_str(), 0600), 0);
    // A blocking open of a FIFO for reading would wait for a writer that does not come, and this
    // call would hang.
    EXPECT_EQ(store_read_head(s.store, item->id, 4096).error().kind, K::Corrupt);
    ::unlink(bin.c_str());
    ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
    EXPECT_EQ(store_read_head(s.store, item->id, 4096).error(), QuarantineError::make(K::NotFound, item->id));
}

TEST(StoreGet, IdsAndDocuments) {
    Store s;
    auto item = s.add(s.file("x", "x"));
    ASSERT_TRUE(item.is_ok());
    struct Case {
        std::string id;
        K kind;
    };
    std::string upper = item->id;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Too short, too long and a character outside hexadecimal are BadId, decided by the form of
    // the id alone. The last two are well formed, so they are looked up and not found.
    const Case cases[] = {
        {item->id.substr(1), K::BadId},
        {item->id + "0", K::BadId},
        {"g" + item->id.substr(1), K::BadId},
        {upper, K::NotFound},  // valid, but looked up under the upper-case name
        {"0123456789abcdef0123456789abcdef", K::NotFound},
    };
    for (const auto& c : cases) {
        auto r = store_get(s.store, c.id);
        ASSERT_TRUE(r.is_err()) << c.id;
        // The error carries the id as it was passed in, also when it is malformed.
        EXPECT_EQ(r.error(), QuarantineError::make(c.kind, c.id));
    }
    EXPECT_EQ(store_get(s.store, item->id).value(), *item);

    // 32 hexadecimal digits, so it passes as an id and the lookup gets as far as the unreadable
    // document.
    const std::string broken = "ffffffffffffffffffffffffffffffff";
    testing::write_file(item_paths(s.store.dir, broken).second, "{not json");
    EXPECT_EQ(store_get(s.store, broken).error(), QuarantineError::make(K::Corrupt, broken));
    // Started after the direct lookup above, so the one warning counted below comes from the
    // listing.
    log::Capture logs;
    auto listed = store_list(s.store);
    // Taken before the checks on the list, so they cannot add to what is examined.
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "vorlandmere_quarantine");
    EXPECT_EQ(records[0].message, i18n::t("quar.log.unreadable_metadata"));
    EXPECT_EQ(records[0].fields, (log::Fields{{"archivo", item_paths(s.store.dir, broken).second}}));
    ASSERT_TRUE(listed.is_ok());
    ASSERT_EQ(listed->size(), 1u);  // the unreadable document is skipped
    EXPECT_EQ(listed->front().id, item->id);
}

TEST(StoreList, OldestFirstByInstant) {
    Store s;
    auto a = s.add(s.file("a", "a"));
    auto b = s.add(s.file("b", "b"));
    auto c = s.add(s.file("c", "c"));
    s.set_time(*a, 2000);
    s.set_time(*b, 1000);
    // 500 seconds later than b as an instant, written with another offset.
    records::Item shifted = *c;
    // The first number is the instant and the last the offset from UTC in seconds. The order must
    // be b (1000), c (1500), a (2000). Sorting by local time would read c as 1500 + 7200 = 8700
    // and put it last.
    shifted.quarantined_at = DateTime{1500, 0, 7200};
    const auto json = item_paths(s.store.dir, c->id).second;
    ::unlink(json.c_str());
    testing::write_file(json, records::item_document(shifted).value());
    testing::write_file(s.store.dir + "/.json", "{}");  // no extension: ignored, not warned about
    auto list = store_list(s.store);
    ASSERT_TRUE(list.is_ok());
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].id, b->id);
    EXPECT_EQ((*list)[1].id, c->id);
    EXPECT_EQ((*list)[2].id, a->id);
}

TEST(StoreDelete, ContentAlreadyGone) {
    Store s;
    auto item = s.add(s.file("x", "x"));
    const auto [bin, json] = item_paths(s.store.dir, item->id);
    ::unlink(bin.c_str());
    // A deletion still succeeds when the content is already gone, so a half-removed item can be
    // cleared. The metadata decides whether an item exists, which is why the second call gets
    // NotFound.
    ASSERT_TRUE(store_delete(s.store, item->id).is_ok());
    EXPECT_FALSE(testing::exists(json));
    EXPECT_EQ(store_delete(s.store, item->id).error(), QuarantineError::make(K::NotFound, item->id));
}

TEST(StorePrune, KeepsTheNewest) {
    Store s(1);  // 1 MiB cap
    // 1.5 MiB, so this one item is above the cap of 1 MiB by itself.
    const std::string big(1536 * 1024, 'x');
    auto old_big = s.add(s.file("old", big));
    ASSERT_TRUE(old_big.is_ok());
    // Alone above the cap: kept.
    EXPECT_EQ(store_list(s.store)->size(), 1u);
    // Moved far into the past so that the next item is clearly the newer one; items added within
    // the same moment would leave the order open.
    s.set_time(*old_big, 1000);
    log::Capture logs;
    auto mid = s.add(s.file("mid", std::string(300 * 1024, 'm')));
    ASSERT_TRUE(mid.is_ok());
    // 1536 + 300 = 1836 KiB is above 1024, so the addition itself prunes the older item and logs
    // how many went.
    EXPECT_NE(logs.text().find(i18n::t("quar.log.pruned") + " eliminados=1"), std::string::npos) << logs.text();
    // Adding pruned the old big item: the other two fit.
    auto list = store_list(s.store);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().id, mid->id);
    s.set_time(*mid, 2000);
    auto newest = s.add(s.file("new", std::string(300 * 1024, 'n')));
    // 300 + 300 = 600 KiB stays below the cap with the small documents included, so neither is
    // removed.
    EXPECT_EQ(store_list(s.store)->size(), 2u);
    // A newest item above the cap on its own is never removed.
    s.set_time(*newest, 3000);
    auto huge = s.add(s.file("huge", big));
    list = store_list(s.store);
    // The two items of 300 KiB go first, being older. What is left is still above the cap, but
    // pruning stops at the newest item; otherwise an addition could remove what it had just
    // stored.
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().id, huge->id);

    Store uncapped(0);
    auto x = uncapped.add(uncapped.file("x", big));
    auto y = uncapped.add(uncapped.file("y", big));
    // The two items together take 3 MiB; a cap of 0 switches pruning off and does not mean that
    // nothing may be kept.
    EXPECT_EQ(store_prune(uncapped.store).value(), 0u);
    EXPECT_EQ(store_list(uncapped.store)->size(), 2u);
}

TEST(StorePurge, ByRetention) {
    Store s;
    auto old_item = s.add(s.file("old", "o"));
    auto fresh = s.add(s.file("fresh", "f"));
    // 31 days of 86400 seconds back, one day past the retention of 30 used below. The other item
    // keeps its real time.
    s.set_time(*old_item, utc_now().unix_seconds - 31 * 86400);
    // A retention of 0 days turns expiry off; it does not mean that each item is already too old.
    EXPECT_EQ(store_purge_expired(s.store, 0).value(), 0u);
    // The largest possible retention must reach back before each item. A product of days and
    // seconds that overflowed could put the limit in the wrong place and remove items.
    EXPECT_EQ(store_purge_expired(s.store, UINT32_MAX).value(), 0u);
    EXPECT_EQ(store_purge_expired(s.store, 30).value(), 1u);
    auto list = store_list(s.store);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().id, fresh->id);
}

// A content file without metadata is a leftover once no addition holds its
// lock, whatever its age; one whose writer is still at work is kept.
TEST(StoreOrphans, RemovedOnceTheirAdditionIsOver) {
    Store s;
    // Writes a file into the store and sets its modification time the given number of seconds
    // back; a negative age puts it in the future.
    auto aged = [&](const std::string& name, int64_t age_secs) {
        const std::string path = s.store.dir + "/" + name;
        testing::write_file(path, "sealed");
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const timespec times[2] = {{now.tv_sec - age_secs, now.tv_nsec}, {now.tv_sec - age_secs, now.tv_nsec}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        return path;
    };
    const auto young = aged("00000000000000000000000000000001.bin", 1);
    const auto old = aged("00000000000000000000000000000002.bin", 600);
    const auto future = aged("00000000000000000000000000000003.bin", -3600);
    // Its stem is not an id, so the cleanup leaves it alone, however old it is.
    const auto not_an_id = aged("leftover.bin", 100000);
    const auto with_metadata = aged("00000000000000000000000000000004.bin", 100000);
    // The document is not a valid item, but its presence alone is enough to keep the content.
    // Cleaning up does not judge damaged metadata.
    testing::write_file(s.store.dir + "/00000000000000000000000000000004.json", "{}");
    // The returned handle keeps the file locked while its descriptor is open, just as an addition
    // at work does.
    auto at_work = write_new_locked_file(s.store.dir + "/00000000000000000000000000000005.bin", "sealed", 0600);
    ASSERT_TRUE(at_work.is_ok());
    const auto held = s.store.dir + "/00000000000000000000000000000005.bin";
    // Rewrites the locked file and makes it very old, so that only the lock can be what keeps it.
    aged("00000000000000000000000000000005.bin", 100000);

    log::Capture logs;
    auto removed = remove_orphan_contents(s.store);
    ASSERT_TRUE(removed.is_ok());
    // Young, old and future: one second of age, ten minutes and an hour ahead are all treated
    // alike, because the lock decides and not the clock.
    EXPECT_EQ(*removed, 3u);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].message, i18n::t("quar.log.orphans_removed"));
    EXPECT_EQ(logs.records()[0].fields, (log::Fields{{"eliminados", "3"}}));
    EXPECT_FALSE(testing::exists(young));
    EXPECT_FALSE(testing::exists(old));
    EXPECT_FALSE(testing::exists(future));
    EXPECT_TRUE(testing::exists(not_an_id));
    EXPECT_TRUE(testing::exists(with_metadata));
    EXPECT_TRUE(testing::exists(held));

    // Its writer gone, the last one is a leftover too.
    at_work->fd.reset();
    EXPECT_EQ(remove_orphan_contents(s.store).value(), 1u);
    EXPECT_FALSE(testing::exists(held));
}

// The names in a store folder other than the key.
std::vector<std::string> stored_names(const std::string& dir) {
    // Leaves the key out, so a store without items gives an empty list, and what remains are the
    // .bin and .json files.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename() != kKeyFile) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A store on a tmpfs of 1 MiB of its own, and files to add from outside it.
class StoreFull : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
        // Mounted only after the check for root; until then the optional is empty and there is
        // nothing to unmount.
        disk_.emplace("1m");
        ASSERT_TRUE(disk_->mounted());
        store_ = store_open(*disk_ / "q", {}, 0).value();
    }
    // Writes the original outside the small disk, so that its size does not count against the 1
    // MiB the store has.
    Result<records::Item, QuarantineError> add(const std::string& name, std::size_t size) {
        const std::string path = files_ / name;
        testing::write_file(path, std::string(size, 'v'));
        auto fd = testing::open_read(path);
        return store_add(store_, fd.get(), path, {kHash}, records::Source::OnDemand);
    }
    // Members are destroyed in reverse order, so the mount, declared first, outlives the other
    // two.
    std::optional<testing::SmallTmpfs> disk_;
    TempDir files_;
    QuarantineStore store_;
};

// On a store too small for the file, the addition fails and leaves nothing
// of its own: the next one that fits goes in, and the size on disk is what
// the items take.
TEST_F(StoreFull, AFailedAdditionLeavesNoPartialFile) {
    // 1536 KiB cannot fit on a disk of 1024 KiB, so writing the sealed content runs out of space
    // partway.
    auto too_big = add("big", 1536 * 1024);
    ASSERT_TRUE(too_big.is_err());
    EXPECT_EQ(too_big.error().kind, K::Io);
    EXPECT_NE(to_string(too_big.error()).find(os_error_text(ENOSPC)), std::string::npos) << to_string(too_big.error());
    EXPECT_EQ(stored_names(store_.dir), std::vector<std::string>{});
    EXPECT_TRUE(testing::exists(files_ / "big"));  // the original stays
    // The key file is on the disk but not counted: the size covers contents and metadata only.
    EXPECT_EQ(store_disk_bytes(store_).value(), 0u);

    // 700 KiB fits only if the failed try gave back its space, so this also proves the cleanup.
    auto fits = add("fits", 700 * 1024);
    ASSERT_TRUE(fits.is_ok()) << to_string(fits.error());
    EXPECT_EQ(stored_names(store_.dir), (std::vector<std::string>{fits->id + ".bin", fits->id + ".json"}));
    // 716800 bytes of content and 28 of nonce and tag make 716828; the metadata document is added
    // to that below.
    const uint64_t sealed = 700 * 1024 + kNonceLen + kTagLen;
    EXPECT_EQ(store_disk_bytes(store_).value(), sealed + testing::lstat_of(item_paths(store_.dir, fits->id).second).st_size);
}

// The leftover of an addition whose process was killed fills the store: the
// size on disk counts it, and the next addition clears it first and goes in.
TEST_F(StoreFull, LeftoverOfAKilledAdditionIsClearedByTheNextOne) {
    // A well-formed id without a document. Nobody holds a lock on the file, so it looks just like
    // what a killed process leaves.
    const std::string leftover = item_paths(store_.dir, std::string(32, 'a')).first;
    testing::write_file(leftover, std::string(900 * 1024, 's'));
    EXPECT_EQ(store_disk_bytes(store_).value(), 900u * 1024);
    // The list is built from metadata, so the leftover takes up space without being an item.
    EXPECT_TRUE(store_list(store_)->empty());

    // The leftover leaves at most 124 of the 1024 KiB. An addition of 500 KiB can succeed only if
    // the cleanup runs before the new content is written, not after.
    auto added = add("next", 500 * 1024);
    ASSERT_TRUE(added.is_ok()) << to_string(added.error());
    EXPECT_FALSE(testing::exists(leftover));
    EXPECT_EQ(stored_names(store_.dir), (std::vector<std::string>{added->id + ".bin", added->id + ".json"}));
}

// An addition killed after its content was written and before its
// metadata: while its process lives the content is left alone, once it is
// killed the next addition clears it, long before any age limit.
TEST(StoreKilled, ContentOfAKilledAdditionGoesWithTheNextOne) {
    Store s;
    const std::string content = item_paths(s.store.dir, std::string(32, 'd')).first;
    // The child writes one byte once its file exists and is locked, so the parent does not test
    // too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child stops exactly between content and metadata, with the lock held. It leaves only
    // through _exit or the kill, so it does not run the destructors of the test, which would
    // remove the folder the parent is using.
    if (child == 0) {
        ::close(ready[0]);
        auto held = write_new_locked_file(content, "sealed content", 0600);
        if (held.is_err() || ::write(ready[1], "x", 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    // The parent has closed its own writing end, so if the child fails, read returns 0 and the
    // test stops here instead of waiting for good.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);

    // An addition runs the cleanup as well; the lock of the living child must protect its content,
    // although that has no metadata yet.
    ASSERT_TRUE(s.add(s.file("while-alive", "a")).is_ok());
    EXPECT_TRUE(testing::exists(content));
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting for the child makes sure its descriptors are closed and the lock is gone before the
    // next addition looks at it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(s.add(s.file("after-kill", "b")).is_ok());
    EXPECT_FALSE(testing::exists(content));
}

// Additions killed at whatever point they reached: the next addition leaves
// only whole items behind.
TEST(StoreKilled, NextAdditionLeavesOnlyWholeItems) {
    Store s;
    for (int round = 0; round < 5; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            // Adds files without end until the kill. Round and counter form the name, so no path
            // is used twice, and 2 MiB each makes an addition long enough to be interrupted
            // midway.
            for (int i = 0;; ++i) {
                const std::string path = s.file("k" + std::to_string(round) + "-" + std::to_string(i),
                                                std::string(2 << 20, 'k'));
                (void)s.add(path);
                // One byte for each finished addition, so the parent can count them. If the pipe
                // breaks, the child ends instead of running on.
                if (::write(ready[1], "x", 1) != 1) ::_exit(1);
            }
        }
        ::close(ready[1]);
        char c;
        // Waits for 2 additions in the first round and 6 in the last, then kills during whatever
        // comes next. The varying count and the scheduling spread the kills over different stages.
        for (int i = 0; i < 2 + round; ++i) ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(ready[0]);
    }
    // This addition has to clear what the killed ones left; the checks below look at the store
    // after it.
    ASSERT_TRUE(s.add(s.file("after", "after the kills")).is_ok());
    std::size_t bins = 0, jsons = 0;
    for (const auto& name : stored_names(s.store.dir)) {
        const auto dot = name.rfind('.');
        const std::string id = name.substr(0, dot);
        if (name.ends_with(".bin")) {
            ++bins;
            // Checks one direction, that each content has its metadata. The equal counts below
            // then rule out metadata without content.
            EXPECT_TRUE(testing::exists(item_paths(s.store.dir, id).second)) << name << " has no metadata";
        } else {
            ++jsons;
        }
    }
    EXPECT_EQ(bins, jsons);
    // The list skips documents it cannot read, so an equal count shows that no metadata file was
    // left half written.
    EXPECT_EQ(store_list(s.store)->size(), jsons);
}

}  // namespace
}  // namespace vorlandmere::quarantine
