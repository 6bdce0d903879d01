/*
 * Runs the window program as a child process for googletest tests, and lets a test watch and drive
 * it from outside. State comes back through a JSON dump file that is polled until a predicate
 * holds; input and screenshots go through an external script that addresses the window by X id. A
 * test therefore starts the process, waits for a state, finds the id from the title in that state,
 * then clicks or types. Set-up runs in layers: display and configuration, the sandbox folder, then
 * a real or scripted service before the window. Teardown ends the window before its service.
 */
#include "window_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

namespace vorlandmere::gui::testing {

using client::testing::FakeService;
using client::testing::FakeServiceOptions;
using client::testing::ScriptedReply;
using client::testing::ok_reply;
using service::testing::ServiceOptions;
using service::testing::ServiceProcess;
using service::testing::wait_until;

Result<RunOutput, ProcessError> tool(const std::vector<std::string>& argv) {
    RunOptions o;
    o.search_path = true;
    o.time_limit = std::chrono::seconds(20);
    return run_process(argv, o);
}

std::string display() {
    // getenv gives null for an unset name, and a std::string must not be built from null.
    const char* d = std::getenv("DISPLAY");
    return d ? d : "";
}

Rgb Rgb::hex(std::string_view text) {
    if (text.starts_with('#')) text.remove_prefix(1);
    // The view need not end in a null byte, so it is copied for strtoul. "#1a2b3c" becomes
    // 0x1a2b3c and splits into 26, 43, 60; text with no hex digits gives 0, black.
    const unsigned long v = std::strtoul(std::string(text).c_str(), nullptr, 16);
    return Rgb{static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff)};
}

bool Rgb::near(const Rgb& o, int tolerance) const {
    return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance && std::abs(b - o.b) <= tolerance;
}

std::string Rgb::str() const {
    // Room for '#', six digits and the closing null. The masks below keep each channel to two
    // digits.
    char out[8];
    std::snprintf(out, sizeof out, "#%02x%02x%02x", r & 0xff, g & 0xff, b & 0xff);
    return out;
}

// googletest finds this by argument-dependent lookup, so a failed comparison shows the colour as
// "#1a2b3c".
void PrintTo(const Rgb& c, std::ostream* os) { *os << c.str(); }

Rect Rect::of(const nlohmann::json& place) {
    // item() gives null for a missing item; that becomes an all-zero Rect, which click_item
    // detects by its width.
    if (!place.is_object()) return {};
    // Coordinates are read as doubles and cut toward zero, so 10.7 becomes 10; an absent key
    // counts as 0.
    const auto num = [&](const char* k) { return static_cast<int>(place.value(k, 0.0)); };
    return Rect{num("x"), num("y"), num("width"), num("height")};
}

Screenshot::Screenshot(int width, int height, std::vector<std::uint8_t> rgb)
    : width_(width), height_(height), rgb_(std::move(rgb)) {
    // Keeps the invariant at() indexes by: three bytes for each pixel. A buffer of another size
    // leaves an empty shot.
    if (rgb_.size() != static_cast<std::size_t>(width_) * height_ * 3) *this = Screenshot();
}

Screenshot Screenshot::read_ppm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, max = 0;
    // A maximum of 255 means one byte per channel, the only layout the pixel buffer holds.
    if (!(in >> magic >> w >> h >> max) || magic != "P6" || max != 255 || w <= 0 || h <= 0) return {};
    // Exactly one byte is dropped: skipping further whitespace could swallow pixel bytes that
    // happen to equal a blank or newline.
    in.get();  // the one blank after the header
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    if (!in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()))) return {};
    return Screenshot(w, h, std::move(rgb));
}

Rgb Screenshot::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
    // Rows are stored top to bottom without padding. In a shot 100 wide, (5, 2) starts at byte (2
    // * 100 + 5) * 3 = 615.
    const std::size_t i = (static_cast<std::size_t>(y) * width_ + x) * 3;
    return Rgb{rgb_[i], rgb_[i + 1], rgb_[i + 2]};
}

