// What the control socket (and later the console client) asks of modules
// outside the core: the firewall's status, confirm, revert, C2 removal and
// change counter, the signature update and the telemetry batch. The modules
// that own them replace these hooks; until then the placeholders below
// answer from the configuration alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorlandmere/base/result.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/config/fwrule.hpp"
#include "vorlandmere/records/firewall_estado.hpp"
#include "vorlandmere/records/telemetry.hpp"

namespace vorlandmere::service {

struct ServiceState;

// A counter raised with a wake-up of every waiter.
class Generation {
public:
    uint64_t value() const;
    void raise();
    // Waits until the value is above `seen` or `until` has passed; gives
    // the value then.
    uint64_t wait_beyond(uint64_t seen, std::chrono::steady_clock::time_point until) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable grown_;
    uint64_t value_ = 0;
};

// What is waiting to be sent as telemetry: the batch of detection records
// and the samples, each by its digest and recorded size.
struct TelemetryPending {
    records::Lote lote;
    std::vector<records::MuestraPendiente> muestras;
};

struct OperationHooks {
    // The firewall's status record; never fails.
    std::function<records::FirewallEstado(ServiceState&)> collect_firewall_estado;
    // Confirms or reverts the change on probation; the error is the text
    // the caller is shown.
    std::function<Result<void, std::string>(ServiceState&)> confirm_firewall_change;
    std::function<Result<void, std::string>(ServiceState&)> revert_firewall_change;
    // Takes a single address off the C2 block list: true when it was on it.
    std::function<bool(ServiceState&, const config::FwAddress&)> unblock_c2_address;
    // The count of firewall changes applied, confirmed or reverted, and the
    // wait for it to grow beyond a value read before.
    std::function<uint64_t(ServiceState&)> firewall_generation;
    std::function<void(ServiceState&, uint64_t seen, std::chrono::steady_clock::time_point until)>
        wait_firewall_generation;

    // One update check: the serial of a newer bundle installed, none when
    // the signatures were up to date, or the error text. Gives up waiting on
    // a server once `stop` is set.
    std::function<Result<std::optional<uint32_t>, std::string>(ServiceState&, const std::atomic<bool>& stop)>
        check_updates;
    std::function<Result<TelemetryPending, std::string>(ServiceState&)> telemetry_collect;
    std::function<Result<records::Entrega, std::string>(ServiceState&, const std::atomic<bool>& stop)>
        send_telemetry;
};

// The placeholders: the firewall status from the configuration in force
// (nothing applied, nft not looked for), confirm and revert finding nothing
// pending, no C2 entry to remove, `generation` as the change counter;
// updates disabled, nothing collected, every send failing.
OperationHooks placeholder_operations(std::shared_ptr<Generation> generation = std::make_shared<Generation>());

// What the `[firewall]` section alone says: the placeholder status, and the
// configured fields of the firewall's own.
records::FirewallEstado firewall_estado_from_config(const config::Firewall& section);

}  // namespace vorlandmere::service
