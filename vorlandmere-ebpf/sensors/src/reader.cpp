#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "internal.hpp"
#include "vorlandmere/ebpf/log_targets.hpp"
#include "vorlandmere/ebpf/sensors.hpp"
#include "vorlandmere/base/proc.hpp"
#include "vorlandmere/log/log.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::ebpf::detail {

namespace {

constexpr int kPollTimeoutMs = 500;
// After records came, the next wait is short: during a burst the programs
// wake the reader only once per 5 ms (sensors.bpf), and the records between
// wake-ups are found by the read that follows this wait.
constexpr int kFollowTimeoutMs = 10;
constexpr auto kErrorPause = std::chrono::milliseconds(200);

// The link read while the process runs: once it has ended, its pid may
// name another process by the time the link is read, so a link is kept only
// when the process was still running after the read.
std::optional<std::string> exe_link_while_running(const SensorEvent& ev) {
    auto link = read_link_lossy("/proc/" + std::to_string(ev.pid) + "/exe");
    pollfd p{ev.pidfd.get(), POLLIN, 0};
    if (!link || ::poll(&p, 1, 0) != 0) return std::nullopt;
    return link;
}

}  // namespace

int on_ring_record(void* ctx, void* data, size_t size) noexcept {
    auto* sink = static_cast<Sink*>(ctx);
    // Called from libbpf's C code: nothing may escape. A record that cannot
    // be decoded for want of memory is lost like one the ring had no room for.
    try {
        auto ev = decode_record({static_cast<const uint8_t*>(data), size}, sink->own_pid);
        if (!ev) return 0;
        // Taken now, while the pid still names the process that acted.
        ev->pidfd = open_pidfd(static_cast<int>(ev->pid));
        if (ev->kind == SensorEventKind::Exec && ev->pidfd && exec_path_hides_program(ev->filename))
            ev->exe_path = exe_link_while_running(*ev);
        if (sink->sender.send(std::move(*ev))) {
            sink->receiver_gone = true;
            return -1;
        }
    } catch (const std::bad_alloc&) {
    }
    return 0;
}

void ebpf_event_reader(ReaderState st) {
    const int fd = ring_buffer__epoll_fd(st.ring.get());
    bool following = false;
    while (!st.stop->load(std::memory_order_acquire)) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, following ? kFollowTimeoutMs : kPollTimeoutMs);
        if (r < 0) {
            int e = errno;
            if (e == EINTR) continue;
            log::event_key(log::Level::Error, log_target::kEbpf, "ebpf.poll_error", {{"error", i18n::os_error_text(e)}});
            std::this_thread::sleep_for(kErrorPause);
            continue;
        }
        // Read after a timeout too: records made without a wake-up do not
        // make the descriptor ready.
        const int n = ring_buffer__consume(st.ring.get());
        if (st.sink->receiver_gone) break;
        following = r > 0 || n > 0;
    }
    st.ring.reset();
    st.object.reset();
    st.sink.reset();
    st.stop.reset();
}

}  // namespace vorlandmere::ebpf::detail
