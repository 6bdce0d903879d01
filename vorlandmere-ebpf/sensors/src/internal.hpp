// Pieces shared by the loader and the reader thread.
#pragma once

#include <bpf/libbpf.h>

#include <atomic>
#include <memory>
#include <vector>

#include "vorlandmere/base/channel.hpp"
#include "vorlandmere/ebpf/events.hpp"

namespace vorlandmere::ebpf::detail {

struct ObjectCloser {
    void operator()(bpf_object* o) const { bpf_object__close(o); }
};
struct LinkCloser {
    void operator()(bpf_link* l) const { bpf_link__destroy(l); }
};
struct RingCloser {
    void operator()(ring_buffer* r) const { ring_buffer__free(r); }
};

// The opened object with the links that keep its programs attached. The
// links go first: a program stays in the kernel while a link holds it.
struct LoadedObject {
    std::unique_ptr<bpf_object, ObjectCloser> object;
    std::vector<std::unique_ptr<bpf_link, LinkCloser>> links;
    LoadedObject() = default;
    LoadedObject(const LoadedObject&) = delete;
    LoadedObject& operator=(const LoadedObject&) = delete;
    ~LoadedObject() {
        links.clear();
        object.reset();
    }
};

// What the ring-buffer callback needs; its address is given to libbpf, so it
// lives on the heap and never moves.
struct Sink {
    Sender<SensorEvent> sender;
    uint32_t own_pid = 0;
    bool receiver_gone = false;
};

// Everything the reader thread owns for its whole life.
struct ReaderState {
    std::unique_ptr<LoadedObject> object;
    std::unique_ptr<Sink> sink;
    std::unique_ptr<ring_buffer, RingCloser> ring;
    std::shared_ptr<std::atomic<bool>> stop;
};

// The ring-buffer callback: decodes, drops the own process, opens the pidfd
// and sends. Returns -1 (ending the drain) once the receiver is gone.
int on_ring_record(void* ctx, void* data, size_t size) noexcept;

// Body of "ebpf-sensores": polls the ring until the stop flag is set or the
// receiver is gone, then releases ring, object and sender in that order.
void ebpf_event_reader(ReaderState state);

}  // namespace vorlandmere::ebpf::detail
