// The request writer, the reply envelope and one exchange against the
// scripted fake service.
#include "vorlandmere/client/exchange.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vorlandmere/client/testing/fake_service.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/records/wording.hpp"

namespace vorlandmere::client {
namespace {

using testing::FakeService;
using testing::ScriptedReply;
using vorlandmere::testing::TempDir;

using testing::open_descriptors;

// Checks the client's path from a typed request to the value or error its caller receives.
// request_to_json writes the request, solicitar exchanges it for a Response over the descriptor
// from conectar_servicio, and interpretar_respuesta turns that Response into a typed value or a
// ClientError. The first tests work on fixed texts without a socket. The Exchange tests put a
// FakeService behind a socket path, with its replies scripted in the order the requests are made,
// and a later test plays the service by hand on a socket pair.
TEST(RequestText, EveryKindReadsBackThroughTheServicesReader) {
    // The values are picked to be easy to damage: the largest unsigned 64-bit number, which a
    // signed or floating-point step would change, quotes inside a path, a non-ASCII path, and a
    // restore both with and without a destination.
    const std::vector<Request> all = {
        ipc::StatusRequest{},
        ipc::RecentEventsRequest{18446744073709551615ull},
        ipc::ScanFdRequest{"/home/ana/informe\"final\".pdf", true},
        ipc::QuarantineListRequest{},
        ipc::QuarantineRestoreRequest{"ab", std::string("/tmp/dónde"), true},
        ipc::QuarantineRestoreRequest{"ab", std::nullopt, false},
        ipc::QuarantineDeleteRequest{"0123"},
        ipc::EventsRequest{0},
        ipc::RootkitScanRequest{},
        ipc::IntegrityCheckRequest{},
        ipc::UpdateNowRequest{},
        ipc::TelemetryPreviewRequest{},
        ipc::TelemetrySendRequest{},
        ipc::ReloadRequest{},
        ipc::FirewallStatusRequest{},
        ipc::FirewallApplyRequest{},
        ipc::FirewallConfirmRequest{},
        ipc::FirewallRevertRequest{},
        ipc::FirewallC2RemoveRequest{"203.0.113.9"},
    };
    // Holds the variant index of each request, so the two restore requests count once: 19 entries
    // give 18 kinds. Once kRequestKindCount grows, the comparison after the loop fails until the
    // new kind has an entry in the list.
    std::set<std::size_t> kinds;
    for (const Request& r : all) {
        const std::string text = request_to_json(r);
        // The writer puts no blanks between tokens. This test can demand it of the whole text only
        // because no sample value contains a space; one that did would fail here.
        EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
        auto back = ipc::request_from_json(text);
        ASSERT_TRUE(back.is_ok()) << text << ": " << back.error().error;
        EXPECT_EQ(*back, r) << text;
        kinds.insert(r.index());
    }
    EXPECT_EQ(kinds.size(), ipc::kRequestKindCount);
    EXPECT_EQ(request_to_json(ipc::FirewallC2RemoveRequest{"::1"}), R"({"cmd":"firewall_c2_remove","ip":"::1"})");
    EXPECT_EQ(request_to_json(ipc::RecentEventsRequest{7}), R"({"cmd":"recent_events","after":7})");
    EXPECT_EQ(request_to_json(ipc::QuarantineRestoreRequest{"x", std::string("/a"), true}),
              R"({"cmd":"quarantine_restore","id":"x","dest":"/a","overwrite":true})");
}

// One row of the table below. The name is more than a label: the loop skips its content checks for
// accepted rows whose name contains "levels".
struct EnvelopeCase {
    const char* name;
    std::string text;
    bool accepted;
};

TEST(ResponseEnvelope, FormsAndRefusals) {
    std::string deep_128, deep_129;
    // data nested so that the whole document has the given depth.
    for (int depth : {128, 129}) {
        // The enclosing object is itself one level, so a document of depth 128 needs 127 nested
        // arrays, and one of depth 129 needs 128. The pair sits on either side of the limit.
        std::string data = std::string(depth - 1, '[') + std::string(depth - 1, ']');
        (depth == 128 ? deep_128 : deep_129) = R"({"ok":true,"data":)" + data + "}";
    }
    // A repeated key is refused at the top level even when the key is unknown and would otherwise
    // be skipped. White space may surround the document but nothing else may, and the array form
    // needs exactly four values.
    const std::vector<EnvelopeCase> cases = {
        {"array form", R"([true,null,"x",null])", true},
        {"object form", R"({"ok":true,"data":"x"})", true},
        {"unknown keys skipped", R"({"zeta":[1,{"ok":2}],"ok":true,"data":"x","aviso":null})", true},
        {"trailing line feed", "{\"ok\":true,\"data\":\"x\"}\n", true},
        {"white space around", " \t\r\n{\"ok\":true,\"data\":\"x\"} \t\r\n", true},
        {"128 levels", deep_128, true},
        {"ok twice", R"({"ok":true,"ok":true,"data":"x"})", false},
        {"data twice", R"({"ok":true,"data":"x","data":"x"})", false},
        {"unknown key twice", R"({"ok":true,"data":"x","z":1,"z":2})", false},
        {"a letter after", R"({"ok":true,"data":"x"} a)", false},
        {"empty packet", "", false},
        {"blank packet", " \n", false},
        {"three values", R"([true,null,"x"])", false},
        {"five values", R"([true,null,"x",null,null])", false},
        {"ok a number", R"({"ok":1})", false},
        {"ok missing", R"({"data":"x"})", false},
        {"error a number", R"({"ok":false,"error":5})", false},
        {"aviso an object", R"({"ok":true,"aviso":{}})", false},
        {"a string", R"("ok")", false},
        {"129 levels", deep_129, false},
    };
    for (const auto& c : cases) {
        auto r = read_response(c.text);
        EXPECT_EQ(r.is_ok(), c.accepted) << c.name << ": " << (r.is_ok() ? "" : records::word(r.error()));
        // Accepted rows must all carry "x" as data and have neither error nor aviso, whether these
        // are null or left out. The row with 128 levels is exempt because its data is the nested
        // array.
        if (r.is_ok() && std::string_view(c.name).find("levels") == std::string_view::npos) {
            EXPECT_TRUE(r->ok) << c.name;
            EXPECT_EQ(r->data, JsonValue("x")) << c.name;
            EXPECT_FALSE(r->error) << c.name;
            EXPECT_FALSE(r->aviso) << c.name;
        }
    }
    // Only ok is required. A missing data reads as null, the same as one written out, so later
    // steps cannot tell the two apart.
    auto absent = read_response(R"({"ok":false,"error":"no","aviso":"ojo"})");
    ASSERT_TRUE(absent.is_ok());
    EXPECT_TRUE(absent->data.is_null());
    EXPECT_EQ(absent->error, "no");
    EXPECT_EQ(absent->aviso, "ojo");
    // Repeated keys deeper than the envelope keep the later value.
    auto inner = read_response(R"({"ok":true,"data":{"a":1,"a":2}})");
    ASSERT_TRUE(inner.is_ok());
    EXPECT_EQ(inner->data["a"], 2);
}

TEST(Interpretation, TextFirewallAndRefusals) {
    // ASSERT_TRUE returns from the function without a value, so it cannot be used in a lambda that
    // returns a Response. A text that fails to parse is reported here, and the test goes on with a
    // default Response instead of taking the value of an error.
    auto response = [](const std::string& text) {
        auto r = read_response(text);
        EXPECT_TRUE(r.is_ok()) << text;
        return r.is_ok() ? std::move(r).value() : Response{};
    };
    auto text = interpretar_respuesta<std::string>(response(R"({"ok":true,"data":"hecho","aviso":"ojo"})"));
    ASSERT_TRUE(text.is_ok());
    EXPECT_EQ(*text, "hecho");

    // Data that is null, missing or of the wrong type ends in the same error: a catalogue message
    // at the head, and behind it a second link with the detail.
    for (const char* shape : {R"({"ok":true,"data":null})", R"({"ok":true})", R"({"ok":true,"data":3})"}) {
        auto e = interpretar_respuesta<std::string>(response(shape));
        ASSERT_TRUE(e.is_err()) << shape;
        ASSERT_EQ(e.error().chain.size(), 2u) << shape;
        EXPECT_EQ(e.error().head().key, "conn.unexpected_response");
        EXPECT_EQ(e.error().head().text, i18n::t("conn.unexpected_response"));
        EXPECT_FALSE(e.error().chain[1].text.empty());
    }
    // With ok false and no usable error text, a general message stands in, as a single link. The
    // third text also carries data "x", which does not rescue it.
    for (const char* refused : {R"({"ok":false})", R"({"ok":false,"error":null})", R"([false,null,"x",null])"}) {
        auto e = interpretar_respuesta<std::string>(response(refused));
        ASSERT_TRUE(e.is_err()) << refused;
        EXPECT_EQ(e.error().chain, std::vector<ErrorLink>{(ErrorLink{"conn.unknown_error", i18n::t("conn.unknown_error"), 0})});
    }
    // The service's own text, untranslated, and no data looked at.
    auto refused = interpretar_respuesta<records::FirewallEstado>(response(R"({"ok":false,"error":"sólo root","data":"x"})"));
    ASSERT_TRUE(refused.is_err());
    EXPECT_EQ(to_string(refused.error()), "sólo root");
    // An empty key tells callers that the text did not come from the catalogue.
    EXPECT_TRUE(refused.error().head().key.empty());

    const std::string estado = R"({"habilitado":true,"activo":true,"modo":"nft","otros":[],"pendiente_segundos":30,)"
                               R"("sin_confirmar":true,"revertido":false,"error":null,"reglas":2,"excepciones":1,)"
                               R"("castigados":[],"c2":0,"c2_lista":[],"sesiones_ssh":[],"nft_disponible":true})";
    auto fw = interpretar_respuesta<records::FirewallEstado>(response(testing::ok_reply(estado)));
    ASSERT_TRUE(fw.is_ok()) << to_string(fw.error());
    EXPECT_EQ(fw->pendiente_segundos, 30u);
    EXPECT_EQ(fw->reglas, 2u);
    // An empty array passes the envelope, since data may be any JSON value, and fails only when it
    // is read as a FirewallEstado.
    auto wrong = interpretar_respuesta<records::FirewallEstado>(response(testing::ok_reply("[]")));
    ASSERT_TRUE(wrong.is_err());
    EXPECT_EQ(wrong.error().head().key, "conn.unexpected_response");
}

// Each test gets its own directory. dir_ has to be declared before socket_, which is built from
// it, and nothing listens on the path until a test creates a FakeService.
class Exchange : public ::testing::Test {
protected:
    TempDir dir_;
    std::string socket_ = dir_ / "s.sock";
};

TEST_F(Exchange, RequestBytesAsTheServiceReceivesThem) {
    // A single repeated reply serves all four requests below.
    FakeService fake({socket_, {ScriptedReply::reply(testing::ok_reply("{}")).repeated()}, 0});
    auto conn = conectar_servicio(socket_);
    ASSERT_TRUE(conn.is_ok()) << to_string(conn.error());

    const std::string file = dir_ / "muestra";
    vorlandmere::testing::write_file(file, "contenido");
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    struct stat st {};
    // The receiver gets its own descriptor, whose number means nothing here, so device and inode
    // are what identify the file at the end of the test.
    ASSERT_EQ(::fstat(fd.get(), &st), 0);

    // The last path mixes a quote, a backslash, a control character and a byte that is not valid
    // UTF-8. Its literal is split because a hex escape takes in every hex digit after it: unsplit,
    // "\x01d" would be one escape, and so would "\xffe".
    const std::vector<Request> sent = {
        ipc::StatusRequest{},
        ipc::EventsRequest{20},
        ipc::QuarantineRestoreRequest{"ab", std::nullopt, false},
        ipc::ScanFdRequest{std::string("/tmp/a\"b\\c\x01" "d\xff" "e"), false},
    };
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // Only the scan request, at index 3, carries a descriptor; -1 means there is none to pass.
        auto r = solicitar(conn->get(), sent[i], i == 3 ? fd.get() : -1);
        ASSERT_TRUE(r.is_ok()) << to_string(r.error());
        EXPECT_TRUE(r->ok);
    }
    // The caller's descriptor stays open and its own.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD), FD_CLOEXEC);