int Screenshot::count_near(const Rect& area, const Rgb& colour, int tolerance) const {
    int n = 0;
    // The area is clipped to the shot, so x = -5 with width 20 covers columns 0 to 14. Without
    // clipping, the black that at() returns outside would count as a match for dark colours.
    for (int y = std::max(0, area.y); y < std::min(height_, area.y + area.height); ++y)
        for (int x = std::max(0, area.x); x < std::min(width_, area.x + area.width); ++x)
            if (at(x, y).near(colour, tolerance)) ++n;
    return n;
}

bool Screenshot::write_ppm(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "P6\n" << width_ << " " << height_ << "\n255\n";
    out.write(reinterpret_cast<const char*>(rgb_.data()), static_cast<std::streamsize>(rgb_.size()));
    return static_cast<bool>(out);
}

// ---------------------------------------------------------------------------

void Program::SetUp() {
    if (display().empty()) GTEST_SKIP() << "needs an X server (run under xvfb-run)";
    missing_ = dir_ / "missing.toml";
    // The sandbox comes before the configuration, because its root decides where that
    // configuration is written.
    if (service::testing::running_as_root()) sandbox_.emplace();
    const std::string root = sandbox_ ? sandbox_->root() : dir_.path();
    config_ = service::testing::write_test_config(root);
}

void Program::start(std::vector<std::string> args, std::vector<std::string> env, bool with_home, uid_t uid) {
    ServiceOptions o;
    o.args = std::move(args);
    o.uid = uid;
    // A scale factor of 1 keeps Qt's item coordinates equal to X pixels, so places from the dump
    // serve for clicks and screenshots.
    o.env = {"DISPLAY=" + display(), "ANV_TEST_DUMP=" + dump_path(), "VORLANDMERE_ANV_CONFIG=" + config_,
             "QT_SCALE_FACTOR=1", "XDG_RUNTIME_DIR=" + dir_.path()};
    if (with_home) o.env.push_back("HOME=/home/ana");
    if (const char* auth = std::getenv("XAUTHORITY")) {
        std::string path = auth;
        if (uid != 0) {
            // The X server's cookie file is root's alone.
            path = dir_ / "Xauthority";
            vorlandmere::testing::write_file(path, vorlandmere::testing::read_file(auth));
            EXPECT_EQ(::chown(path.c_str(), uid, 65534), 0);
            EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
        }
        o.env.push_back("XAUTHORITY=" + path);
    }
    if (uid != 0) {
        // The window, running as this user, has to create its dump in this folder.
        EXPECT_EQ(::chown(dir_.path().c_str(), uid, 65534), 0);
    }
    for (auto& e : env) {
        // The name keeps its '=', so "HOME=" replaces only HOME and not a variable that merely
        // begins with those letters. Entries are taken in order, so the last of two with the same
        // name wins.
        const auto name = e.substr(0, e.find('=') + 1);
        std::erase_if(o.env, [&](const std::string& have) { return have.starts_with(name); });
        o.env.push_back(std::move(e));
    }
    process_.emplace(VORLANDMERE_ANV_TEST, o, dir_.path());
}

