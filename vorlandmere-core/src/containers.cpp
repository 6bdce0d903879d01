// Entry admission, per-entry caps, overrun classification and the six
// container readers.
#include "containers.hpp"

#include <algorithm>
#include <limits>

#include "decoder_texts.hpp"
#include "little_endian.hpp"
#include "stream_readers.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "tar_archive.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "zip_archive.hpp"

namespace vorlandmere::core {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}
uint64_t sat_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}

std::string time_note(const std::string& name) { return name + ": " + i18n::t("engine.time_exhausted"); }

// A reader's cause in the user's language: the readers give catalog keys
// (decoder_texts.hpp); any other text is already worded.
std::string worded(std::string_view cause) {
    if (cause.starts_with("engine.")) return i18n::t(cause);
    return std::string(cause);
}

// Charges the budget and scans one extracted part.
void charge_and_scan(ScanState& state, const EntryFn& scan_entry, const std::string& name, std::string bytes) {
    state.extract_left -= bytes.size();
    scan_entry(name, std::move(bytes));
}

// What a size recorded by the archive may reserve up front: the output is
// grown past it as it comes, so a lying header costs at most this much
// address space, never a wrong result.
constexpr uint64_t kMaxReservation = 64 << 20;

// The most decompressed bytes of one entry held before it is known to fit
// its cap. Past this the entry is only counted, its bytes dropped, until it
// either ends within the cap (it is then decoded again into a buffer of its
// exact size and scanned) or overruns (nothing more is held). A bomb that
// expands far past its cap thus never costs more than this much memory.
constexpr uint64_t kHoldLimit = 64 << 20;

// Reads and drops the rest of an entry, counting, until its end or until
// the count passes `limit`.
template <class R>
Result<uint64_t, IoError> count_rest(R& reader, uint64_t counted, uint64_t limit) {
    std::string scratch(64 * 1024, '\0');
    while (counted < limit) {
        const std::size_t want = std::size_t(std::min<uint64_t>(scratch.size(), limit - counted));
        auto r = reader.read(std::span<char>(scratch.data(), want));
        if (r.is_err()) {
            if (r.error().kind == IoErrorKind::Interrupted) continue;
            return err(std::move(r).error());
        }
        if (*r == 0) break;
        counted += *r;
    }
    return counted;
}

// The common extraction step: read the entry under its cap and the deadline,
// classify an overrun, else charge the budget and scan the bytes. Nothing
// when the walk may go on. `make_reader` gives a fresh reader of the entry
// each time it is called. `size_hint` is the output size the archive
// records, when it records one: the buffer starts at that size (within the
// cap) instead of doubling its way there.
template <class MakeReader>
std::optional<ContainerOutcome> read_entry_data(ScanState& state, const EntryFn& scan_entry,
                                                const std::string& name, uint64_t basis, MakeReader make_reader,
                                                std::optional<uint64_t> size_hint = std::nullopt) {
    const uint64_t cap = entry_cap(state, basis);
    const uint64_t limit = sat_add(cap, 1);
    const uint64_t hold = std::min(limit, kHoldLimit);
    DeadlineReader bounded(make_reader(), state.deadline);
    std::string bytes;
    // One byte past the recorded size, so that reading the end needs no
    // growth either.
    if (size_hint) bytes.reserve(std::size_t(std::min({sat_add(*size_hint, 1), limit, kMaxReservation})));
    auto read = read_to_end_into(bounded, hold, bytes);
    // Held to the hold limit without reaching the cap: count the rest.
    std::optional<uint64_t> total;
    if (read.is_ok() && bytes.size() == hold && hold < limit) {
        auto counted = count_rest(bounded, bytes.size(), limit);
        if (counted.is_ok()) total = *counted;
        else read = err(std::move(counted).error());
    }
    if (read.is_err()) {
        if (read.error().kind == IoErrorKind::TimedOut) {
            state.timed_out = true;
            return ContainerOutcome::note(time_note(name));
        }
        // Damage after complete members (junk appended to a gzip file) must
        // not hide them: they are scanned, and the note still says the rest
        // could not be read.
        if constexpr (requires { bounded.inner().verified_output(); }) {
            const uint64_t good = bounded.inner().verified_output();
            if (good > bytes.size() && good <= cap) {
                // Good output past what was held: decode it again.
                std::string again;
                again.reserve(std::size_t(good));
                DeadlineReader redo(make_reader(), state.deadline);
                if (read_to_end_into(redo, good, again).is_ok() && again.size() == good) bytes = std::move(again);
            }
            if (good > 0 && good <= bytes.size()) {
                bytes.resize(static_cast<std::size_t>(good));
                charge_and_scan(state, scan_entry, name, std::move(bytes));
            }
        }
        return ContainerOutcome::note(name + ": " + worded(read.error().text));
    }
    if (total) {
        // Only counted past the hold limit: an overrun drops everything,
        // an entry within its cap is read again, exactly sized.
        if (*total > cap) return classify_overrun(state, name, cap);
        std::string().swap(bytes);
        bytes.reserve(std::size_t(*total));
        DeadlineReader redo(make_reader(), state.deadline);
        auto again = read_to_end_into(redo, *total, bytes);
        if (again.is_err()) {
            if (again.error().kind == IoErrorKind::TimedOut) {
                state.timed_out = true;
                return ContainerOutcome::note(time_note(name));
            }
            return ContainerOutcome::note(name + ": " + worded(again.error().text));
        }
    }
    if (bytes.size() > cap) return classify_overrun(state, name, cap);
    charge_and_scan(state, scan_entry, name, std::move(bytes));
    return std::nullopt;
}

}  // namespace