    const auto got = fake.requests();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].bytes, R"({"cmd":"status"})");
    EXPECT_EQ(got[1].bytes, R"({"cmd":"events","last":20})");
    // A missing destination is written as null, not left out.
    EXPECT_EQ(got[2].bytes, R"({"cmd":"quarantine_restore","id":"ab","dest":null,"overwrite":false})");
    EXPECT_EQ(got[3].bytes, "{\"cmd\":\"scan_fd\",\"path\":\"/tmp/a\\\"b\\\\c\\u0001d\xEF\xBF\xBD" "e\",\"act\":false}");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(got[i].fd) << i;
    ASSERT_TRUE(got[3].fd);
    EXPECT_EQ(got[3].fd->dev, st.st_dev);
    EXPECT_EQ(got[3].fd->ino, st.st_ino);
    for (const auto& r : got) EXPECT_EQ(r.conn, 1);
}

TEST_F(Exchange, DescriptorInTheReplyIsClosedAndTheReplyRead) {
    const std::string passed = dir_ / "pasado";
    vorlandmere::testing::write_file(passed, "x");
    FakeService fake({socket_, {ScriptedReply::reply(R"([true,null,"x",null])").passing(passed)}, 0});
    auto conn = conectar_servicio(socket_);
    ASSERT_TRUE(conn.is_ok()) << to_string(conn.error());
    // Taken after connecting, so that the connection's own descriptor is in both readings and one
    // left over from the reply would show as a difference.
    const auto before = open_descriptors();
    auto r = solicitar(conn->get(), ipc::UpdateNowRequest{});
    ASSERT_TRUE(r.is_ok()) << to_string(r.error());
    EXPECT_EQ(open_descriptors(), before);
    auto text = interpretar_respuesta<std::string>(std::move(r).value());
    ASSERT_TRUE(text.is_ok());
    EXPECT_EQ(*text, "x");
}