std::optional<nlohmann::json> Program::state() const {
    std::ifstream in(dump_path());
    if (!in) return std::nullopt;
    // With exceptions off, a dump caught half written parses as discarded and counts as no state
    // yet; state_when simply polls again.
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

nlohmann::json Program::state_when(const std::function<bool(const nlohmann::json&)>& pred,
                                   std::chrono::milliseconds limit) {
    std::optional<nlohmann::json> last;
    wait_until(
        [&] {
            last = state();
            return last && pred(*last);
        },
        limit);
    // The predicate runs once more on the last dump, so one that keeps state of its own must give
    // the same answer when asked twice.
    EXPECT_TRUE(last && pred(*last)) << (last ? last->dump() : "no state") << "\n"
                                     << (process_ ? process_->err() : "");
    return last.value_or(nlohmann::json::object());
}

nlohmann::json Program::visible_state() {
    return state_when([](const nlohmann::json& j) { return j.value("window_visible", false); });
}

nlohmann::json Program::settled_item(const std::string& name, const std::function<bool(const nlohmann::json&)>& pred,
                                     std::size_t index) {
    nlohmann::json place;
    // Both variables outlive the single polls: `place` is the last position seen and `since` the
    // moment it last changed.
    auto since = std::chrono::steady_clock::now();
    return state_when([&](const nlohmann::json& s) {
        if (!pred(s)) return false;
        nlohmann::json now = item(s, name, index);
        // Only the four numbers are compared, so a change of text or of the enabled flag doesn't
        // restart the 200 ms.
        if (now.is_object()) now = {now["x"], now["y"], now["width"], now["height"]};
        if (now != place) {
            place = now;
            since = std::chrono::steady_clock::now();
            return false;
        }
        // A missing item stays null, equal to the initial `place`, and must not pass as settled;
        // only a found one is an array.
        return now.is_array() && std::chrono::steady_clock::now() - since >= 200ms;
    });
}

nlohmann::json Program::item(const nlohmann::json& state, const std::string& name, std::size_t index) {
    // Keys are checked first because operator[] on a const json object requires the key to exist.
    if (!state.contains("items") || !state["items"].contains(name)) return nullptr;
    const auto& all = state["items"][name];
    return index < all.size() ? all[index] : nullptr;
}

std::string Program::window_id(const std::string& title) {
    // An empty title would be found in every line and give the id of some unrelated window.
    if (title.empty()) return "";
    auto out = tool({"xwininfo", "-root", "-tree"});
    if (!out.is_ok()) return "";
    std::istringstream lines(out->out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(title) == std::string::npos) continue;
        // The id leads its line in xwininfo's tree, as in 0x1c00007 "Title": ..., so the first
        // "0x" is the id even when a size such as 300x200 follows.
        const auto start = line.find("0x");
        if (start != std::string::npos) return line.substr(start, line.find(' ', start) - start);
    }
    return "";
}

// Runs one action of the X script. The first argument is the action's name and also labels
// failures, so `args` must not be empty. A fatal failure here returns only from this function; the
// caller carries on.
void Program::x_window(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VORLANDMERE_PYTHON3, VORLANDMERE_X_WINDOW_PY};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.time_limit = std::chrono::seconds(20);
    auto out = run_process(argv, o);
    ASSERT_TRUE(out.is_ok()) << args.front();
    EXPECT_EQ(out->status(), 0) << args.front() << ": " << out->err;
}

Screenshot Program::screenshot(const std::string& id) {
    const std::string path = dir_ / "shot.ppm";
    // An earlier shot left at this path would otherwise be read as the new one if the grab fails.
    std::remove(path.c_str());
    x_window({"shot", id, path});
    Screenshot shot = Screenshot::read_ppm(path);
    EXPECT_FALSE(shot.empty()) << "no screenshot of " << id;
    return shot;
}

void Program::click(const std::string& id, int x, int y) {
    x_window({"click", id, std::to_string(x), std::to_string(y)});
}

void Program::wheel(const std::string& id, int x, int y, int notches) {
    x_window({"wheel", id, std::to_string(x), std::to_string(y), std::to_string(notches)});
}

void Program::click_item(const std::string& id, const nlohmann::json& state, const std::string& name) {
    const Rect r = Rect::of(item(state, name));
    ASSERT_GT(r.width, 0) << name << " is not in the dump";
    // The middle is rounded down: x = 10 with width 25 clicks at 22.
    click(id, r.x + r.width / 2, r.y + r.height / 2);
}

void Program::keys(const std::string& id, const std::vector<std::string>& names) {
    std::vector<std::string> args = {"keys", id};
    args.insert(args.end(), names.begin(), names.end());
    x_window(args);
}

void Program::type_text(const std::string& id, const std::string& text) { x_window({"type", id, text}); }

void Program::close_window(const std::string& id) { x_window({"close", id}); }

void Program::resize_window(const std::string& id, int width, int height) {
    x_window({"size", id, std::to_string(width), std::to_string(height)});
}

// ---------------------------------------------------------------------------

void InSandbox::SetUp() {
    Program::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked again
    // here.
    if (IsSkipped()) return;
    if (!sandbox_) GTEST_SKIP() << "needs root for the mount namespace";
    // Creating the folder must succeed, so an existing one fails the test too; the sandbox's own
    // empty /run makes this repeatable.
    ASSERT_EQ(::mkdir("/run/vorlandmere-anv", 0755), 0);
}

