/*
 * Reads what the rules need to know about a process from a proc tree whose root the caller names,
 * and matches memory files with installed programs. A process can end at any moment, so a failed
 * read gives nothing or an empty list, not an error. For a memory file the steps build on each
 * other: memfd_name cleans the name, installed_program_candidates turns it into paths, and
 * sha256_of_fd gives the digests to compare.
 */
#include "vorlandmere/sensors/procinfo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/procesos/installed.hpp"

namespace vorlandmere::sensors {

namespace {
std::string proc_path(const std::string& proc_root, uint32_t pid, std::string_view rest) {
    return proc_root + "/" + std::to_string(pid) + "/" + std::string(rest);
}
}  // namespace

// Drops the " (deleted)" mark, so a program replaced while it runs still gives its plain path.
// Whoever must know that the file is gone needs exe_link_of, which leaves the link as it reads.
std::optional<std::string> exe_of(uint32_t pid, const std::string& proc_root) {
    auto link = read_link_lossy(proc_path(proc_root, pid, "exe"));
    if (!link) return std::nullopt;
    return std::string(strip_deleted_suffix(*link));
}

std::optional<std::string> exe_link_of(uint32_t pid, const std::string& proc_root) {
    return read_link(proc_path(proc_root, pid, "exe"));
}

std::vector<std::string> cmdline_of(uint32_t pid, const std::string& proc_root) {
    UniqueFd fd(::open(proc_path(proc_root, pid, "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    std::string bytes;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // What was read so far is thrown away: a cut command line could be taken for a complete
        // one.
        if (n < 0) return {};
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return split_nul_args(bytes);
}

// On Linux the link reads "pipe:[number]", with the pipe's inode number. Two processes whose links
// are equal therefore hold the same pipe.
std::optional<std::string> pipe_of(uint32_t pid, int fd, const std::string& proc_root) {
    auto link = read_link(proc_path(proc_root, pid, "fd/" + std::to_string(fd)));
    if (!link || link->size() < 5 || !link->starts_with("pipe:")) return std::nullopt;
    return link;
}

// Takes the descriptor over and closes it on return. Reading starts at its current position and
// ends after kHashCap bytes, so a longer file gives the digest of its beginning.
std::optional<Sha256Digest> sha256_of_fd(UniqueFd fd) {
    if (!fd) return std::nullopt;
    Sha256 hasher;
    std::vector<char> buf(65536);
    uint64_t total = 0;
    while (total < kHashCap) {
        // The last read is shortened to end exactly at the cap: with a cap of 100000, the second
        // read would ask for 34464 bytes.
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), kHashCap - total));
        ssize_t n = ::read(fd.get(), buf.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        hasher.update(buf.data(), static_cast<std::size_t>(n));
        total += static_cast<uint64_t>(n);
    }
    return hasher.finish();
}

// "/memfd:tool (deleted)" becomes "tool".
std::string memfd_name(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.starts_with("memfd:")) path.remove_prefix(6);
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    return std::string(path);
}

// Splits the name into words at bytes other than letters, digits, "-" and "_", then each word at
// "_". Pieces under two bytes are dropped: "ls_copy:x" gives "ls" and "copy", each tried in every
// folder. Neither "/" nor "." can be part of a piece, so a name cannot lead out of the folders.
std::vector<std::string> installed_program_candidates(std::string_view name, const std::vector<std::string>& dirs) {
    auto word_byte = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    std::vector<std::string> pieces;
    std::size_t i = 0;
    while (i < name.size()) {
        if (!word_byte(static_cast<unsigned char>(name[i]))) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < name.size() && word_byte(static_cast<unsigned char>(name[j]))) ++j;
        std::string_view word = name.substr(i, j - i);
        std::size_t start = 0;
        for (;;) {
            std::size_t cut = word.find('_', start);
            std::string_view piece = word.substr(start, cut == std::string_view::npos ? cut : cut - start);
            if (piece.size() >= 2) pieces.emplace_back(piece);
            if (cut == std::string_view::npos) break;
            start = cut + 1;
        }
        i = j;
    }
    std::vector<std::string> out;
    for (const auto& piece : pieces)
        for (const auto& dir : dirs) {
            std::string path = dir + "/" + piece;
            struct stat st {};
            // memfd_copy_check stays silent when a digest equals that of one of these files, so
            // loosening this test also loosens what goes unreported.
            if (::stat(path.c_str(), &st) == 0 && procesos::is_root_only_program(st)) out.push_back(std::move(path));
        }
    return out;
}

}  // namespace vorlandmere::sensors
