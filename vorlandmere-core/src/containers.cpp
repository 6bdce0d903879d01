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

// Reads and drops the rest of an entry, counting into `counted`, until its
// end or until the count passes `limit`.
template <class R>
Result<void, IoError> count_rest(R& reader, uint64_t& counted, uint64_t limit) {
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
    return ok();
}

// How an entry ended when it did not end whole: its note, and whether an
// archive-wide limit (time, the extraction budget, a bomb) ends the walk
// or the walk goes on past it.
struct EntryEnd {
    ContainerOutcome outcome;
    bool ends_walk = false;
};

EntryEnd overrun(const ScanState& state, const std::string& name, uint64_t cap) {
    ContainerOutcome o = classify_overrun(state, name, cap);
    // Only an entry above its own cap leaves the budget for the others.
    return {o, !(o.kind == ContainerOutcome::Kind::Note && cap < state.extract_left)};
}

EntryEnd timed_out(ScanState& state, const std::string& name) {
    state.timed_out = true;
    return {ContainerOutcome::note(time_note(name)), true};
}

// The common extraction step: read the entry under its cap and the deadline,
// classify an overrun, else charge the budget and scan the bytes. Nothing
// when the entry was read whole. `make_reader` gives a fresh reader of the
// entry each time it is called. `size_hint` is the output size the archive
// records, when it records one: the buffer starts at that size (within the
// cap) instead of doubling its way there.
//
// A stream cut short or damaged still gives what was decoded before the
// fault, as the extracting tools write it out: those bytes are scanned, and
// the note says the rest could not be read.
template <class MakeReader>
std::optional<EntryEnd> read_entry_data(ScanState& state, const EntryFn& scan_entry, const std::string& name,
                                        uint64_t basis, MakeReader make_reader,
                                        std::optional<uint64_t> size_hint = std::nullopt) {
    const uint64_t cap = entry_cap(state, basis);
    const uint64_t limit = sat_add(cap, 1);
    const uint64_t hold = std::min(limit, kHoldLimit);
    // The first reader is dropped before a second one decodes the entry
    // again: a decoder's window is then never held twice.
    std::optional<DeadlineReader<decltype(make_reader())>> bounded(std::in_place, make_reader(), state.deadline);
    std::string bytes;
    // One byte past the recorded size, so that reading the end needs no
    // growth either.
    if (size_hint) bytes.reserve(std::size_t(std::min({sat_add(*size_hint, 1), limit, kMaxReservation})));
    auto read = read_to_end_into(*bounded, hold, bytes);
    // Held to the hold limit without reaching the cap: count the rest.
    uint64_t decoded = bytes.size();
    if (read.is_ok() && bytes.size() == hold && hold < limit) read = count_rest(*bounded, decoded, limit);
    bounded.reset();
    if (decoded > cap) return overrun(state, name, cap);
    if (read.is_ok() && decoded == bytes.size()) {
        charge_and_scan(state, scan_entry, name, std::move(bytes));
        return std::nullopt;
    }
    if (read.is_err() && read.error().kind == IoErrorKind::TimedOut) return timed_out(state, name);
    if (decoded > bytes.size()) {
        // Only counted past the hold limit, and within the cap: decoded
        // again into a buffer of the size now known.
        std::string().swap(bytes);
        bytes.reserve(std::size_t(decoded));
        DeadlineReader redo(make_reader(), state.deadline);
        auto again = read_to_end_into(redo, decoded, bytes);
        if (again.is_err() && again.error().kind == IoErrorKind::TimedOut) return timed_out(state, name);
        if (read.is_ok()) read = std::move(again);
    }
    std::optional<EntryEnd> end;
    if (read.is_err()) end = EntryEnd{ContainerOutcome::note(name + ": " + worded(read.error().text)), false};
    if (!bytes.empty() || !end) charge_and_scan(state, scan_entry, name, std::move(bytes));
    return end;
}

// A single stream's outcome: its entry's note, or done.
ContainerOutcome stream_outcome(std::optional<EntryEnd> end) {
    return end ? std::move(end->outcome) : ContainerOutcome::done();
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
    return stream_outcome(
        read_entry_data(state, scan_entry, label, data.size(), [&] { return GzipReader(data); }, recorded));
}

ContainerOutcome read_bzip2_stream(ScanState& state, const EntryFn& scan_entry, const std::string& label,
                                   std::string_view data) {
    if (auto note = admit_entry(state)) return *note;
    return stream_outcome(read_entry_data(state, scan_entry, label, data.size(), [&] { return Bzip2Reader(data); }));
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
    return stream_outcome(read_entry_data(state, scan_entry, label, data.size(),
                                          [&] { return ZstdReader(data, window_log); }, recorded));
}

