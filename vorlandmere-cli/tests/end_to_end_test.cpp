// The program against the real service: started in the sandbox's mount
// namespace and a network namespace of its own, with the service tests'
// configuration and one hash list.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include "program_in_sandbox.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::zivize {
namespace {

using namespace std::chrono_literals;

const std::string kEicar = R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";
const std::string kEicarSha = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

std::string t(const char* key, const i18n::Args& args = {}) { return i18n::tr_args(i18n::Lang::Es, key, args); }

class EndToEnd : public testing::ProgramInSandbox {
protected:
    void SetUp() override {
        ProgramInSandbox::SetUp();
        if (IsSkipped()) return;
        if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
        const std::string root = sandbox_->root();
        config_ = service::testing::write_test_config(root, {{"engine", {"allow_unsigned_signatures = true"}}});
        vorlandmere::testing::write_file(root + "/signatures/eicar.hdb", kEicarSha + "\tEICAR-Test-File\n");
        ASSERT_EQ(::chmod((root + "/signatures/eicar.hdb").c_str(), 0644), 0);
        // Its own network namespace: a reload never touches the machine's
        // rule set.
        service::testing::ServiceOptions o;
        o.args = {"--net", VORLANDMERE_DOVA, "--config", config_};
        service_.emplace("/usr/bin/unshare", o, root);
        ASSERT_TRUE(service::testing::wait_until(
            [] {
                struct stat st {};
                return ::stat(client::kSocketPath, &st) == 0;
            },
            30s))
            << service_->err();
    }
    void TearDown() override {
        if (service_) {
            service_->signal(SIGTERM);
            EXPECT_EQ(service_->wait(30), 0) << service_->err();
        }
    }
    std::optional<service::testing::ServiceProcess> service_;
};

TEST_F(EndToEnd, ScanQuarantineRestoreEventsReload) {
    auto r = zivize({"estado"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(t("cli.mode.daemon")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  " + t("fw.title") + ": "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Firmas: 1 hash,"), std::string::npos) << r.out;

    const std::string sample = sandbox_->root() + "/muestra.com";
    vorlandmere::testing::write_file(sample, kEicar);
    r = zivize({"analizar", sample});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string marker = "\u2192 " + t("action.result.quarantined", {{"id", ""}});
    const std::size_t at = r.out.find(marker.substr(0, marker.size() - 1));
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(sample));

    r = zivize({"cuarentena", "listar"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_GT(r.out.size(), 32u) << r.out;
    const std::string id = r.out.substr(0, 32);
    EXPECT_NE(r.out.find("EICAR-Test-File\n" + std::string(38, ' ') + sample + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(id), std::string::npos);

    r = zivize({"cuarentena", "restaurar", id});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, t("cli.quarantine.restored", {{"path", sample}}) + "\n");
    EXPECT_EQ(vorlandmere::testing::read_file(sample), kEicar);

    // The service's event-log writer is a thread of its own: the line may
    // land a moment after the scan's reply.
    ASSERT_TRUE(service::testing::wait_until(
        [&] {
            r = zivize({"eventos"});
            return r.out != t("cli.events.none") + "\n";
        },
        10s));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  " + sample + "\n" + std::string(38, ' ') + "EICAR-Test-File\n"), std::string::npos) << r.out;

    r = zivize({"recargar"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, t("cli.reloaded") + "\n");

    // Restored as legitimate: no later scan reports it, through the service
    // or in the program's own process.
    r = zivize({"analizar", sample});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    r = zivize({"cuarentena", "listar"});
    ASSERT_GT(r.out.size(), 32u) << r.out;
    r = zivize({"cuarentena", "restaurar", r.out.substr(0, 32), "--excepcion"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(vorlandmere::testing::read_file(sample), kEicar);
    for (const std::vector<std::string>& scan :
         {std::vector<std::string>{"analizar", sample}, std::vector<std::string>{"--sin-daemon", "analizar", sample}}) {
        r = zivize(scan);
        EXPECT_EQ(r.status, 0) << scan.front() << "\n" << r.out << r.err;
        EXPECT_EQ(r.out.find("EICAR-Test-File"), std::string::npos) << r.out;
        EXPECT_TRUE(std::filesystem::exists(sample));
    }
}

}  // namespace
}  // namespace vorlandmere::zivize