std::optional<ContainerOutcome> admit_entry(ScanState& state) {
    if (deadline_passed(state.deadline)) state.timed_out = true;
    if (state.timed_out) return ContainerOutcome::note(i18n::t("engine.time_exhausted"));
    if (state.files_left > 0) {
        --state.files_left;
        return std::nullopt;
    }
    return ContainerOutcome::note(i18n::t("engine.container.too_many_files"));
}

uint64_t entry_cap(const ScanState& state, uint64_t basis) {
    uint64_t per_entry = sat_mul(std::max<uint64_t>(basis, 1), state.max_ratio);
    per_entry = std::max(per_entry, state.max_file_size);
    return std::min({per_entry, state.extract_left, state.stream_cap});
}

ContainerOutcome classify_overrun(const ScanState& state, const std::string& name, uint64_t cap) {
    if (cap < state.extract_left)
        return ContainerOutcome::note(i18n::t("engine.container.entry_too_large", {{"name", name}}));
    uint64_t extracted = state.max_extracted >= state.extract_left ? state.max_extracted - state.extract_left : 0;
    uint64_t ratio = sat_add(cap, extracted) / std::max<uint64_t>(state.top_size, 1);
    if (ratio <= state.max_ratio) return ContainerOutcome::note(i18n::t("engine.container.total_limit"));
    return ContainerOutcome::bomb(name, ratio);
}

ContainerOutcome read_gzip_stream(ScanState& state, const EntryFn& scan_entry, const std::string& label,
                                  std::string_view data) {
    if (auto note = admit_entry(state)) return *note;
    // The last member's trailer records its size modulo 2^32: the whole
    // output for the usual single member, a hint only.
    std::optional<uint64_t> recorded;
    if (data.size() >= 18) recorded = le32(data, data.size() - 4);
    return read_entry_data(state, scan_entry, label, data.size(), [&] { return GzipReader(data); }, recorded)
        .value_or(ContainerOutcome::done());
}

ContainerOutcome read_bzip2_stream(ScanState& state, const EntryFn& scan_entry, const std::string& label,
                                   std::string_view data) {
    if (auto note = admit_entry(state)) return *note;
    return read_entry_data(state, scan_entry, label, data.size(), [&] { return Bzip2Reader(data); })
        .value_or(ContainerOutcome::done());
}

ContainerOutcome read_zstd_stream(ScanState& state, const EntryFn& scan_entry, const std::string& label,
                                  std::string_view data) {
    if (auto note = admit_entry(state)) return *note;
    if (auto h = check_zstd_frame_header(data); h.is_err()) return ContainerOutcome::note("zstd: " + worded(h.error()));
    int window_log = zstd_window_log_for(entry_cap(state, data.size()));
    std::optional<uint64_t> recorded;
    if (auto n = ZSTD_getFrameContentSize(data.data(), data.size());
        n != ZSTD_CONTENTSIZE_UNKNOWN && n != ZSTD_CONTENTSIZE_ERROR)
        recorded = n;
    return read_entry_data(state, scan_entry, label, data.size(), [&] { return ZstdReader(data, window_log); }, recorded)
        .value_or(ContainerOutcome::done());
}