ContainerOutcome read_xz_stream(ScanState& state, const EntryFn& scan_entry, const std::string& label,
                                std::string_view data) {
    if (auto note = admit_entry(state)) return *note;
    uint64_t cap = entry_cap(state, data.size());
    BoundedSink sink(state.deadline, cap, kHoldLimit);
    auto decoded = decode_xz(data, sink);
    if (sink.timed_out()) {
        state.timed_out = true;
        return ContainerOutcome::note(time_note(label));
    }
    if (sink.over_cap() || sink.size() > cap) return classify_overrun(state, label, cap);
    if (!sink.held_all()) {
        // Within its cap but past the hold limit: decode it again, keeping
        // every byte in a buffer of the size now known (up to the same
        // fault, if there was one).
        const uint64_t size = sink.size();
        sink = BoundedSink(state.deadline, size);
        sink.reserve(size);
        auto again = decode_xz(data, sink);
        if (sink.timed_out()) {
            state.timed_out = true;
            return ContainerOutcome::note(time_note(label));
        }
        if (decoded.is_ok() && again.is_err()) decoded = std::move(again);
    }
    // What came before a fault is scanned, as with the other streams.
    if (decoded.is_err() && sink.size() == 0) return ContainerOutcome::note("xz: " + worded(decoded.error()));
    charge_and_scan(state, scan_entry, label, sink.take());
    if (decoded.is_err()) return ContainerOutcome::note("xz: " + worded(decoded.error()));
    return ContainerOutcome::done();
}

ContainerOutcome walk_tar(ScanState& state, const EntryFn& scan_entry, std::string_view data) {
    TarArchive archive(data);
    std::vector<std::string> passed;
    auto finish = [&](ContainerOutcome o) {
        o.passed = std::move(passed);
        return o;
    };
    for (;;) {
        auto next = archive.next();
        if (next.is_ok() && !next->has_value()) return finish(ContainerOutcome::done());
        // Every header takes a slot, whatever its type, even when unreadable.
        if (auto note = admit_entry(state)) return finish(*note);
        if (next.is_err()) return finish(ContainerOutcome::note("tar: " + worded(next.error())));
        const TarEntry& entry = **next;
        if (!entry.is_regular()) continue;
        std::string name = utf8::decode_lossy(entry.path);
        std::optional<EntryEnd> end;
        if (!entry.sparse) {
            end = read_entry_data(state, scan_entry, name, entry.size,
                                  [&] { return SliceReader(entry.data, entry.truncated); }, uint64_t(entry.data.size()));
        } else if (entry.bad_sparse_map) {
            end = EntryEnd{ContainerOutcome::note(name + ": " + i18n::t(decoder_text::kTarSparseMap)), false};
        } else {
            end = read_entry_data(state, scan_entry, name, entry.size,
                                  [&] { return SparseReader(entry.data, entry.sparse_map, entry.real_size); },
                                  entry.real_size);
        }
        if (!end) continue;
        if (end->ends_walk) return finish(std::move(end->outcome));
        passed.push_back(std::move(end->outcome.text));
    }
}

ContainerOutcome walk_zip(ScanState& state, const EntryFn& scan_entry, std::string_view data) {
    auto opened = ZipArchive::open(data);
    if (opened.is_err()) return ContainerOutcome::note("zip: " + worded(opened.error()));
    ZipArchive& archive = *opened;
    std::vector<std::string> passed;
    auto finish = [&](ContainerOutcome o) {
        o.passed = std::move(passed);
        return o;
    };
    uint64_t encrypted = 0;
    while (archive.has_more()) {
        if (auto note = admit_entry(state)) return finish(*note);
        auto next = archive.next_entry();
        if (next.is_err()) return finish(ContainerOutcome::note("zip: " + worded(next.error())));
        const ZipEntry& entry = **next;
        if (entry.encrypted()) {
            ++encrypted;
            continue;
        }
        if (entry.is_directory() || entry.is_symlink()) continue;
        // An entry that cannot be opened is named and passed over: the
        // ones after it are read all the same.
        if (!zip_method_supported(entry.method)) {
            passed.push_back(entry.name + ": " +
                             i18n::t("engine.container.zip_method", {{"method", std::to_string(entry.method)}}));
            continue;
        }
        auto compressed = archive.entry_data(entry);
        if (compressed.is_err()) {
            passed.push_back(entry.name + ": " + worded(compressed.error()));
            continue;
        }
        auto end = read_entry_data(state, scan_entry, entry.name, entry.compressed_size,
                                   [&] { return ZipEntryReader(*compressed, entry.method, entry.crc32); },
                                   entry.uncompressed_size);
        if (!end) continue;
        if (end->ends_walk) return finish(std::move(end->outcome));
        passed.push_back(std::move(end->outcome.text));
    }
    if (encrypted == 0) return finish(ContainerOutcome::done());
    return finish(ContainerOutcome::note(
        i18n::t_plural("engine.container.zip_encrypted", int64_t(encrypted), {{"n", std::to_string(encrypted)}})));
}

}  // namespace vorlandmere::core
