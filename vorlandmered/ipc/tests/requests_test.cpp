// The scan, quarantine and event requests over a real socket, with an
// engine whose hash list holds EICAR; callers of another uid are child
// processes switched to 65534.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_util.hpp"
#include "vorlandmere/ipc/dispatch.hpp"
#include "vorlandmere/ipc/events.hpp"
#include "vorlandmere/quarantine/event_log.hpp"
#include "vorlandmere/quarantine/store.hpp"

namespace vorlandmere::ipc {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The raw string keeps the backslash literal, and no newline may follow: the engine knows this
// text by its SHA-256, kEicarSha, which set_up() writes into eicar.hdb. One byte more or less
// gives another digest and no detection.
const std::string kEicar = R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";

// A missing reply is recorded as a failure and becomes a null json, so an empty optional is never
// dereferenced. It has to be EXPECT_TRUE, since ASSERT_TRUE returns no value and would not compile
// in a function that returns json.
json parsed(const std::optional<std::string>& reply) {
    EXPECT_TRUE(reply);
    return reply ? json::parse(*reply) : json();
}

// Counts newlines, so a last line without one is left out. A file that does not exist counts as 0,
// which lets a test take its starting count before the first event is written.
std::size_t line_count(const std::string& path) {
    if (!fs::exists(path)) return 0;
    const std::string text = vorlandmere::testing::read_file(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A file of `owner` in a folder of its own that the owner may write.
std::string owned_file(const std::string& dir, const std::string& name, std::string_view content, uid_t owner) {
    fs::create_directories(dir);
    // Needs root, like the chown of the file below. The folder goes to the owner as well, because
    // moving a file out of it or back into it takes write permission on the folder, not on the
    // file.
    EXPECT_EQ(::chown(dir.c_str(), owner, owner), 0) << dir;
    const std::string path = dir + "/" + name;
    vorlandmere::testing::write_file(path, content);
    ::chmod(path.c_str(), 0644);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    return path;
}

// `path` is only text in the request; the content to scan travels as the descriptor given to
// exchange(). With `act` false the service reports and leaves the file alone.
std::string scan_request(const std::string& path, bool act) {
    return json{{"cmd", "scan_fd"}, {"path", path}, {"act", act}}.dump();
}

class IpcRequests : public IpcServer {
protected:
    void SetUp() override {
        IpcServer::SetUp();
        // GTEST_SKIP in set_up() leaves only that function. Without this check the lines below
        // would use a state_ that was never made when the tests do not run as root.
        if (IsSkipped()) return;
        // Stands in for the firewall's hook and only counts its calls. The counter is atomic
        // because the server's threads may run the hook while the test reads it.
        state_->block_c2_from_file = [this](service::ServiceState&, const config::Firewall&, config::ResponseMode,
                                            int, const records::ScanReport&) { c2_calls_.fetch_add(1); };
        events_file_ = state_->current_config()->logging.events_file;
    }

    template <class Change>
    void configure(Change change) {
        // Changes a copy and then swaps the pointer, so a request that still holds the earlier
        // configuration never sees it half changed. It also works while the server runs.
        auto cfg = std::make_shared<config::Config>(*state_->current_config());
        change(*cfg);
        state_->config.store(cfg);
    }

    // One scan_fd of `path` through a descriptor opened here.
    json scan(int conn, const std::string& path, bool act) {
        // The descriptor stays open until exchange() has the reply, and closes when this function
        // returns.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(fd);
        return parsed(exchange(conn, scan_request(path, act), fd.get()));
    }

    std::atomic<int> c2_calls_{0};
    std::string events_file_;
};

// Runs four cases over one connection and one state. Events, stored items and hook calls pile up
// from case to case, so each case compares them with counts taken just before its scan.
TEST_F(IpcRequests, ScanFdActsAsTheResponseRulesSay) {
    start();
    UniqueFd c = connect();
    struct Case {
        const char* name;
        bool act;
        config::ResponseMode mode;
        bool excepted;
        const char* action;  // nullptr: null
        bool file_stays;
        std::size_t new_lines;
    };
    // Row two, traced: the reply says "quarantined", the file is gone, the events file has one
    // more line, the store one more item and the hook one more call. In row four the threat is
    // only alerted: one line and one call, but the file stays and the store does not grow.
    const Case cases[] = {
        {"report only", false, config::ResponseMode::BlockAndQuarantine, false, nullptr, true, 0},
        {"quarantine", true, config::ResponseMode::BlockAndQuarantine, false, "quarantined", false, 1},
        {"excepted digest", true, config::ResponseMode::BlockAndQuarantine, true, nullptr, true, 0},
        {"block is an alert", true, config::ResponseMode::Block, false, "alerted", true, 1},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The server is already running, so the new mode and exceptions have to take effect on the
        // next request, without a restart. The list is set in every case, which also clears the
        // digest after the excepted one.
        configure([&](config::Config& cfg) {
            cfg.response.default_mode = k.mode;
            cfg.response.excepciones_sha256 = k.excepted ? std::vector<std::string>{kEicarSha} : std::vector<std::string>{};
        });
        // Each case gets a name of its own, eicar0 to eicar3, so the check that the file stays or
        // goes cannot be met by a file left from an earlier case.
        const std::string path = owned_file(*sandbox_ / "scan", "eicar" + std::to_string(n++), kEicar, 0);
        const std::size_t lines = line_count(events_file_), items = quarantine::store_list(state_->quarantine)->size();
        const int c2_before = c2_calls_.load();

        const json j = scan(c.get(), path, k.act);
        // Fatal, because the checks below read inside `data`, which a refused request does not
        // fill with a report.
        ASSERT_EQ(j["ok"], true) << j;
        EXPECT_EQ(j["data"]["report"]["sha256"], kEicarSha);
        // Declared legitimate: not reported either.
        EXPECT_EQ(j["data"]["report"]["detections"].size(), k.excepted ? 0u : 1u);
        if (k.action)
            EXPECT_EQ(j["data"]["action"]["action"], k.action) << j["data"]["action"];
        else
            EXPECT_TRUE(j["data"]["action"].is_null()) << j["data"]["action"];
        EXPECT_EQ(fs::exists(path), k.file_stays);
        EXPECT_EQ(line_count(events_file_), lines + k.new_lines);
        // An item is added exactly when the file goes: a file that vanished without reaching the
        // store would fail here.
        EXPECT_EQ(quarantine::store_list(state_->quarantine)->size(), items + (k.file_stays ? 0 : 1));
        // Root's acting scans reach the firewall's hook.
        EXPECT_EQ(static_cast<std::size_t>(c2_calls_.load() - c2_before), k.new_lines);
    }

    // A clean file acted on: no action.
    const std::string clean = owned_file(*sandbox_ / "scan", "clean", "nothing here\n", 0);
    EXPECT_TRUE(scan(c.get(), clean, true)["data"]["action"].is_null());
}

// Both requests fail on the same connection, so the second also shows that a refused request does
// not end the conversation.
TEST_F(IpcRequests, ScanFdWithoutAFileDescriptor) {
    start();
    UniqueFd c = connect();
    const json none = parsed(exchange(c.get(), scan_request("/x", true)));
    EXPECT_EQ(none["ok"], false);
    EXPECT_EQ(none["error"], es("svc.ipc.no_fd"));
    // The text is spelled out besides the lookup above: es() reads the same catalog as the
    // service, so by itself it would accept any wording, even a wrong one.
    EXPECT_EQ(none["error"], "falta el descriptor del archivo");

    const std::string dir = *sandbox_ / "folder";
    fs::create_directories(dir);
    // A valid descriptor, but of a folder. It is refused although `act` is false, so the check on
    // the kind of file does not depend on acting.
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const json folder = parsed(exchange(c.get(), scan_request(dir, false), d.get()));
    EXPECT_EQ(folder["ok"], false);
    EXPECT_EQ(folder["error"], es("engine.error.not_regular", {{"path", dir}}));
}

TEST_F(IpcRequests, OnlyTheOwnerActsOnAFile) {
    const std::string roots = owned_file(*sandbox_ / "root-dir", "eicar", kEicar, 0);
    const std::string own = owned_file(*sandbox_ / "nobody-dir", "eicar", kEicar, kNobody);
    ::chmod((*sandbox_ / "nobody-dir").c_str(), 0755);
    // Made before the child, which keeps a reference to it, and before start(), so that the fork
    // happens while no server thread runs.
    Gate gate;
    ASSERT_GE(gate.read_end, 0);
    // The body runs in the child, where a gtest failure would not reach this process. Each failed
    // step therefore returns its own number, and the parent compares the reported text with "0".
    HeldChild nobody(kNobody, status_after(gate, [&] {
        auto conn = transport::connect_control_socket(socket_);
        if (conn.is_err()) return 2;
        auto ask = [&](const std::string& path) {
            // The child opens the file under its own uid. Root's file has mode 0644, so this
            // succeeds, and the refusal that follows is about who owns the file, not about a
            // missing descriptor.
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            auto reply = exchange(conn->get(), scan_request(path, true), fd.get());
            return reply ? json::parse(*reply) : json();
        };
        // Someone else's file: the threat is named, and why nothing was done.
        const json refused = ask(roots);
        // `ok` is true even here: the scan itself worked and its report is given. The refusal
        // shows only in `action`, as quarantine_failed with the reason.
        if (refused["ok"] != true || refused["data"]["report"]["detections"][0]["name"] != "EICAR-Test-File" ||
            refused["data"]["action"]["action"] != "quarantine_failed" ||
            refused["data"]["action"]["reason"] != "sólo el dueño del archivo o el administrador pueden ponerlo en cuarentena")
            return 3;
        const json mine = ask(own);
        if (mine["ok"] != true || mine["data"]["action"]["action"] != "quarantined") return 4;
        // `after` 0 asks from the start of the ring. The scan of root's file must leave nothing
        // this caller can see, so the one event is that of its own file.
        auto recent = exchange(conn->get(), R"({"cmd":"recent_events","after":0})");
        if (!recent) return 5;
        const json events = json::parse(*recent)["data"]["events"];
        if (events.size() != 1 || events[0]["event"]["path"] != own) return 6;
        return 0;
    }));
    start();
    gate.open(1);
    // Any other text names the step that failed: "4" means its own file was not quarantined, and
    // "gate" that the child was never let through. The files are looked at only after this.
    EXPECT_EQ(nobody.report(), "0");
    EXPECT_TRUE(fs::exists(roots));
    EXPECT_FALSE(fs::exists(own));
    // Scans another user asked for never feed the block list.
    EXPECT_EQ(c2_calls_.load(), 0);
}

// A null `dest` asks for the place the item came from, and a path for another one. By default
// nothing in the way may be overwritten.
std::string restore(const std::string& id, json dest = nullptr, bool overwrite = false) {
    return json{{"cmd", "quarantine_restore"}, {"id", id}, {"dest", dest}, {"overwrite", overwrite}}.dump();
}

class IpcRestore : public IpcRequests {
protected:
    // An item of `owner` quarantined from a folder of its own.
    records::Item quarantined(const std::string& dir, const std::string& name, uid_t owner) {
        const std::string path = owned_file(dir, name, kEicar, owner);
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        // Goes straight to the store and not through the socket, so the item exists without a scan
        // request, whoever its owner is and whether or not the server runs.
        auto item = quarantine::store_add(state_->quarantine, fd.get(), path, {}, records::Source::OnDemand);
        EXPECT_TRUE(item.is_ok());
        return item.is_ok() ? item.value() : records::Item{};
    }
};

// Five items go in: four of nobody and one of root. Nobody gets `back` restored and is refused on
// the others, so the store ends with four.
TEST_F(IpcRestore, UsersRestoreTheirOwnItemsToWhereTheyCameFrom) {
    configure([](config::Config& cfg) { cfg.quarantine.users_can_restore = true; });
    const std::string home = *sandbox_ / "home";
    const auto back = quarantined(home, "back", kNobody);
    const auto in_way = quarantined(home, "in-way", kNobody);
    const auto elsewhere = quarantined(home, "elsewhere", kNobody);
    const auto swapped = quarantined(*sandbox_ / "swapped", "f", kNobody);
    const auto roots = quarantined(*sandbox_ / "rootdir", "r", 0);
    // Written after the quarantine because quarantined() puts its own file at this same path
    // first. The content differs from EICAR, so the check at the end can tell whether it was
    // replaced.
    vorlandmere::testing::write_file(home + "/in-way", "already here");

    // The folder the item came from becomes a link to a folder only root may
    // write into.
    const std::string secret = *sandbox_ / "secret";
    fs::create_directories(secret);
    ::chmod(secret.c_str(), 0700);
    // The item still records swapped/f as its origin, but that path now leads into `secret`. A
    // restore that followed the link would leave a file there, which is why the folder must be
    // empty at the end.
    fs::rename(*sandbox_ / "swapped", *sandbox_ / "swapped-old");
    fs::create_directory_symlink(secret, *sandbox_ / "swapped");

    struct Step {
        std::string request;
        std::string expected;  // the reply's error, or empty for success
    };
    // Even with users_can_restore on, a user may not choose the destination, and asking to
    // overwrite does not replace what is in the way. The position in this list is part of the
    // child's exit status.
    const std::vector<Step> steps = {
        {restore(back.id), ""},
        {restore(elsewhere.id, home + "/other"),
         "restaurar archivos en cuarentena requiere administrador"},
        {restore(in_way.id, nullptr, true),
         es("quar.error.destination_exists", {{"path", home + "/in-way"}})},
        {json{{"cmd", "quarantine_delete"}, {"id", roots.id}}.dump(), "ese elemento pertenece a otro usuario"},
    };
    Gate gate;
    ASSERT_GE(gate.read_end, 0);
    HeldChild nobody(kNobody, status_after(gate, [&] {
        auto conn = transport::connect_control_socket(socket_);
        if (conn.is_err()) return 2;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            auto reply = exchange(conn->get(), steps[i].request);
            // 10 to 13 mean that the step got no reply, 20 to 23 that the reply was wrong. A
            // report of "22", for instance, points to the third step, the file in the way.
            if (!reply) return 10 + static_cast<int>(i);
            const json j = json::parse(*reply);
            if (steps[i].expected.empty() ? j["ok"] != true : j["error"] != steps[i].expected) {
                std::fprintf(stderr, "%s\n", reply->c_str());
                return 20 + static_cast<int>(i);
            }
        }
        // Through the link: refused, whatever the text.
        auto through = exchange(conn->get(), restore(swapped.id));
        if (!through || json::parse(*through)["ok"] != false) return 30;
        // Its own items only.
        auto list = exchange(conn->get(), R"({"cmd":"quarantine_list"})");
        if (!list) return 31;
        const json items = json::parse(*list)["data"];
        // Nobody had four items and `back` has left the store, so in-way, elsewhere and swapped
        // remain. Root's item must not be listed.
        if (items.size() != 3) return 32;
        for (const auto& item : items)
            if (item["uid"] != kNobody) return 33;
        return 0;
    }));
    start();
    gate.open(1);
    EXPECT_EQ(nobody.report(), "0");

    struct stat st {};
    ASSERT_EQ(::stat((home + "/back").c_str(), &st), 0);
    // The service runs as root, so a restored file would belong to root unless it were given back
    // to the item's owner.
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(vorlandmere::testing::read_file(home + "/back"), kEicar);
    EXPECT_EQ(vorlandmere::testing::read_file(home + "/in-way"), "already here");
    EXPECT_TRUE(fs::is_empty(secret));
    EXPECT_FALSE(fs::exists(home + "/other"));
    // Root sees every item left: the three refused and root's own.
    EXPECT_EQ(quarantine::store_list(state_->quarantine)->size(), 4u);
}

// The opposite of the user's case: the item belongs to nobody, a file is in its way and
// users_can_restore is not set here, yet root's request with `overwrite` replaces the file.
TEST_F(IpcRestore, RootRestoresAnywhereAndOverwrites) {
    start();
    UniqueFd c = connect();
    const auto item = quarantined(*sandbox_ / "d", "f", kNobody);
    vorlandmere::testing::write_file(*sandbox_ / "d/f", "in the way");
    const json j = parsed(exchange(c.get(), restore(item.id, nullptr, true)));
    EXPECT_EQ(j["ok"], true) << j;
    EXPECT_EQ(j["data"], *sandbox_ / "d/f");
    EXPECT_EQ(vorlandmere::testing::read_file(*sandbox_ / "d/f"), kEicar);
    const json unknown = parsed(exchange(c.get(), R"({"cmd":"quarantine_delete","id":"0123456789abcdef0123456789abcdef"})"));
    EXPECT_EQ(unknown["error"], es("quar.error.not_found", {{"id", "0123456789abcdef0123456789abcdef"}}));
}

// ----------------------------------------------------------------- events

std::string event_line(int n) {
    // One event as a single line of JSON without its newline, so that callers choose the line
    // ending. `n` goes into the path, as /f1, and keeps the lines distinct.
    return R"({"time":"2026-01-01T00:00:00Z","source":"on_demand","path":"/f)" + std::to_string(n) +
           R"(","sha256":null,"pid":null,"exe":null,"detections":[],"action":{"alerted":null}})";
}

