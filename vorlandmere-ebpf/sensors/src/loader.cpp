/*
 * Turns a compiled BPF object held in memory into running sensors: it narrows the request to what
 * this kernel offers, opens the object, loads and attaches the chosen programs, then gives
 * everything to a reader thread. One table, kPrograms, drives the availability check, the choice
 * of programs to load and the attaching, so a sensor is described in one place. Until the thread
 * starts, the load function owns all resources through smart pointers, and an early return undoes
 * the earlier steps. Afterwards the caller holds just the stop flag and the thread, wrapped in a
 * SensorHandle. Errors carry a catalog key, its translated text and, where known, a cause taken
 * from errno or from libbpf's captured output.
 */
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal.hpp"
#include "vorlandmere/base/lines.hpp"
#include "vorlandmere/base/thread.hpp"
#include "vorlandmere/ebpf/log_targets.hpp"
#include "vorlandmere/ebpf/sensors.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/log/log.hpp"

namespace vorlandmere::ebpf {

namespace {

constexpr const char* kVmlinuxBtf = "/sys/kernel/btf/vmlinux";
constexpr const char* kTracefs = "/sys/kernel/tracing";
constexpr const char* kMapName = "eventos";

// The programs in attach order, each guarded by its switch, with the kernel
// type of its tracepoint's context.
struct ProgramRow {
    // Pointer to the switch in SensorSelection: `sel.*row.on` reads it, and available_sensors
    // clears it through the same pointer.
    bool SensorSelection::*on;
    const char* prog;
    const char* category;
    const char* name;
    const char* context_type;
};
constexpr ProgramRow kPrograms[] = {
    {&SensorSelection::exec, "vm_on_exec", "sched", "sched_process_exec", "trace_event_raw_sched_process_exec"},
    {&SensorSelection::modules, "vm_on_module", "module", "module_load", "trace_event_raw_module_load"},
    {&SensorSelection::ptrace, "vm_on_ptrace", "syscalls", "sys_enter_ptrace", "trace_event_raw_sys_enter"},
};

// Gives "sched/sched_process_exec" for the first row, which serves both as the directory below
// tracefs events/ and as the name shown in messages.
std::string tracepoint_of(const ProgramRow& row) { return std::string(row.category) + "/" + row.name; }

EbpfError make_error(std::string key, i18n::Args args = {}, std::string cause = {}) {
    // The text is looked up before the key is moved into the result; the other way round the
    // lookup would see a moved-from string.
    std::string message = args.empty() ? i18n::t(key) : i18n::t(key, args);
    return EbpfError{std::move(key), std::move(message), std::move(cause)};
}

// A system error in the catalog's words; libbpf's own codes, which only it
// can name, in its words.
std::string loader_error_text(int err) {
    // Either sign is accepted: -EINVAL and EINVAL both become 22, which lies below libbpf's own
    // range and so gets the system's text. A code in that range which libbpf_strerror does not
    // know falls back to the same text.
    const int code = err < 0 ? -err : err;
    char buf[256];
    if (code < __LIBBPF_ERRNO__START || libbpf_strerror(err, buf, sizeof buf) != 0) return i18n::os_error_text(code);
    return buf;
}

// libbpf reports through one process-wide print function; a load collects
// what its own thread printed, to name the program the verifier refused.
thread_local std::string* t_capture = nullptr;

// Messages from a thread with no capture in progress are dropped, as is debug output.
int libbpf_print(enum libbpf_print_level level, const char* fmt, va_list ap) {
    if (!t_capture || level == LIBBPF_DEBUG) return 0;
    va_list copy;
    // The first vsnprintf only measures and uses up its argument list, so it works on a copy and
    // leaves ap for the real formatting.
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) return 0;
    // One byte more than the text for the terminator vsnprintf writes: 10 characters need 11
    // bytes, and the resize cuts back to 10.
    std::string line(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(line.data(), line.size(), fmt, ap);
    line.resize(static_cast<std::size_t>(n));
    t_capture->append(line);
    return 0;
}

// Collects this thread's libbpf messages for as long as it lives. It must be destroyed on the
// thread that created it, because t_capture is per thread and points into this object. The print
// function is installed once and stays installed.
class CaptureLibbpf {
public:
    CaptureLibbpf() {
        static std::once_flag once;
        std::call_once(once, [] { libbpf_set_print(libbpf_print); });
        // Remembering the outer capture lets captures nest: the inner one takes the messages, and
        // its destructor hands the thread back to the outer one.
        prev_ = t_capture;
        t_capture = &text_;
    }
    ~CaptureLibbpf() { t_capture = prev_; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::string* prev_ = nullptr;
};

// The views own no characters, so the text passed in must outlive the result.
std::vector<std::string_view> non_empty_lines(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::string_view line : Lines(text))
        if (!line.empty()) out.push_back(line);
    return out;
}

// The program libbpf named in "prog '<name>': failed to load", and the last
// lines of its verifier log as the cause.
struct LoadFailure {
    std::string prog;
    std::string cause;
};
// Works in two steps: the first "failed to load" line gives the program and a provisional cause,
// then the first complete verifier log, if there is one, replaces that cause. Both fields stay
// empty when nothing matches.
LoadFailure find_load_failure(std::string_view log) {
    LoadFailure f;
    constexpr std::string_view kFailed = "': failed to load";
    constexpr std::string_view kBegin = "-- BEGIN PROG LOAD LOG --";
    constexpr std::string_view kEnd = "-- END PROG LOAD LOG --";
    for (std::string_view line : non_empty_lines(log)) {
        if (line.starts_with("libbpf: ")) line.remove_prefix(8);
        std::size_t at = line.find(kFailed);
        if (at != std::string_view::npos && line.starts_with("prog '")) {
            // With "prog 'vm_on_exec': failed to load: -13" the mark is found at 16, so 10
            // characters from position 6 give vm_on_exec, and the cause becomes "-13".
            f.prog = std::string(line.substr(6, at - 6));
            std::string_view rest = line.substr(at + kFailed.size());
            if (rest.starts_with(": ")) rest.remove_prefix(2);
            f.cause = std::string(rest);
            break;
        }
    }
    std::size_t b = log.find(kBegin);
    // A missing begin mark passes npos on, so the single test below covers a log that lacks either
    // mark.
    std::size_t e = b == std::string_view::npos ? b : log.find(kEnd, b);
    if (e != std::string_view::npos) {
        auto lines = non_empty_lines(log.substr(b + kBegin.size(), e - b - kBegin.size()));
        // The complaint stands just before the verifier's closing statistics.
        std::size_t end = lines.size();
        while (end > 0 && (lines[end - 1].starts_with("processed ") || lines[end - 1].starts_with("verification time")))
            --end;
        std::size_t begin = end > 3 ? end - 3 : 0;
        std::string complaint;
        for (std::size_t i = begin; i < end; ++i) {
            if (!complaint.empty()) complaint += "; ";
            complaint += lines[i];
        }
        // A log holding nothing but statistics leaves the cause from the first step in place.
        if (!complaint.empty()) f.cause = complaint;
    }
    return f;
}

bool tracepoint_exists(const ProgramRow& row) {
    for (const char* base : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
        std::string dir = std::string(base) + tracepoint_of(row);
        if (::access(dir.c_str(), F_OK) == 0) return true;
    }
    return false;
}

// Mounts tracefs where the kernel expects it when no tracepoint list is
// visible; a failure shows later as missing tracepoints.
void ensure_tracefs() {
    if (::access("/sys/kernel/tracing/events", F_OK) == 0 || ::access("/sys/kernel/debug/tracing/events", F_OK) == 0)
        return;
    ::mount("tracefs", kTracefs, "tracefs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
}

// Switches off each requested sensor whose tracepoint, or whose context type
// in the kernel's BTF, is missing, with a warning naming it.
SensorSelection available_sensors(SensorSelection sel) {
    // Has to come first: without a mounted tracefs every tracepoint would look missing and all
    // requested sensors would be switched off.
    ensure_tracefs();
    // If the kernel's BTF cannot be parsed this is null, the type check below is skipped and the
    // tracepoint alone decides.
    btf* vmlinux = btf__parse(kVmlinuxBtf, nullptr);
    for (const ProgramRow& row : kPrograms) {
        if (!(sel.*row.on)) continue;
        bool present = tracepoint_exists(row);
        if (present && vmlinux) present = btf__find_by_name_kind(vmlinux, row.context_type, BTF_KIND_STRUCT) >= 0;
        if (present) continue;
        sel.*row.on = false;
        const std::string tp = tracepoint_of(row);
        log::warn(log_target::kEbpf, i18n::t("ebpf.tracepoint_missing", {{"prog", row.prog}, {"tracepoint", tp}}),
                  {{"programa", row.prog}, {"tracepoint", tp}});
    }
    btf__free(vmlinux);
    return sel;
}

bool any_sensor(const SensorSelection& sel) { return sel.exec || sel.modules || sel.ptrace; }

// Before the one load of the object: the program must exist and be a
// tracepoint program.
Result<bpf_program*, EbpfError> find_tracepoint_program(bpf_object* obj, const char* prog) {
    // Used before the load to refuse an unsuitable object early, and again when attaching to get
    // the program by name.
    bpf_program* p = bpf_object__find_program_by_name(obj, prog);
    if (!p) return err(make_error("ebpf.program_missing", {{"prog", prog}}));
    const char* sec = bpf_program__section_name(p);
    if (!sec || !std::string_view(sec).starts_with("tracepoint/")) {
        const char* type = libbpf_bpf_prog_type_str(bpf_program__type(p));
        // libbpf returns null for a type it has no name for, and building a string from null is
        // undefined, hence the "?".
        return err(make_error("ebpf.not_tracepoint", {{"prog", prog}},
                              std::string("unexpected program type ") + (type ? type : "?")));
    }
    return p;
}

// Looks the program up, checks that the load put it into the kernel and
// attaches it to its tracepoint; the link stays with the object.
Result<void, EbpfError> attach_tracepoint_program(detail::LoadedObject& obj, const char* prog, const char* category,
                                                  const char* name) {
    VL_TRY(bpf_program * p, find_tracepoint_program(obj.object.get(), prog));
    // A program that was not loaded has a negative descriptor.
    if (bpf_program__fd(p) < 0)
        return err(make_error("ebpf.loading_program", {{"prog", prog}}, loader_error_text(-EINVAL)));
    const std::string tp = std::string(category) + "/" + name;
    bpf_link* link = bpf_program__attach_tracepoint(p, category, name);
    if (!link) {
        // errno is saved at once, since the string and catalog work that follows may overwrite it.
        int e = errno;
        return err(make_error("ebpf.attaching", {{"prog", prog}, {"tracepoint", tp}}, loader_error_text(-e)));
    }
    // From here the LoadedObject owns the link, so a failure with a later program also detaches
    // this one.
    obj.links.emplace_back(link);
    log::event_key(log::Level::Debug, log_target::kEbpf, "ebpf.attached", {{"programa", prog}, {"tracepoint", tp}});
    return ok();
}

}  // namespace

std::string EbpfError::display() const { return cause.empty() ? message : message + ": " + cause; }

SensorHandle::SensorHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread reader)
    : stop_(std::move(stop)), reader_(std::move(reader)) {}

// The source is left with no flag and no joinable thread, so its destructor does nothing.
SensorHandle::SensorHandle(SensorHandle&& o) noexcept : stop_(std::move(o.stop_)), reader_(std::move(o.reader_)) {}

SensorHandle& SensorHandle::operator=(SensorHandle&& o) noexcept {
    if (this != &o) {
        // The old reader must be joined first: assigning over a joinable std::thread ends the
        // process. The assignment can therefore block as long as stop() does.
        stop();
        stop_ = std::move(o.stop_);
        reader_ = std::move(o.reader_);
    }
    return *this;
}

SensorHandle::~SensorHandle() { stop(); }

void SensorHandle::stop() {
    // The flag is set before the join, or the join would wait for a reader that was never told to
    // end. The release store pairs with the reader's acquire load. A second call finds neither
    // flag nor thread and returns.
    if (stop_) stop_->store(true, std::memory_order_release);
    // Whatever escaped the reader went to the panic hook already.
    if (reader_.joinable()) reader_.join();
    stop_.reset();
}

void stop_sensors(SensorHandle handle) { handle.stop(); }

std::pair<Sender<SensorEvent>, Receiver<SensorEvent>> make_sensor_channel() {
    // Converting -1 gives the largest std::size_t, a capacity that is not reached in practice.
    return make_channel<SensorEvent>(static_cast<std::size_t>(-1));
}

Result<SensorHandle, EbpfError> ebpf_sensors_load(const SensorSelection& selection, Sender<SensorEvent> sender) {
    return ebpf_sensors_load_object(embedded_object(), selection, std::move(sender));
}

Result<SensorHandle, EbpfError> ebpf_sensors_load_object(std::span<const unsigned char> bytes,
                                                         const SensorSelection& requested,
                                                         Sender<SensorEvent> sender) {
    // Tested before available_sensors, which may mount tracefs, so an empty request leaves the
    // system unchanged. The second test catches a request whose sensors were all switched off
    // there.
    if (!any_sensor(requested)) return err(make_error("ebpf.no_sensor_enabled"));
    const SensorSelection sel = available_sensors(requested);
    if (!any_sensor(sel)) return err(make_error("ebpf.no_sensor_enabled"));

    // Must exist before the object is opened and loaded, because find_load_failure reads the
    // messages it gathers.
    CaptureLibbpf capture;
    auto loaded = std::make_unique<detail::LoadedObject>();
    {
        const bool have_btf = ::access(kVmlinuxBtf, R_OK) == 0;
        bpf_object_open_opts opts{};
        // libbpf uses the size to tell which option fields the caller knows.
        opts.sz = sizeof(opts);
        opts.object_name = "sensors";
        opts.btf_custom_path = have_btf ? kVmlinuxBtf : nullptr;
        bpf_object* obj = bpf_object__open_mem(bytes.data(), bytes.size(), &opts);
        if (!obj) {
            int e = errno;
            return err(make_error("ebpf.loading_object", {}, loader_error_text(-e)));
        }
        loaded->object.reset(obj);
    }
    bpf_object* obj = loaded->object.get();

    // Only the requested programs go into the kernel; libbpf 1.x loads them
    // all in one step, so the checks of each come first.
    bpf_program* p = nullptr;
    // Programs autoload by default, so all are switched off first. With only exec selected,
    // vm_on_exec is then the single one switched on again.
    bpf_object__for_each_program(p, obj) bpf_program__set_autoload(p, false);
    for (const ProgramRow& row : kPrograms) {
        if (!(sel.*row.on)) continue;
        VL_TRY(bpf_program * prog, find_tracepoint_program(obj, row.prog));
        bpf_program__set_autoload(prog, true);
    }
    if (int rc = bpf_object__load(obj); rc != 0) {
        LoadFailure f = find_load_failure(capture.text());
        if (!f.prog.empty()) {
            return err(make_error("ebpf.loading_program", {{"prog", f.prog}},
                                  f.cause.empty() ? loader_error_text(rc) : f.cause));
        }
        return err(make_error("ebpf.loading_object", {}, loader_error_text(rc)));
    }

    for (const ProgramRow& row : kPrograms) {
        if (!(sel.*row.on)) continue;
        VL_TRY_VOID(attach_tracepoint_program(*loaded, row.prog, row.category, row.name));
    }

    bpf_map* map = bpf_object__find_map_by_name(obj, kMapName);
    if (!map) return err(make_error("ebpf.map_missing", {{"map", kMapName}}));

    auto sink = std::make_unique<detail::Sink>();
    sink->sender = std::move(sender);
    sink->own_pid = requested.own_pid;
    // libbpf keeps the sink's bare address. Moving the unique_ptr into the reader state later
    // leaves the Sink itself where it is, so the address stays valid.
    ring_buffer* rb = ring_buffer__new(bpf_map__fd(map), detail::on_ring_record, sink.get(), nullptr);
    if (!rb) {
        int e = errno;
        return err(make_error("ebpf.opening_ringbuf", {}, loader_error_text(-e)));
    }

    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The state is move-only, but the shared pointer makes the lambda copyable. If the thread
    // cannot start, the state is destroyed here in reverse member order, so the ring goes before
    // the sink and the object it uses.
    auto state = std::make_shared<detail::ReaderState>();
    state->ring.reset(rb);
    state->object = std::move(loaded);
    state->sink = std::move(sink);
    state->stop = stop;
    try {
        // The reader moves the contents into its own parameter and releases them on its own
        // thread; the handle shares only the stop flag.
        std::thread reader = spawn_named("ebpf-sensores", [state] { detail::ebpf_event_reader(std::move(*state)); });
        return SensorHandle(std::move(stop), std::move(reader));
    } catch (const std::system_error& e) {
        return err(make_error("ebpf.thread_failed", {}, e.code().message()));
    }
}

}  // namespace vorlandmere::ebpf
