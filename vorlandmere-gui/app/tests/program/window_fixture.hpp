// The window program as a process on the X server this test program runs
// under (tests/program/xvfb-run.sh), for every program test of the window:
//
//   Program            starts the test build (`vorlandmere-anv-test`) with a
//                      state dump, reads the dump, finds the window's X id,
//                      takes screenshots and sends clicks and keys through
//                      the X server (x_window.py over python3-xlib).
//   AgainstTheService  the same against the real service in the test's own
//                      mount namespace.
//   AgainstTheFake     the same against the scripted fake service on the
//                      control socket's fixed path, in the test's own mount
//                      namespace; the fake's recorded requests are at hand.
//
// The dump (rewritten every 50 ms) holds, besides a few fixed fields
// ("requests", the kind of every request sent, and "ticks", the reply
// timer's ticks, written together: what the window asked per tick is
// counted in ticks, which a busy machine only makes late):
//   "root"   every property of the root window by name; a list gives its
//            row count
//   "items"  each named item of the window (objectName) by name, as a list
//            in tree order of {x, y, width, height} in window coordinates,
//            "visible", "enabled" and, where the item has them, "text",
//            "displayText" (what a combo box or a hidden field shows),
//            "checked" and "selectedText"
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorlandmere/base/process.hpp"
#include "vorlandmere/client/exchange.hpp"
#include "vorlandmere/client/testing/fake_service.hpp"
#include "vorlandmere/service/testing/service_fixture.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::gui::testing {

using namespace std::chrono_literals;

// Runs a tool found on PATH, for at most 20 seconds.
Result<RunOutput, ProcessError> tool(const std::vector<std::string>& argv);

// $DISPLAY, or empty.
std::string display();

struct Rgb {
    int r = 0, g = 0, b = 0;
    // "#rrggbb".
    static Rgb hex(std::string_view text);
    // Each channel within `tolerance` of the other's.
    bool near(const Rgb& other, int tolerance) const;
    std::string str() const;
    bool operator==(const Rgb&) const = default;
};
void PrintTo(const Rgb& c, std::ostream* os);

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    // An item's place from the dump ({x, y, width, height}).
    static Rect of(const nlohmann::json& place);
};

// A window's pixels as the X server holds them.
class Screenshot {
public:
    Screenshot() = default;
    Screenshot(int width, int height, std::vector<std::uint8_t> rgb);
    // Reads a binary PPM; an empty shot when it cannot.
    static Screenshot read_ppm(const std::string& path);

    bool empty() const { return width_ == 0 || height_ == 0; }
    int width() const { return width_; }
    int height() const { return height_; }
    // The colour at (x, y) of the window; black outside it.
    Rgb at(int x, int y) const;
    // How many pixels of `area` are within `tolerance` of `colour`.
    int count_near(const Rect& area, const Rgb& colour, int tolerance) const;
    // Saved next to the test's other output when a check fails.
    bool write_ppm(const std::string& path) const;

private:
    int width_ = 0, height_ = 0;
    std::vector<std::uint8_t> rgb_;
};

class Program : public ::testing::Test {
protected:
    void SetUp() override;

    // Starts the window; `env` adds to a display, the test's own
    // configuration (`config_`: state folders in the test's folder), a home
    // folder and the dump (a later value for a name replaces the default
    // one). A `uid` other than 0 runs it as that user
    // (group 65534), with the test's folder and a copy of the X
    // authority made its own.
    void start(std::vector<std::string> args, std::vector<std::string> env = {}, bool with_home = true,
               uid_t uid = 0);

    std::string dump_path() const { return dir_ / "state.json"; }
    std::optional<nlohmann::json> state() const;
    // The dump once `pred` holds for it (a failed expectation, and the last
    // dump, when it does not within `limit`).
    nlohmann::json state_when(const std::function<bool(const nlohmann::json&)>& pred,
                              std::chrono::milliseconds limit = 15s);
    nlohmann::json visible_state();
    // The dump once `pred` holds and the `index`th item named `name` has
    // kept its place for 200 ms: layouts place items a frame or a reply
    // after a dump may first show them, and a click must hit where the
    // item stays.
    nlohmann::json settled_item(const std::string& name, const std::function<bool(const nlohmann::json&)>& pred,
                                std::size_t index = 0);