// ---------------------------------------------------------------------------

void AgainstTheService::SetUp() {
    InSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ServiceOptions o;
    o.args = {"--config", config_};
    service_.emplace(VORLANDMERE_DOVA, o, sandbox_->root());
    // The window is started only after the socket's path exists, so its first requests have a
    // service to reach.
    ASSERT_TRUE(wait_until(
        [] {
            struct stat st {};
            return ::stat("/run/vorlandmere-anv/vorlandmere-dova.sock", &st) == 0;
        },
        20s))
        << service_->err();
}

void AgainstTheService::TearDown() {
    // TearDown also runs after a skipped or failed SetUp, hence the checks on both processes. The
    // window goes first, while its service is still up.
    if (process_) process_->signal(SIGKILL);
    if (service_) {
        service_->signal(SIGTERM);
        service_->wait(20);
    }
}

// ---------------------------------------------------------------------------

std::string AgainstTheFake::idle_status_json() {
    return R"({"version":"3.8.5","uptime_secs":1,"realtime_enabled":false,"watched_filesystems":0,)"
           R"("hash_signatures":0,"rules":0,"bundles":[],"warnings":[],"quarantine_items":0,)"
           R"("quarantine_bytes":0,"rootkit_last_run_secs":null,"rootkit_findings":0,"sensors_active":false,)"
           R"("sensor_alerts":0,"firewall_active":false})";
}

void AgainstTheFake::TearDown() { end_window(); }

void AgainstTheFake::end_window() {
    if (process_) {
        process_->signal(SIGKILL);
        // The process must be gone before the dump is removed below, or it could write the file
        // again and the next window's first poll would read the old state.
        process_->wait(10);
        process_.reset();
    }
    fake_.reset();
    std::remove(dump_path().c_str());
}

void AgainstTheFake::serve(std::vector<ScriptedReply> script) {
    // The defaults go behind the test's own replies, since the first match answers. They repeat
    // without running out, but cover only these three commands.
    script.push_back(ScriptedReply::reply(ok_reply(idle_status_json())).for_cmd("status").repeated());
    script.push_back(ScriptedReply::reply(ok_reply("[]")).for_cmd("quarantine_list").repeated());
    script.push_back(ScriptedReply::reply(ok_reply("[]")).for_cmd("events").repeated());
    fake_.emplace(FakeServiceOptions{client::kSocketPath, std::move(script), 0});
}

void AgainstTheFake::start_window(std::vector<std::string> args, std::vector<std::string> env, uid_t uid) {
    if (!fake_) serve();
    // Put in front so that a configuration named by the caller comes later and replaces this one
    // in start().
    env.insert(env.begin(), "VORLANDMERE_ANV_CONFIG=" + config_);
    start(std::move(args), std::move(env), true, uid);
}

std::vector<std::string> AgainstTheFake::fake_cmds() const {
    std::vector<std::string> out;
    if (!fake_) return out;
    for (const auto& r : fake_->requests()) {
        const auto j = nlohmann::json::parse(r.bytes, nullptr, false);
        // A request that isn't a JSON object still adds an empty string, so positions match the
        // order of requests; fake_requests leaves such entries out.
        out.push_back(j.is_object() ? j.value("cmd", "") : "");
    }
    return out;
}

std::vector<nlohmann::json> AgainstTheFake::fake_requests(const std::string& cmd) const {
    std::vector<nlohmann::json> out;
    if (!fake_) return out;
    for (const auto& r : fake_->requests()) {
        auto j = nlohmann::json::parse(r.bytes, nullptr, false);
        if (j.is_object() && j.value("cmd", "") == cmd) out.push_back(std::move(j));
    }
    return out;
}

bool AgainstTheFake::wait_for_requests(const std::string& cmd, std::size_t n, std::chrono::milliseconds limit) const {
    // Counts all requests since the fake started, not since this call: to wait for one more after
    // two, pass 3.
    return wait_until([&] { return fake_requests(cmd).size() >= n; }, limit);
}

}  // namespace vorlandmere::gui::testing
