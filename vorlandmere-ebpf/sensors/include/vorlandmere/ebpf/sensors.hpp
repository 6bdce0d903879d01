// Loading the BPF sensor programs into the kernel and the reader thread
// "ebpf-sensores" that hands their records to the policy loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "vorlandmere/base/channel.hpp"
#include "vorlandmere/base/result.hpp"
#include "vorlandmere/ebpf/events.hpp"

namespace vorlandmere::ebpf {

struct SensorSelection {
    uint32_t own_pid = 0;  // records of this process are dropped
    bool exec = false;
    bool modules = false;
    bool ptrace = false;
};

struct EbpfError {
    std::string key;      // catalog key, e.g. "ebpf.loading_program"
    std::string message;  // its text in the process language
    std::string cause;    // the loader's or the system's error; may be empty
    // "message: cause", or the message alone.
    std::string display() const;
    bool operator==(const EbpfError&) const = default;
};

// The running sensors. Releasing it stops them like stop_sensors.
class SensorHandle {
public:
    SensorHandle() = default;
    SensorHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread reader);
    SensorHandle(SensorHandle&& o) noexcept;
    SensorHandle& operator=(SensorHandle&& o) noexcept;
    SensorHandle(const SensorHandle&) = delete;
    SensorHandle& operator=(const SensorHandle&) = delete;
    ~SensorHandle();

    // Sets the stop flag and waits for the reader to end (at most one poll
    // round of 500 ms when idle).
    void stop();
    bool joinable() const { return reader_.joinable(); }

private:
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread reader_;
};

// Loads the embedded object with the selected programs, attaches them and
// starts the reader, which sends every decoded record to `sender`. A
// requested sensor whose tracepoint (or kernel type) this kernel lacks is
// switched off with a warning; tracefs is mounted at /sys/kernel/tracing
// when it is not there. On error nothing is left attached or running.
Result<SensorHandle, EbpfError> ebpf_sensors_load(const SensorSelection& selection, Sender<SensorEvent> sender);

// The same from other object bytes (tests use cut-down objects).
Result<SensorHandle, EbpfError> ebpf_sensors_load_object(std::span<const unsigned char> object,
                                                         const SensorSelection& selection,
                                                         Sender<SensorEvent> sender);

void stop_sensors(SensorHandle handle);

// The compiled BPF object built into the program.
std::span<const unsigned char> embedded_object();

// An unbounded channel for sensor events: the reader never waits on it.
std::pair<Sender<SensorEvent>, Receiver<SensorEvent>> make_sensor_channel();

}  // namespace vorlandmere::ebpf