TEST_F(Exchange, UndecodableReplyIsAnErrorWithTheReadersText) {
    // A packet of no bytes is only told from a hang-up by the descriptor
    // beside it.
    const std::string passed = dir_ / "pasado";
    vorlandmere::testing::write_file(passed, "x");
    // The replies are used up in order: text after the document, then an empty packet, then a good
    // reply for the last request.
    FakeService fake({socket_, {ScriptedReply::reply(R"({"ok":true} a)"), ScriptedReply::reply("").passing(passed),
                                ScriptedReply::reply(testing::ok_reply("\"bien\""))}, 0});
    auto conn = conectar_servicio(socket_);
    ASSERT_TRUE(conn.is_ok());
    for (int i = 0; i < 2; ++i) {
        auto r = solicitar(conn->get(), ipc::StatusRequest{});
        ASSERT_TRUE(r.is_err()) << i;
        EXPECT_EQ(r.error().chain.size(), 1u);
        EXPECT_TRUE(r.error().head().key.empty());
        EXPECT_FALSE(r.error().head().text.empty());
    }
    // The connection stays usable after a bad reply.
    auto r = solicitar(conn->get(), ipc::StatusRequest{});
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(r->data, JsonValue("bien"));
}

TEST_F(Exchange, ServiceClosingGivesDaemonClosedAndLaterCallsFail) {
    FakeService fake({socket_, {ScriptedReply::reply(testing::ok_reply("1")), ScriptedReply::hang_up()}, 0});
    auto conn = conectar_servicio(socket_);
    ASSERT_TRUE(conn.is_ok());
    ASSERT_TRUE(solicitar(conn->get(), ipc::StatusRequest{}).is_ok());
    // The service reads this request and hangs up instead of answering, which is why the fake has
    // two requests on record at the end.
    auto closed = solicitar(conn->get(), ipc::ReloadRequest{});
    ASSERT_TRUE(closed.is_err());
    EXPECT_EQ(closed.error().head().key, "conn.daemon_closed");
    EXPECT_EQ(closed.error().head().text, i18n::t("conn.daemon_closed"));
    // solicitar has only the descriptor and does not reconnect, so the third request fails without
    // reaching the fake. The failure must not be taken for a sign that the peer is not the
    // service.
    auto after = solicitar(conn->get(), ipc::StatusRequest{});
    ASSERT_TRUE(after.is_err());
    EXPECT_FALSE(after.error().not_the_service);
    EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(Exchange, OversizedRequestIsRefusedBeforeSending) {
    FakeService fake({socket_, {}, 0});
    auto conn = conectar_servicio(socket_);
    ASSERT_TRUE(conn.is_ok());
    // The id alone is 1048576 bytes, so the JSON around it makes the message longer still. The
    // connection is up, which leaves the size as the reason for the error.
    auto r = solicitar(conn->get(), ipc::QuarantineDeleteRequest{std::string(1048576, 'a')});
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().head().key, "conn.message_too_large");
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Exchange, NoSocketIsAPlainSystemError) {
    // With no FakeService the path does not exist, so the system's own ENOENT has to come through
    // at the head of the chain.
    auto conn = conectar_servicio(socket_);
    ASSERT_TRUE(conn.is_err());
    EXPECT_EQ(conn.error().os_code(), ENOENT);
    EXPECT_FALSE(conn.error().not_the_service);
}