ContainerOutcome read_xz_stream(ScanState& state, const EntryFn& scan_entry, const std::string& label,
                                std::string_view data) {
    if (auto note = admit_entry(state)) return *note;
    uint64_t cap = entry_cap(state, data.size());
    BoundedSink sink(state.deadline, cap, kHoldLimit);
    auto decoded = decode_xz(data, sink, xz_memlimit_for(cap));
    if (decoded.is_err()) {
        if (sink.timed_out()) {
            state.timed_out = true;
            return ContainerOutcome::note(time_note(label));
        }
        if (sink.over_cap()) return classify_overrun(state, label, cap);
        return ContainerOutcome::note("xz: " + worded(decoded.error()));
    }
    if (sink.size() > cap) return classify_overrun(state, label, cap);
    if (!sink.held_all()) {
        // Within its cap but past the hold limit: decode it again, keeping
        // every byte in a buffer of the size now known.
        const uint64_t size = sink.size();
        sink = BoundedSink(state.deadline, cap);
        sink.reserve(size);
        if (auto again = decode_xz(data, sink, xz_memlimit_for(cap)); again.is_err()) {
            if (sink.timed_out()) {
                state.timed_out = true;
                return ContainerOutcome::note(time_note(label));
            }
            return ContainerOutcome::note("xz: " + worded(again.error()));
        }
    }
    charge_and_scan(state, scan_entry, label, sink.take());
    return ContainerOutcome::done();
}

ContainerOutcome walk_tar(ScanState& state, const EntryFn& scan_entry, std::string_view data) {
    TarArchive archive(data);
    for (;;) {
        auto next = archive.next();
        if (next.is_ok() && !next->has_value()) return ContainerOutcome::done();
        // Every header takes a slot, whatever its type, even when unreadable.
        if (auto note = admit_entry(state)) return *note;
        if (next.is_err()) return ContainerOutcome::note("tar: " + worded(next.error()));
        const TarEntry& entry = **next;
        if (!entry.is_regular()) continue;
        std::string name = utf8::decode_lossy(entry.path);
        if (auto stop = read_entry_data(state, scan_entry, name, entry.size, [&] { return SliceReader(entry.data, entry.truncated); },
                                        uint64_t(entry.data.size())))
            return *stop;
    }
}

ContainerOutcome walk_zip(ScanState& state, const EntryFn& scan_entry, std::string_view data) {
    auto opened = ZipArchive::open(data);
    if (opened.is_err()) return ContainerOutcome::note("zip: " + worded(opened.error()));
    ZipArchive& archive = *opened;
    uint64_t encrypted = 0;
    while (archive.has_more()) {
        if (auto note = admit_entry(state)) return *note;
        auto next = archive.next_entry();
        if (next.is_err()) return ContainerOutcome::note("zip: " + worded(next.error()));
        const ZipEntry& entry = **next;
        if (entry.encrypted()) {
            ++encrypted;
            continue;
        }
        if (entry.method != 0 && entry.method != 8 && entry.method != 9)
            return ContainerOutcome::note(
                "zip: " + i18n::t("engine.container.zip_method", {{"method", std::to_string(entry.method)}}));
        auto compressed = archive.entry_data(entry);
        if (compressed.is_err()) return ContainerOutcome::note("zip: " + worded(compressed.error()));
        if (entry.is_directory() || entry.is_symlink()) continue;
        if (auto stop = read_entry_data(state, scan_entry, entry.name, entry.compressed_size,
                                        [&] { return ZipEntryReader(*compressed, entry.method, entry.crc32); },
                                        entry.uncompressed_size))
            return *stop;
    }
    if (encrypted == 0) return ContainerOutcome::done();
    return ContainerOutcome::note(
        i18n::t_plural("engine.container.zip_encrypted", int64_t(encrypted), {{"n", std::to_string(encrypted)}}));
}

}  // namespace vorlandmere::core