    // The named item of a dump (the `index`th of that name), or null.
    static nlohmann::json item(const nlohmann::json& state, const std::string& name, std::size_t index = 0);

    // The X id of the first window whose title holds `title`.
    std::string window_id(const std::string& title);
    // The X id of the window the dump describes.
    std::string window_of(const nlohmann::json& state) { return window_id(state.value("title", "")); }

    // The window's pixels; empty (and a failed expectation) when the grab
    // fails.
    Screenshot screenshot(const std::string& id);
    // A left click at window coordinates, after focusing the window.
    void click(const std::string& id, int x, int y);
    // `notches` turns of the mouse wheel at window coordinates: down (the
    // content moves up) when positive, up when negative.
    void wheel(const std::string& id, int x, int y, int notches);
    // A click at the middle of a named item of the dump.
    void click_item(const std::string& id, const nlohmann::json& state, const std::string& name);
    // One chord of keys by X key name ({"Control_L", "2"}, {"Return"}).
    void keys(const std::string& id, const std::vector<std::string>& names);
    // Types `text` key by key on the current layout.
    void type_text(const std::string& id, const std::string& text);
    // Closes the window as a window manager would, by WM_DELETE_WINDOW.
    void close_window(const std::string& id);
    // Resizes the window as a user would.
    void resize_window(const std::string& id, int width, int height);

    vorlandmere::testing::TempDir dir_;
    // A configuration file that does not exist: the factory settings, for
    // the tests of them.
    std::string missing_;
    // The configuration every window of the test gets unless it names
    // another: the signatures, quarantine and event log in the test's own
    // folders, nothing on the machine.
    std::string config_;
    // As root, the test runs in mount and network namespaces of its own, with
    // empty /run, /var/lib and /var/log: a window on the factory settings
    // (or a test that forgets its configuration) writes nothing of the
    // machine's and never meets the machine's service.
    std::optional<service::testing::Sandbox> sandbox_;
    std::optional<service::testing::ServiceProcess> process_;

private:
    void x_window(const std::vector<std::string>& args);
};

// The test's own mount namespace (root only), with the service's runtime
// folder and the test configuration in it.
class InSandbox : public Program {
protected:
    void SetUp() override;
};

// The window against the real service in the test's own mount namespace.
class AgainstTheService : public InSandbox {
protected:
    void SetUp() override;
    void TearDown() override;

    std::optional<service::testing::ServiceProcess> service_;
};

// The window against the scripted fake service. A test calls `serve` with
// its own replies and then `start_window`; requests nobody scripted are
// answered by default replies (an idle status, an empty quarantine, an
// empty event list), so the window's own start-up requests never hang.
class AgainstTheFake : public InSandbox {
protected:
    void TearDown() override;

    // Starts the fake; the first unused entry of `script` that matches a
    // request answers it, before any default reply.
    void serve(std::vector<client::testing::ScriptedReply> script = {});
    // The window on the test configuration, talking to the fake.
    void start_window(std::vector<std::string> args = {}, std::vector<std::string> env = {}, uid_t uid = 0);
    // Ends the window and the fake and removes the window's state dump, so
    // that a test can open the next one (another language or size).
    void end_window();

    // The `cmd` of each request the fake received, in order.
    std::vector<std::string> fake_cmds() const;
    // The requests of one `cmd`, as parsed JSON.
    std::vector<nlohmann::json> fake_requests(const std::string& cmd) const;
    // Waits until the fake received `n` requests of `cmd`.
    bool wait_for_requests(const std::string& cmd, std::size_t n, std::chrono::milliseconds limit = 15s) const;

    // The default replies' data.
    static std::string idle_status_json();

    std::optional<client::testing::FakeService> fake_;
};

}  // namespace vorlandmere::gui::testing