TEST(EventsFile, WindowLinesAndTheMemoryOfUnreadableOnes) {
    vorlandmere::testing::TempDir tmp;
    const std::string path = tmp / "events.jsonl";

    // Exactly the window: read whole, its first line included.
    std::string text = "{\"first\":1}\n";
    const std::string filler = "{\"pad\":\"" + std::string(100, 'x') + "\"}\n";
    while (text.size() + filler.size() <= kEventsWindow - 12) text += filler;
    // Spaces fill up to the window less 12, a blank line that is no entry. The newline and
    // {"last":1} add 11 bytes, and the line below adds the one newline still lacking, so the size
    // is exact.
    text += std::string(kEventsWindow - 12 - text.size(), ' ') + "\n{\"last\":1}";
    text += std::string(kEventsWindow - text.size(), '\n');
    ASSERT_EQ(text.size(), kEventsWindow);
    vorlandmere::testing::write_file(path, text);
    UnreadableMemory memory;
    // The limit is set far above the usual maximum so that the window, and not the number of
    // entries, decides what is read.
    auto whole = read_events_file(path, kEventsMax * 100, memory);
    ASSERT_FALSE(whole.entries.empty());
    EXPECT_EQ(whole.entries.front(), Value::parse(R"({"first":1})"));
    EXPECT_EQ(whole.entries.back(), Value::parse(R"({"last":1})"));

    // One byte more: the window starts a byte in and its first line goes.
    vorlandmere::testing::write_file(path, "{" + text);
    auto cut = read_events_file(path, kEventsMax * 100, memory);
    ASSERT_FALSE(cut.entries.empty());
    // The file's first line is now {{"first":1}, and the window holds all of it but the first
    // brace. That rest would parse as a valid entry, so finding filler in front proves that a cut
    // line is dropped without being tried.
    EXPECT_EQ(cut.entries.front(), Value::parse(filler));
    EXPECT_EQ(cut.entries.size(), whole.entries.size() - 1);

    // Blank lines are neither entries nor unreadable; a bad line counts
    // once, also over a second request; a new one later counts.
    UnreadableMemory fresh;
    // Five lines: an event, one of spaces, one with only a carriage return, a bad one, and an
    // event ending in a carriage return and newline. That makes two entries and one unreadable
    // line.
    vorlandmere::testing::write_file(path, event_line(1) + "\n  \n\r\nnot json\n" + event_line(2) + "\r\n");
    auto first = read_events_file(path, 10, fresh);
    EXPECT_EQ(first.entries.size(), 2u);
    EXPECT_EQ(first.unreadable, 1u);
    EXPECT_EQ(read_events_file(path, 10, fresh).unreadable, 0u);
    {
        // Appending keeps the same file, so the memory of "not json" still holds and only
        // "{broken" is new. The stream is a temporary that closes at the end of the statement,
        // before the next read.
        std::ofstream(path, std::ios::app) << "{broken\n" << event_line(3) << "\n";
    }
    auto later = read_events_file(path, 10, fresh);
    EXPECT_EQ(later.entries.size(), 3u);
    EXPECT_EQ(later.unreadable, 1u);

    // The same text in a new file (rotation): reported again.
    const std::string content = vorlandmere::testing::read_file(path);
    // Renamed and not deleted: while the old file exists, the one written next is certain to be a
    // different file, even with the same path and text. Both bad lines then count again, hence 2.
    fs::rename(path, path + ".1");
    vorlandmere::testing::write_file(path, content);
    EXPECT_EQ(read_events_file(path, 10, fresh).unreadable, 2u);

    // A missing file: nothing, and no failure.
    EXPECT_TRUE(read_events_file(tmp / "missing", 10, fresh).entries.empty());

    // A line holding a byte that is not UTF-8 (a write torn inside an
    // accented name) is unreadable too, never patched into an event.
    UnreadableMemory own;
    // The byte C3 opens a two-byte character in UTF-8, but a quote follows it, so the line is not
    // valid text although its braces and quotes match.
    vorlandmere::testing::write_file(tmp / "bytes.jsonl",
                                     event_line(1) + "\n{\"path\":\"/caf\xc3\"}\n" + event_line(2) + "\n");
    auto bytes = read_events_file(tmp / "bytes.jsonl", 10, own);
    EXPECT_EQ(bytes.entries.size(), 2u);
    EXPECT_EQ(bytes.unreadable, 1u);

    // The number asked for is held between 1 and 10,000: 0 becomes 1, 7 stays, and 50,000 becomes
    // 10,000.
    EXPECT_EQ(events_requested(0), 1u);
    EXPECT_EQ(events_requested(7), 7u);
    EXPECT_EQ(events_requested(50'000), 10'000u);
}

// The same two commands asked by root and by nobody. Root's `events` come from the file, while
// nobody gets only its own event from the ring and none of the file's lines.
TEST_F(IpcRequests, EventsByStanding) {
    // 10,005 short lines in the file for the administrator's requests, so
    // that 10,000 of them fit in one reply.
    std::string text;
    for (int i = 0; i < 10'005; ++i) text += "{\"i\":" + std::to_string(i) + "}\n";
    vorlandmere::testing::write_file(events_file_, text);
    // Nobody's requests, once the ring below is filled.
    Gate gate;
    ASSERT_GE(gate.read_end, 0);
    HeldChild nobody(kNobody, status_after(gate, [&] {
        auto conn = transport::connect_control_socket(socket_);
        if (conn.is_err()) return 2;
        auto ev = exchange(conn->get(), R"({"cmd":"events","last":10})");
        if (!ev) return 3;
        const json evs = json::parse(*ev)["data"];
        if (evs.size() != 1 || evs[0]["path"] != "/mine") return 4;
        auto recent = exchange(conn->get(), R"({"cmd":"recent_events","after":0})");
        if (!recent) return 5;
        const json r = json::parse(*recent)["data"];
        // `last` is 3 though one event is shown: it is the number of the newest event in the ring,
        // not of the newest one this caller may see.
        if (r["events"].size() != 1 || r["events"][0]["event"]["path"] != "/mine" || r["last"] != 3) return 6;
        return 0;
    }));
    start();
    UniqueFd c = connect();
    EXPECT_EQ(parsed(exchange(c.get(), R"({"cmd":"events","last":0})"))["data"].size(), 1u);
    const json many = parsed(exchange(c.get(), R"({"cmd":"events","last":50000})"));
    EXPECT_EQ(many["data"].size(), 10'000u);
    // The lines run from 0 to 10,004, so the newest 10,000 are 5 to 10,004. The reply keeps the
    // file's order, with the newest at the end.
    EXPECT_EQ(many["data"].back()["i"], 10'004);
    EXPECT_FALSE(many.contains("aviso"));

    // The ring: events of nobody, of root and of no owner.
    records::SecurityEvent e;
    e.time = DateTime{1790000000, 0, 0};
    for (const auto& [path, owner] : std::vector<std::pair<std::string, std::optional<uint32_t>>>{
             {"/mine", kNobody}, {"/roots", 0}, {"/nobodys", std::nullopt}}) {
        e.path = path;
        state_->events.record_event(e, owner);
    }
    // Opened only now, because the child expects the three events to be in the ring. Earlier, it
    // would find none of its own.
    gate.open(1);
    EXPECT_EQ(nobody.report(), "0");

    // Root follows the ring: asking again with the last number it got is
    // empty until a new event.
    const json all = parsed(exchange(c.get(), R"({"cmd":"recent_events","after":0})"));
    EXPECT_EQ(all["data"]["events"].size(), 3u);
    // Carries `last`, which is 3 here. The same request is sent twice: first nothing is newer, and
    // after one more event it returns just that one.
    const std::string again = json{{"cmd", "recent_events"}, {"after", all["data"]["last"]}}.dump();
    EXPECT_TRUE(parsed(exchange(c.get(), again))["data"]["events"].empty());
    e.path = "/new";
    state_->events.record_event(e, 0);
    const json next = parsed(exchange(c.get(), again));
    ASSERT_EQ(next["data"]["events"].size(), 1u);
    EXPECT_EQ(next["data"]["events"][0]["event"]["path"], "/new");
}

// The warning for unreadable lines, from the real program.
TEST(IpcProgram, UnreadableEventLinesAreReportedOncePerFile) {
    // A plain TEST without the IpcServer fixture, so it needs its own check for root.
    if (!service::testing::running_as_root()) GTEST_SKIP() << "needs root";
    Sandbox sandbox;
    const std::string config = service::testing::write_test_config(sandbox.root());
    const std::string events = sandbox / "log/events.jsonl";
    fs::create_directories(sandbox / "log");
    const std::string content = event_line(1) + "\nnot json\n" + event_line(2) + "\n";
    vorlandmere::testing::write_file(events, content);
    service::testing::ServiceOptions o;
    o.args = {"--config", config};
    service::testing::ServiceProcess p(VORLANDMERE_DOVA, o, sandbox.root());
    const std::string sock = transport::kControlSocketPath;
    // The socket's appearance is the sign that the service is up; connecting earlier could fail.
    // If it never comes, the program's error output is shown.
    ASSERT_TRUE(wait_until([&] { return fs::exists(sock); }, 20s)) << p.err();
    const std::string warning = i18n::tr_plural(i18n::Lang{0}, "svc.events.unreadable", 1, {{"n", "1"}});
    // Reads the program's error output anew at each call, so it can be polled while the program is
    // still writing.
    auto warnings = [&] { return service::testing::lines_with(p.err(), warning).size(); };

    auto c = transport::connect_control_socket(sock);
    ASSERT_TRUE(c.is_ok());
    // Asked twice on purpose: both replies hold the two good events, but the bad line may be
    // warned about just once. The count after the program ends would show a repeat.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(parsed(exchange(c->get(), R"({"cmd":"events","last":10})"))["data"].size(), 2u);
    ASSERT_TRUE(wait_until([&] { return warnings() >= 1; }, 5s)) << p.err();
    // Replaces the file as a rotation would. The bad line is the same, but in a new file it must
    // be warned about again, which brings the count to two.
    fs::rename(events, events + ".1");
    vorlandmere::testing::write_file(events, content);
    EXPECT_EQ(parsed(exchange(c->get(), R"({"cmd":"events","last":10})"))["data"].size(), 2u);
    EXPECT_TRUE(wait_until([&] { return warnings() >= 2; }, 5s)) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(30), 0);
    // Exact only here: while the program ran, the waits could ask for no more than "at least",
    // since a surplus warning might still have been on its way. After it has ended, nothing can be
    // added.
    EXPECT_EQ(warnings(), 2u) << p.err();
    EXPECT_NE(p.err().find("archivo=" + events), std::string::npos);
}

}  // namespace
}  // namespace vorlandmere::ipc
