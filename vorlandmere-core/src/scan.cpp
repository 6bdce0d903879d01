// The scan pipeline: scan_file, scan_bytes and the per-level scan_content.
#include "vorlandmere/core/scan.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "containers.hpp"
#include "vorlandmere/content/contenido.hpp"
#include "vorlandmere/core/filters.hpp"
#include "vorlandmere/core/heuristics.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/core/inyeccion.hpp"
#include "vorlandmere/core/rules.hpp"
#include "upx.hpp"

namespace vorlandmere::core {
namespace {

// Given by scan_nested to the detection it adds when a container walk ends with the Bomb outcome.
constexpr std::string_view kBombName = "Heuristic.Archive.DecompressionBomb";

// The size test has to come first: compare throws std::out_of_range when `at` lies past the end.
// With "ustar" at 257, a buffer under 262 bytes is simply no match.
bool starts_with(std::string_view b, std::string_view sig, std::size_t at = 0) {
    return b.size() >= at + sig.size() && b.compare(at, sig.size(), sig) == 0;
}

// Time until the deadline, zero once passed, saturating for far deadlines.
std::chrono::nanoseconds time_left(Instant deadline) {
    Instant now = monotonic_now();
    if (deadline_passed(deadline, now) || deadline == now) return std::chrono::nanoseconds(0);
    int64_t secs = deadline.secs - now.secs;
    // This may be negative, and the sum below still comes out right: from 3 s 900 ns to 5 s 100 ns
    // gives 2 s and -800 ns, that is 1,999,999,200 ns.
    int64_t nanos = int64_t(deadline.nanos) - int64_t(now.nanos);
    // One second below the largest whole count, so that adding up to 999,999,999 ns cannot
    // overflow the 64-bit total.
    constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
    if (secs > kMaxSecs) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
}

// Moves a deadline onto std::chrono's steady clock, the form the UPX unpackers take. A deadline
// already passed becomes the current time.
std::optional<std::chrono::steady_clock::time_point> steady_deadline(Instant d) {
    auto left = time_left(d);
    auto now = std::chrono::steady_clock::now();
    // Compared by subtraction because `now + left` could overflow, as it would with the saturated
    // value time_left gives for far deadlines.
    if (left >= std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
    return now + left;
}

// A file's buffer, in pages of its own from a size on, given back to the
// system when the scan ends. Through malloc a freed buffer of a few MiB
// would stay resident in the thread's arena (glibc raises its mapping
// threshold after the first large free), so with many threads every arena
// kept about its largest file's worth. Small buffers stay on the heap, where
// they cost no system calls.
class PageBuffer {
public:
    // Both the constructor and the destructor test the capacity against this value to choose
    // between heap and mapping, so capacity_ must stay the one the memory was obtained with.
    static constexpr std::size_t kMapFrom = 256 * 1024;
    PageBuffer() = default;
    // Both paths report failure as std::bad_alloc. The heap path leaves the bytes uninitialised,
    // so only what has been read into the buffer may be looked at.
    explicit PageBuffer(std::size_t capacity) : capacity_(capacity) {
        if (capacity < kMapFrom) {
            data_ = new char[capacity];
            return;
        }
        void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
    }
    // The source is left with a null pointer, which makes its destructor return at once; otherwise
    // the memory would be freed twice.
    PageBuffer(PageBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), capacity_(std::exchange(o.capacity_, 0)) {}
    // Swapping hands the old memory to `o`, whose destructor frees it. In `out.buffer =
    // PageBuffer()` that happens at the end of the statement.
    PageBuffer& operator=(PageBuffer&& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(capacity_, o.capacity_);
        return *this;
    }
    ~PageBuffer() {
        if (!data_) return;
        if (capacity_ < kMapFrom)
            delete[] data_;
        else
            ::munmap(data_, capacity_);
    }
    char* data() const { return data_; }
    std::size_t capacity() const { return capacity_; }

private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// A file's bytes: one buffer of its known size and a byte more, never
// zero-filled nor regrown; a file that grows past it goes on into `grown`.
struct FileBytes {
    PageBuffer buffer;
    // Tells which member holds the contents. Once it is false, `size` no longer counts and `grown`
    // has everything from the first byte.
    bool in_buffer = true;
    std::size_t size = 0;
    std::string grown;
    // The view borrows from this object, so it holds only while the object lives and is neither
    // moved nor refilled.
    std::string_view view() const {
        return in_buffer ? std::string_view(buffer.data(), size) : std::string_view(grown);
    }
};

// Reads until the end or `limit` bytes, `expected` being the size the file
// had when it was opened.
Result<FileBytes, IoError> read_file(DeadlineFileReader& reader, uint64_t expected, uint64_t limit) {
    FileBytes out;
    // The extra byte lets the loop see the end of an unchanged file. For 1000 bytes the capacity
    // is 1001: after 1000 bytes are in, there is still room for the read that returns 0. A buffer
    // of exactly 1000 would fill up without telling whether more follows.
    const std::size_t capacity = std::size_t(std::min<uint64_t>(expected + 1, limit));
    out.buffer = PageBuffer(capacity);
    while (out.size < capacity) {
        auto r = reader.read(std::span<char>(out.buffer.data() + out.size, capacity - out.size));
        if (r.is_err()) {
            // An interrupted read is not a failure; out.size has not moved, so the same stretch is
            // asked for again.
            if (r.error().kind == IoErrorKind::Interrupted) continue;
            return err(std::move(r).error());
        }
        if (*r == 0) return out;
        out.size += *r;
    }
    // Reached with a full buffer and no end seen, so the file has outgrown its expected size. What
    // was read is copied to `grown` and the buffer released before reading on. If the capacity
    // already equals `limit`, the bytes so far are returned as they are.
    if (out.size < limit) {
        out.grown.assign(out.buffer.data(), out.size);
        out.buffer = PageBuffer();
        out.in_buffer = false;
        VL_TRY_VOID(read_to_end_into(reader, limit, out.grown));
    }
    return out;
}

upx::ByteView bytes_of(std::string_view s) { return upx::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Steps 9 and 10 of a level: UPX images, then containers.
void scan_nested(const ScanEngine& engine, std::string_view buffer, std::vector<std::string>& chain,
                 ScanState& state, records::ScanReport& report) {
    // At depth zero UPX images are passed over without a note, while a container further down does
    // leave one.
    if (state.depth_left != 0) {
        std::optional<upx::Bytes> image;
        // ELF is tried first, and PE only if that gave nothing and time remains.
        if (!state.check_deadline()) image = upx::upx_unpack_elf(bytes_of(buffer), steady_deadline(state.deadline));
        if (!image && !state.check_deadline()) image = upx::upx_unpack_pe(bytes_of(buffer), steady_deadline(state.deadline));
        // The unpackers give nothing when the deadline stops them: the
        // report must then say the scan was cut short, not look complete.
        if (!image) state.check_deadline();
        if (image) {
            // An unpacked image counts as one level of nesting. The depth and the chain are put
            // back afterwards, because the same buffer is then still tested as a container.
            --state.depth_left;
            chain.push_back("upx");
            std::string_view view(reinterpret_cast<const char*>(image->data()), image->size());
            scan_content(engine, view, nullptr, chain, state, report);
            chain.pop_back();
            ++state.depth_left;
        }
    }

    auto format = container_format_of(buffer);
    if (!format) {
        // A recognised format that cannot be opened leaves a note, so the report shows its
        // contents were not scanned. Anything else is plain data and returns silently.
        if (auto unsupported = unsupported_format_of(buffer))
            report.incomplete.push_back(location_prefix(chain) +
                                        i18n::t("engine.unsupported_format", {{"format", std::string(*unsupported)}}));
        return;
    }
    if (state.check_deadline()) return;
    if (state.depth_left == 0) {
        report.incomplete.push_back(location_prefix(chain) +
                                    i18n::t("engine.nesting_limit", {{"kind", std::string(container_format_name(*format))}}));
        return;
    }
    // Taken once for the container, not per entry, so siblings get the same depth. Starting from
    // 2, a gzip leaves 1 for the tar inside it, the tar leaves 0 for its entries, and a zip among
    // those gets the nesting note.
    --state.depth_left;
    // Each entry goes through the whole pipeline again, with its name at the end of the chain. An
    // exception skips the pop here and the depth restore below; under scan_bytes that does no
    // harm, as its catch ends the scan and the chain is not read again.
    EntryFn scan_entry = [&](const std::string& name, std::string bytes) {
        chain.push_back(name);
        scan_content(engine, bytes, nullptr, chain, state, report);
        chain.pop_back();
    };
    ContainerOutcome outcome;
    switch (*format) {
    case ContainerFormat::Zip: outcome = walk_zip(state, scan_entry, buffer); break;
    case ContainerFormat::Tar: outcome = walk_tar(state, scan_entry, buffer); break;
    case ContainerFormat::Gzip:
        // A single compressed stream gets a translated label as its entry name, which then shows
        // in locations and note prefixes.
        outcome = read_gzip_stream(state, scan_entry, i18n::t("engine.container.gzip_content"), buffer);
        break;
    case ContainerFormat::Bzip2:
        outcome = read_bzip2_stream(state, scan_entry, i18n::t("engine.container.bzip2_content"), buffer);
        break;
    case ContainerFormat::Xz:
        outcome = read_xz_stream(state, scan_entry, i18n::t("engine.container.xz_content"), buffer);
        break;
    case ContainerFormat::Zstd:
        outcome = read_zstd_stream(state, scan_entry, i18n::t("engine.container.zstd_content"), buffer);
        break;
    }
    ++state.depth_left;

    for (const auto& note : outcome.passed) report.incomplete.push_back(location_prefix(chain) + note);
    // A bomb yields both a detection and an incomplete note. The note also makes scan_level
    // publish the findings it held until the nested scan proved complete.
    if (outcome.kind == ContainerOutcome::Kind::Bomb) {
        records::Detection d = heuristic_detection(std::string(kBombName), records::Severity::Medium);
        d.location = chain;
        d.location.push_back(outcome.text);
        report.detections.push_back(std::move(d));
        report.incomplete.push_back(location_prefix(chain) +
                                    i18n::t("engine.compression_ratio", {{"ratio", std::to_string(outcome.ratio)}}));
    } else if (outcome.kind == ContainerOutcome::Kind::Note) {
        report.incomplete.push_back(location_prefix(chain) + outcome.text);
    }
}

}  // namespace

// A chain of "a.zip" and "b.txt" gives "a.zip › b.txt: ". The top level has an empty chain, so its
// notes carry no prefix.
std::string location_prefix(const std::vector<std::string>& chain) {
    if (chain.empty()) return {};
    std::string out;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (i) out += " \u203a ";
        out += chain[i];
    }
    return out + ": ";
}

std::optional<ContainerFormat> container_format_of(std::string_view b) {
    // The second signature is the end record, which is all that an empty zip contains.
    if (b.size() >= 4 && (starts_with(b, "PK\x03\x04") || starts_with(b, "PK\x05\x06"))) return ContainerFormat::Zip;
    if (starts_with(b, "\x1f\x8b")) return ContainerFormat::Gzip;
    if (b.size() >= 11 && starts_with(b, "BZh")) return ContainerFormat::Bzip2;
    // The explicit length keeps the final NUL, where a plain literal would stop after five bytes.
    // The literal is split because "\xfd7" would be read as one hex escape.
    if (starts_with(b, std::string_view("\xfd" "7zXZ\0", 6))) return ContainerFormat::Xz;
    if (starts_with(b, "\x28\xb5\x2f\xfd")) return ContainerFormat::Zstd;
    // The tar mark sits at offset 257 and not at the start, so a buffer that opens with one of the
    // signatures above is taken as that format.
    if (b.size() >= 262 && starts_with(b, "ustar", 257)) return ContainerFormat::Tar;
    return std::nullopt;
}

std::string_view container_format_name(ContainerFormat f) {
    switch (f) {
    case ContainerFormat::Zip: return "zip";
    case ContainerFormat::Gzip: return "gzip";
    case ContainerFormat::Bzip2: return "bzip2";
    case ContainerFormat::Xz: return "xz";
    case ContainerFormat::Zstd: return "zstd";
    case ContainerFormat::Tar: return "tar";
    }
    return "";
}

// The text returned goes straight into the user's note. scan_nested asks only after
// container_format_of has found nothing.
std::optional<std::string_view> unsupported_format_of(std::string_view b) {
    if (starts_with(b, "\x37\x7a\xbc\xaf\x27\x1c")) return "7z";
    if (starts_with(b, "Rar!\x1a\x07")) return "rar";
    if (starts_with(b, "!<arch>\n")) return "ar (.deb)";
    if (starts_with(b, "\xed\xab\xee\xdb")) return "rpm";
    if (starts_with(b, "070701") || starts_with(b, "070702")) return "cpio";
    return std::nullopt;
}

// One state is passed by reference through the whole recursion, so its counters are budgets for
// the entire top-level buffer and not for each container.
ScanState make_scan_state(const ScanLimits& limits, Instant deadline, uint64_t top_size,
                          std::optional<std::string> name) {
    ScanState s;
    s.name = std::move(name);
    s.deadline = deadline;
    s.files_left = limits.max_files;
    s.extract_left = limits.max_extracted;
    s.max_extracted = limits.max_extracted;
    s.max_ratio = limits.max_ratio;
    s.max_file_size = limits.max_file_size;
    s.stream_cap = limits.stream_cap;
    s.top_size = top_size;
    s.depth_left = limits.max_depth;
    return s;
}

namespace {

// The digests a level's scan reads: the hash list's, and the rules'.
unsigned level_digests(const ScanEngine& engine) {
    // SHA-256 is asked for even without rules, since the hash lookup and the final report both
    // read it.
    return kDigestSha256 | (engine.rules ? engine.rules->digest_kinds() : 0u);
}

// One level, with the digester of its buffer: the hash list and the rules
// read the digests it makes in one read.
void scan_level(const ScanEngine& engine, std::string_view buffer, BufferDigester& digests,
                std::vector<std::string>& chain, ScanState& state, records::ScanReport& report) {
    std::vector<records::Detection> findings;
    // Runs without a deadline check, so a known hash is still found when time has already run out.
    if (auto hit = engine.hashes.lookup(digests.get(kDigestSha256).sha256)) findings.push_back(std::move(*hit));
    if (engine.rules && !state.check_deadline()) {
        auto matched = rule_scan(engine.rules, buffer, rule_pass_limit(state.deadline), engine.detect_pua, &digests);
        if (matched.is_ok()) {
            for (auto& d : *matched) findings.push_back(std::move(d));
        } else {
            // Called again so that a rule pass stopped by the deadline is also recorded as a
            // timeout in the state.
            state.check_deadline();
            report.reintentable = true;
            report.incomplete.push_back(location_prefix(chain) + i18n::t("engine.rules_failed", {{"error", matched.error()}}));
        }
    }

    if (engine.heuristics && !state.check_deadline())
        for (auto& d : run_heuristics(buffer)) findings.push_back(std::move(d));

    const std::string level_name = !chain.empty() ? chain.back() : state.name.value_or(std::string());
    std::string_view head = buffer.substr(0, std::min(buffer.size(), content::kClassifyHead));
    content::ContentKind kind = content::classify_content(head, level_name);

    FilteredFindings filtered = filter_findings(engine, buffer, head, level_name, kind, state, std::move(findings));
    findings = std::move(filtered.kept);
    // Findings held back inside a container or a UPX image are dropped; only those of the top
    // level reach the report.
    if (chain.empty())
        for (auto& d : filtered.held_back) report.reservadas.push_back(std::move(d));

    // These checks come after filter_findings, so their results are not filtered. The cache-path
    // test uses the name of the outer file, even for a nested entry.
    if (engine.heuristics && (!state.name || !content::is_cache_path(*state.name)) && !state.check_deadline() &&
        kind == content::ContentKind::Text)
        for (auto& d : hidden_text_checks(buffer)) findings.push_back(std::move(d));

    // Inside a container the level name is the entry name, so `kind` is
    // already the entry's class.
    bool nested_text = !chain.empty() && kind == content::ContentKind::Text;
    auto publish = [&](std::vector<records::Detection>& found) {
        for (auto& d : found) {
            d.location = chain;
            // In a nested text, a rule match is lowered to "suspicious", while hash hits and the
            // "test" category keep theirs. The same match in a top-level text is left alone.
            if (nested_text && d.kind != records::DetectionKind::Hash && d.category != "test") d.category = "suspicious";
            report.detections.push_back(std::move(d));
        }
    };
    // Published before the nested scan, so these findings stay in the report if a container walk
    // throws.
    publish(findings);

    // Counted after the rule pass, so a note about failed rules on this level does not count as an
    // incomplete nested scan. One new note from scan_nested, at whatever depth, is enough to
    // publish the conditional findings.
    const std::size_t notes_before = report.incomplete.size();
    scan_nested(engine, buffer, chain, state, report);
    if (report.incomplete.size() > notes_before) publish(filtered.unless_nested_complete);
}

}  // namespace

// The step that closes the recursion: scan_level calls scan_nested, which comes back here for each
// unpacked image or entry, with a fresh digester for the new buffer.
void scan_content(const ScanEngine& engine, std::string_view buffer, const Sha256Digest* digest,
                  std::vector<std::string>& chain, ScanState& state, records::ScanReport& report) {
    BufferDigester digests(buffer, level_digests(engine), digest);
    scan_level(engine, buffer, digests, chain, state, report);
}

records::ScanReport scan_bytes(const ScanEngine& engine, std::string_view bytes, Instant deadline, const ScanLimits& limits,
                      std::optional<std::string> name) {
    ScanState state = make_scan_state(limits, deadline, bytes.size(), std::move(name));
    records::ScanReport report;
    // The buffer's digests, for the scan and the report's SHA-256.
    BufferDigester digests(bytes, level_digests(engine));
    report.size = bytes.size();
    std::vector<std::string> chain;
    // A crash of the scan becomes a note; what was published stays.
    try {
        // Called directly and not through scan_content, so that the digester outlives the scan and
        // its SHA-256 can be read below, even after an exception.
        scan_level(engine, bytes, digests, chain, state, report);
    } catch (const std::exception& e) {
        report.incomplete.push_back(i18n::t("engine.internal_error", {{"cause", e.what()}}));
        report.reintentable = true;
    } catch (...) {
        report.incomplete.push_back(i18n::t("engine.internal_error", {{"cause", i18n::t("engine.unknown_cause")}}));
        report.reintentable = true;
    }
    report.sha256 = hex_encode(digests.get(kDigestSha256).sha256);
    report.timed_out = state.timed_out;
    if (report.timed_out) {
        report.reintentable = true;
        std::string exhausted = i18n::t("engine.time_exhausted");
        // Searched as a substring because notes may carry a location prefix or other text around
        // it. The general note is added only when no note gives the time as the cause.
        bool noted = std::any_of(report.incomplete.begin(), report.incomplete.end(),
                                 [&](const std::string& n) { return n.find(exhausted) != std::string::npos; });
        if (!noted) report.incomplete.push_back(i18n::t("engine.scan_cut_by_time"));
    }
    return report;
}

Result<records::ScanReport, records::EngineError> scan_file(const ScanEngine& engine, int fd, const std::string& path,
                                          std::chrono::nanoseconds timeout, const ScanLimits& limits) {
    auto ns = std::max<int64_t>(timeout.count(), 0);
    // One deadline covers both reading and scanning. A timeout of 2,500,000,000 ns splits into 2 s
    // and 500,000,000 ns; a negative one was raised to 0 above.
    Instant deadline = instant_after(monotonic_now(), ns / 1'000'000'000, uint32_t(ns % 1'000'000'000));
    struct stat before {};
    if (fstat(fd, &before) != 0) return err(records::EngineError::io(path, errno));
    if (!S_ISREG(before.st_mode)) return err(records::EngineError::not_regular(path));
    const uint64_t size = uint64_t(before.st_size);
    // Too large a file is a report and not an error: it has the size and a note, but no hash, and
    // is not marked for retry. The figure is rounded down, so 5,000,000 bytes show as 4.
    if (size > limits.max_file_size) {
        records::ScanReport r;
        r.size = size;
        r.incomplete.push_back(i18n::t("engine.file_too_large", {{"mb", std::to_string(size / 1048576)}}));
        return r;
    }

    // Read at most one byte past the limit: a file that grows while it is
    // read is reported as changed, and memory stays bounded.
    DeadlineFileReader reader(fd, deadline);
    // Without the special case, adding one to UINT64_MAX would wrap to 0 and nothing would be
    // read.
    auto bytes = read_file(reader, size, limits.max_file_size == UINT64_MAX ? UINT64_MAX : limits.max_file_size + 1);
    if (bytes.is_err()) {
        // Running out of time while reading gives a retryable report without findings; other read
        // failures go back to the caller as errors.
        if (bytes.error().kind == IoErrorKind::TimedOut) {
            records::ScanReport r;
            r.size = size;
            r.incomplete.push_back(i18n::t("engine.read_cut_by_time"));
            r.timed_out = true;
            r.reintentable = true;
            return r;
        }
        return err(records::EngineError::io(path, bytes.error().os_code));
    }

    const std::string_view content = bytes->view();
    records::ScanReport report = scan_bytes(engine, content, deadline, limits, path);

    struct stat after {};
    // If fstat fails, the file counts as changed and `after` is not looked at. The number of bytes
    // read is compared too, which catches a file that was shorter or longer only while it was
    // being read.
    bool changed = fstat(fd, &after) != 0 || content.size() != size || uint64_t(after.st_size) != size ||
                   after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
    if (changed) {
        // The findings stay in the report, since they hold for the bytes that were read; the note
        // and the retry mark say that the file may now differ.
        report.incomplete.push_back(i18n::t("engine.file_changed"));
        report.reintentable = true;
    }
    return report;
}

}  // namespace vorlandmere::core
