// Starting and stopping the behaviour sensors: whether they run at all, the
// eBPF load with its reader thread, and the policy thread; plugged into the
// service core through its sensors hooks. A start never fails towards the
// service: every problem is logged and leaves an instance without sensors.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "vorlandmere/base/channel.hpp"
#include "vorlandmere/base/result.hpp"
#include "vorlandmere/ebpf/sensors.hpp"
#include "vorlandmere/sensors/policy.hpp"
#include "vorlandmere/service/modules.hpp"

namespace vorlandmere::sensors {

using SensorLoader =
    std::function<Result<ebpf::SensorHandle, ebpf::EbpfError>(const ebpf::SensorSelection&, Sender<SensorEvent>)>;

struct StartSetup {
    // Only its presence is checked: the kernel's type information.
    std::string btf_path = "/sys/kernel/btf/vmlinux";
    SensorLoader load;  // unset: the built-in programs
    PolicySetup policy;
};

// The running sensors, or none. Discarding it stops them.
class SensorsInstance {
public:
    explicit SensorsInstance(service::StatePtr state) : state_(std::move(state)) {}
    SensorsInstance(const SensorsInstance&) = delete;
    SensorsInstance& operator=(const SensorsInstance&) = delete;
    ~SensorsInstance() { stop(); }

    bool running() const { return handle_.has_value(); }
    // The reader first (its end closes the channel), then the policy
    // thread, then the sensors-active flag. Later calls do nothing, so an
    // instance discarded after its stop never clears the flag of the
    // instance that replaced it.
    void stop();

private:
    friend std::unique_ptr<SensorsInstance> sensors_start(const service::StatePtr&, StartSetup);
    service::StatePtr state_;
    std::optional<ebpf::SensorHandle> handle_;
    std::optional<std::thread> policy_;
    bool stopped_ = false;
};

std::unique_ptr<SensorsInstance> sensors_start(const service::StatePtr& state, StartSetup setup = {});
void sensors_stop(std::unique_ptr<SensorsInstance> instance);

// Fills the core's sensors_start and sensors_stop hooks.
void install_sensor_hooks(service::ModuleHooks& hooks, StartSetup setup = {});

}  // namespace vorlandmere::sensors