TEST(ClientErrors, ChainKeepsEachLinksSystemError) {
    // The message is the head and the system error its cause. os_code looks at the head alone and
    // gives 0, while first_os_code goes on down the chain and finds EACCES.
    ClientError e = ClientError::message("conn.unexpected_response").because(ClientError::os(EACCES));
    ASSERT_EQ(e.chain.size(), 2u);
    EXPECT_EQ(e.os_code(), 0);
    EXPECT_EQ(e.first_os_code(), EACCES);
    EXPECT_EQ(to_string(e), i18n::t("conn.unexpected_response") + ": " + e.chain[1].text);
}

}  // namespace
}  // namespace vorlandmere::client

namespace vorlandmere::client {
namespace {

// The service's end of one connection, played on a socket pair: it answers
// the way the service answers a connection it refuses or a request it
// refuses, before or after the client's request. The service writes its
// refusal and ends the connection in two steps, and under load the client
// reads the reply before the end: the refusal is still known as such.
TEST(RefusedConnection, TheServicesReplyIsReadAndMarked) {
    // The catalogue texts are placed in the JSON without escaping, so they must contain no quote
    // or backslash.
    const std::string busy_text = i18n::tr(i18n::Lang::Es, "svc.ipc.busy");
    const std::string busy = R"({"ok":false,"error":")" + busy_text + R"(","data":null})";
    const std::string own = R"({"ok":false,"error":")" + i18n::tr(i18n::Lang::Es, "svc.ipc.admin_required") +
                            R"(","data":null})";
    enum class Service { RefusesThenEnds, EndsAMomentAfter, RefusedAndGone, RefusesOneRequest };
    struct Case {
        const char* name;
        Service service;
        bool refused;  // marked as the end of the connection
    };
    for (const Case& c : {Case{"refused, the end shown after the reply", Service::RefusesThenEnds, true},
                          Case{"refused, the end a moment after the reply", Service::EndsAMomentAfter, true},
                          Case{"refused and closed before the request was sent", Service::RefusedAndGone, true},
                          Case{"a request's own refusal", Service::RefusesOneRequest, false}}) {
        int sv[2];
        // A SOCK_SEQPACKET pair keeps packet boundaries, so the reply arrives as one whole
        // message.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        UniqueFd client(sv[0]), service(sv[1]);
        const std::string& reply = c.service == Service::RefusesOneRequest ? own : busy;
        // In all four cases the reply is already queued when the client starts; the cases differ
        // only in when, or whether, the service's end closes.
        ASSERT_EQ(::send(service.get(), reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
        // Ending only the write side lets the client's request still go out, while the client
        // meets the end of the stream once it has read the reply.
        if (c.service == Service::RefusesThenEnds) {
            ASSERT_EQ(::shutdown(service.get(), SHUT_WR), 0);
        }
        // Closing both directions makes the client's send fail, yet the queued reply can still be
        // read. The refusal must win: first_os_code is expected to be 0 below, so the send error
        // may not appear in the chain.
        if (c.service == Service::RefusedAndGone) service.reset();
        std::thread late;
        // The thread uses service by reference, so it has to finish before this round of the loop
        // ends.
        if (c.service == Service::EndsAMomentAfter) late = std::thread([&service] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            (void)::shutdown(service.get(), SHUT_WR);
        });

        const auto started = std::chrono::steady_clock::now();
        auto r = solicitar(client.get(), Request{ipc::StatusRequest{}});
        const auto took = std::chrono::steady_clock::now() - started;
        // Joined before the assertions below, because a failed ASSERT leaves the function and
        // destroying a thread that is still joinable terminates the program.
        if (late.joinable()) late.join();
        // A refused connection is an error from solicitar itself. A refused request is a normal
        // Response with ok false, which becomes an error only in interpretar_respuesta.
        if (c.refused) {
            ASSERT_TRUE(r.is_err()) << c.name;
            EXPECT_TRUE(r.error().connection_refused) << c.name;
            EXPECT_EQ(to_string(r.error()), busy_text) << c.name;
            EXPECT_EQ(r.error().first_os_code(), 0) << c.name << ": " << to_string(r.error());
        } else {
            ASSERT_TRUE(r.is_ok()) << c.name << ": " << to_string(r.error());
            EXPECT_FALSE(r->ok);
            // Nothing waited for an end that never comes (a refusal's end
            // is waited for two seconds).
            EXPECT_LT(took, std::chrono::milliseconds(1500)) << c.name;
            auto read = interpretar_respuesta<std::string>(std::move(r).value());
            ASSERT_TRUE(read.is_err());
            EXPECT_FALSE(read.error().connection_refused) << c.name;
        }
    }
}

}  // namespace
}  // namespace vorlandmere::client

namespace vorlandmere::client {
namespace {

// The service's fixed refusals come in its own language; the caller reads
// them in the caller's. Any other refusal is passed on as written.
TEST(Refusal, FixedRefusalsInTheCallersLanguage) {
    // Every language the service might write in is tried with each key. The text is recognised
    // whatever its language and comes out in the current one, so the result does not depend on the
    // service's setting.
    for (i18n::Lang service : i18n::all_langs())
        for (const char* key : {"svc.fw.nothing_to_confirm", "svc.fw.nothing_pending", "svc.ipc.admin_required"}) {
            Response r;
            r.ok = false;
            r.error = i18n::tr(service, key);
            EXPECT_EQ(to_string(refusal(r)), i18n::tr(i18n::current_lang(), key)) << key;
        }
    // This text matches no fixed refusal, so it must come through unchanged.
    Response other;
    other.ok = false;
    other.error = "nft: Error: algo";
    EXPECT_EQ(to_string(refusal(other)), "nft: Error: algo");
}

}  // namespace
}  // namespace vorlandmere::client
