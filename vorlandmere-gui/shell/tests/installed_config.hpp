// A test fixture for the worker on the installed configuration path: the
// test's own mount namespace with a copy-on-write /etc holding the test
// configuration, the worker started on it, and the real service when a
// test needs one.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "vorlandmere/config/config.hpp"
#include "vorlandmere/gui/worker.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/transport/transport.hpp"

namespace vorlandmere::gui::testing {

using service::testing::Sandbox;
using service::testing::test_config_text;
using vorlandmere::testing::write_file;

inline const std::string kInstalled(config::kDefaultConfigPath);

// The test's own mount namespace with a copy-on-write /etc, so the worker
// may write the installed configuration path.
class InstalledConfig : public ::testing::Test {
protected:
    void SetUp() override {
        if (!service::testing::running_as_root()) GTEST_SKIP() << "needs root for the mount namespace";
        sandbox_.emplace();
        const std::string upper = root() + "/etc-upper", work = root() + "/etc-work";
        ASSERT_EQ(::mkdir(upper.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
        const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
        ASSERT_EQ(::mount("overlay", "/etc", "overlay", 0, options.c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(::mkdir("/run/vorlandmere-anv", 0755), 0);
        ::mkdir("/etc/vorlandmere", 0755);
        ::mkdir("/etc/vorlandmere/vorlandmere-anv", 0755);
        write_config();
    }
    void TearDown() override {
        if (sandbox_) ::umount2("/etc", MNT_DETACH);
    }
    std::string root() const { return sandbox_->root(); }
    // The test configuration (its folders made) at the installed path.
    void write_config(const service::testing::ConfigOverrides& o = {}) {
        service::testing::write_test_config(root(), o);
        write_file(kInstalled, test_config_text(root(), o));
    }

    // Starts the worker on the installed path.
    void start(bool local = false) {
        auto [window, ends] = make_canales();
        window_.emplace(std::move(window));
        thread_ = iniciar_trabajador(std::move(ends), kInstalled, local);
    }
    RespuestaTrabajador ask(PeticionTrabajador request) {
        EXPECT_FALSE(window_->peticiones.send(std::move(request)).has_value());
        auto got = window_->respuestas.recv_timeout(std::chrono::seconds(20));
        EXPECT_TRUE(got.value.has_value());
        if (!got.value) return respuesta::Error{"no reply", false};
        return std::move(*got.value);
    }
    void stop() {
        if (!window_) return;
        window_->peticiones.reset();
        if (thread_.joinable()) thread_.join();
        window_.reset();
    }
    ~InstalledConfig() override { stop(); }

    // Starts the real service on the installed path into `service`; true
    // once its socket is there.
    bool start_service(std::optional<service::testing::ServiceProcess>& service) {
        service::testing::ServiceOptions o;
        o.args = {"--config", kInstalled};
        service.emplace(VORLANDMERE_DOVA, o, root());
        const bool up = service::testing::wait_until(
            [] {
                struct stat st {};
                return ::stat(transport::kControlSocketPath, &st) == 0;
            },
            std::chrono::seconds(20));
        if (!up) ADD_FAILURE() << "the service did not start: " << service->err();
        return up;
    }
    // Ends the worker, then the service, which must end cleanly.
    void stop_service(service::testing::ServiceProcess& service) {
        stop();
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait(30), 0) << service.err();
    }

    std::optional<Sandbox> sandbox_;
    std::optional<Canales> window_;
    std::thread thread_;
};

}  // namespace vorlandmere::gui::testing
