/*
 * Checks the console's message formats in both directions. What the agent writes is compared byte
 * for byte or verified by the outside oracle, and what it reads is fed in as literal text and
 * compared with an expected value or error. The reading tests go through tables of cases, with
 * errors worded by the English catalog so that a table can quote them. Commands are tested alone
 * first and then inside a heartbeat reply, where an error must also carry the position of the
 * command it came from. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "console_test_util.hpp"
#include "vorlandmere/console/identity.hpp"
#include "vorlandmere/console/wire.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/records/wording.hpp"

using namespace vorlandmere;
using namespace vorlandmere::console;
using vorlandmere::console::testing::oracle;

namespace {

// A seed of 32 equal bytes: the same fill gives the same key each time, and two fills give two
// keys, which is all these tests need.
SigningKey test_key(uint8_t fill) {
    std::array<uint8_t, 32> seed{};
    seed.fill(fill);
    return SigningKey::from_seed(seed).value();
}

// A reading error as the English catalog words it.
std::string english(const records::json::Error& e) { return records::word(i18n::Lang::En, e); }

}  // namespace

TEST(ConsoleWire, CompactJsonEscapesOnlyWhatJsonRequires) {
    // The ordered type keeps keys as inserted, "s" before "n"; the library's plain type would sort
    // them and put "n" first.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["s"] = std::string("q\" b\\ \b\t\n\f\r \x01\x1f \x7f / \xc3\xa9\xe2\x82\xac");
    j["n"] = 5;
    EXPECT_EQ(compact_json(j), std::string("{\"s\":\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f \x7f / \xc3\xa9\xe2\x82\xac\",\"n\":5}"));
}

TEST(ConsoleWire, EnrolmentBodyKeysInOrder) {
    HostInfo host{"h\"1", "Debian GNU/Linux 12 (bookworm)", "6.1.0", "x86_64"};
    // An empty token is still written as a key, and the quote in the host name checks that values
    // are escaped. The whole text is compared, so the order of the keys is part of the
    // expectation.
    EXPECT_EQ(enroll_body("", "ab", host),
              R"x({"token":"","pubkey_hex":"ab","host":{"hostname":"h\"1","os":"Debian GNU/Linux 12 (bookworm)","kernel":"6.1.0","arch":"x86_64"}})x");
}

TEST(ConsoleWire, SignedEnvelopeVerifiesOverTheUnescapedPayload) {
    const SigningKey key = test_key(7);
    // Signing takes the payload as plain text and does not parse it, so the list also has one that
    // is not JSON, with raw control characters, and an empty one.
    const std::string payloads[] = {
        R"({"a":1})",
        std::string("{\"q\":\"\\\" \\\\ / \x7f \xc3\xa9 \xf0\x9f\x98\x80\"}"),
        std::string("raw \" \\ \x01\b\t\n\f\r\x1f\x7f / \xe2\x82\xac"),
        "",
    };
    for (const auto& payload : payloads) {
        SCOPED_TRACE(payload);
        const std::string envelope = sign_console_request("A1", payload, key);
        // The payload travels as an escaped JSON string while the signature covers the text before
        // escaping. The oracle has to undo the escaping first, so a wrong escape makes the
        // verification fail.
        EXPECT_EQ(oracle({"signed", key.public_key_hex()}, envelope), "ok") << envelope;
        auto parsed = nlohmann::json::parse(envelope);
        // Reads the envelope with a general JSON parser, to show that the receiver gets back the
        // very bytes that were signed.
        EXPECT_EQ(parsed["payload"], payload);
        EXPECT_EQ(parsed["agent_id"], "A1");
    }
    // The oracle refuses a signature made by another key.
    EXPECT_NE(oracle({"signed", test_key(8).public_key_hex()}, sign_console_request("A1", "{}", key)), "ok");
}

TEST(ConsoleWire, PublicKeyOfTheRfcSeed) {
    // RFC 8032, section 7.1, test 1.
    const std::string seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
    std::array<uint8_t, 32> seed{};
    // Two hex digits for each byte: for i = 0, "9d" in base 16 gives 157.
    for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(std::stoi(seed_hex.substr(2 * i, 2), nullptr, 16));
    auto key = SigningKey::from_seed(seed);
    ASSERT_TRUE(key.is_ok());
    EXPECT_EQ(key->public_key_hex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // This RFC case signs the empty message. Ed25519 signatures are deterministic, so the 64 bytes
    // can be compared with fixed text, here 128 hex digits.
    EXPECT_EQ(hex_lower(key->sign("")),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
              "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    // One byte short of a seed: this has to be an error that names the size found, not a key made
    // from padded bytes.
    auto short_seed = SigningKey::from_seed(std::span(seed).first(31));
    ASSERT_TRUE(short_seed.is_err());
    EXPECT_EQ(short_seed.error(), i18n::tr_args(i18n::Lang::Es, "svc.console.identity_bad_size", {{"n", "31"}}));
    // The line above only ties the error to its catalog entry; this one fixes the Spanish wording
    // as well.
    EXPECT_EQ(short_seed.error(), "la clave de identidad tiene 31 bytes en vez de 32");
}

TEST(ConsoleWire, EnrollResponse) {
    // Of `agent` and `error` just one is set in each case. A record may come as an object or as an
    // array of its values in order, and unknown keys are passed over whole: the `agent_id` nested
    // inside `x` is not taken for the outer one.
    struct Case {
        const char* text;
        const char* agent;   // nullptr: unreadable
        const char* error;   // a piece of the error
    } cases[] = {
        {R"({"agent_id":"A1","x":1})", "A1", nullptr},
        {R"({"x":[1,{"agent_id":2}],"agent_id":"A1"})", "A1", nullptr},
        {R"(["A1"])", "A1", nullptr},
        {" {\"agent_id\":\"A1\"}\n", "A1", nullptr},
        {R"({})", nullptr, "`EnrollResponse`: missing key `agent_id`"},
        {R"({"agent_id":7})", nullptr, "expected a string"},
        {R"({"agent_id":"A1","agent_id":"A2"})", nullptr, "duplicate key `agent_id`"},
        {R"({"agent_id":"A1"} x)", nullptr, ""},
        {R"([])", nullptr, "`EnrollResponse`: an array of exactly 1 values was expected, found 0"},
        {R"(["A1","A2"])", nullptr, "exactly 1 value"},
        {R"("A1")", nullptr, "expected an object"},
        {R"(null)", nullptr, "expected an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_enroll_response(c.text);
        if (c.agent) {
            ASSERT_TRUE(r.is_ok()) << english(r.error());
            EXPECT_EQ(r->agent_id, c.agent);
        } else {
            ASSERT_TRUE(r.is_err());
            // Every error starts with the record's name, even when the text is not valid JSON or
            // is not an object at all.
            EXPECT_TRUE(english(r.error()).starts_with("`EnrollResponse`: ")) << english(r.error());
            // An empty piece is found in any text, so the case with trailing characters checks
            // only that it fails and that the record is named.
            EXPECT_NE(english(r.error()).find(c.error), std::string::npos) << english(r.error());
        }
    }
}

TEST(ConsoleWire, CommandsRead) {
    // The expected value for two spellings of one command, as an object with its keys in another
    // order and an extra one, and as nested arrays.
    const ApplyConfigCommand policy{{"p", 3}, {{"realtime.enabled", "true"}}};
    // The kind may come after the other keys, and a key that the kind does not use, such as
    // `paths` with a reload, is ignored. In array form the first element is the kind and the rest
    // are its fields in order. Versions cover the full unsigned 64-bit range, from 0 to
    // 18446744073709551615.
    struct Case {
        const char* text;
        Command want;
    } cases[] = {
        {R"({"kind":"reload","paths":["/x"]})", ReloadCommand{}},
        {R"({"paths":["/a","/b"],"kind":"scan","x":null})", ScanCommand{{"/a", "/b"}}},
        {R"({"kind":"scan","paths":[]})", ScanCommand{}},
        {R"(["scan",["/a"]])", ScanCommand{{"/a"}}},
        {R"(["reload"])", ReloadCommand{}},
        {R"({"kind":"rootkit"})", RootkitCommand{}},
        {R"(["update_signatures"])", UpdateSignaturesCommand{}},
        {R"({"kind":"apply_config","overrides":[{"value":"true","key":"realtime.enabled","z":0}],"policy":{"version":3,"id":"p"}})",
         policy},
        {R"(["apply_config",["p",3],[["realtime.enabled","true"]]])", policy},
        {R"({"kind":"apply_config","policy":{"id":"p","version":0},"overrides":[]})", ApplyConfigCommand{{"p", 0}, {}}},
        {R"({"kind":"apply_config","policy":{"id":"p","version":18446744073709551615},"overrides":[]})",
         ApplyConfigCommand{{"p", 18446744073709551615ull}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_command(c.text);
        ASSERT_TRUE(r.is_ok()) << english(r.error());
        // Compares the kind together with its fields, so a scan with an empty list is not taken
        // for a command without fields.
        EXPECT_EQ(*r, c.want);
    }
}

TEST(ConsoleWire, UnreadableCommandsNameTheirRecord) {
    // While the kind is still unknown the error is laid to `Command`; from then on to the kind's
    // own record, so a scan without paths reads "`Scan`: missing key `paths`". Kinds are
    // case-sensitive, and a repeated key is refused even when both values agree. Versions must be
    // written as plain integers: 1e2 is refused although it equals 100.
    struct Case {
        const char* text;
        const char* error;  // a piece of the error
    } cases[] = {
        {R"({"kind":"update_signature"})", "`Command`: `kind`: expected a name (one of `scan`, `rootkit`, `reload`, `update_signatures`, `apply_config`), found the string \"update_signature\""},
        {R"({"kind":"Scan","paths":[]})", "`Command`: `kind`: expected a name (one of `scan`, `rootkit`, `reload`, `update_signatures`, `apply_config`), found the string \"Scan\""},
        {R"({"kind":1})", "`Command`: `kind`: expected a name (one of `scan`, `rootkit`, `reload`, `update_signatures`, `apply_config`), found the integer `1`"},
        {R"({"kind":null})", "`Command`: `kind`: expected a name (one of `scan`, `rootkit`, `reload`, `update_signatures`, `apply_config`), found null"},
        {R"({"paths":[]})", "`Command`: missing key `kind`"},
        {R"({"kind":"reload","kind":"reload"})", "`Command`: duplicate key `kind`"},
        {R"(["reload",1])", "`Reload`: wrong length: 1 values after the tag `reload`, expected 0"},
        {R"(["scan"])", "`Scan`: wrong length: 0 values after the tag `scan`, expected 1"},
        {R"(["apply_config",["p",1]])", "`ApplyConfig`: wrong length: 1 values after the tag `apply_config`, expected 2"},
        {R"([])", "`Command`: an array of at least 1 values was expected, found 0"},
        {R"("reload")", "`Command`: expected `Command` (an object or an array), found a string"},
        {R"({"kind":"scan"})", "`Scan`: missing key `paths`"},
        {R"({"kind":"scan","paths":["/a"],"paths":["/b"]})", "`Scan`: duplicate key `paths`"},
        {R"({"kind":"scan","paths":["/a",1]})", "`Scan`: `paths`[1]: expected a string, found an integer"},
        {R"({"kind":"apply_config","policy":{"id":"p","version":1}})", "`ApplyConfig`: missing key `overrides`"},
        {R"({"kind":"apply_config","policy":{"id":"p","version":1},"overrides":[],"policy":{"id":"q","version":1}})",
         "`ApplyConfig`: duplicate key `policy`"},
        {R"({"kind":"apply_config","policy":{"id":"p","version":1},"overrides":[{"key":"a","value":true}]})",
         "`ApplyConfig`: `overrides`[0]: `PolicyOverride`: `value`: expected a string, found a boolean"},
        {R"({"kind":"apply_config","policy":{"id":"p","version":-1},"overrides":[]})", "`ApplyConfig`: `policy`: `PolicyRef`: `version`: out of range: found the integer `-1`, expected an integer from 0 to 18446744073709551615"},
        {R"({"kind":"apply_config","policy":{"id":"p","version":1.5},"overrides":[]})", "`ApplyConfig`: `policy`: `PolicyRef`: `version`: expected an integer from 0 to 18446744073709551615, found a number with a fraction or exponent"},
        {R"({"kind":"apply_config","policy":{"id":"p","version":1e2},"overrides":[]})", "`ApplyConfig`: `policy`: `PolicyRef`: `version`: expected an integer from 0 to 18446744073709551615, found a number with a fraction or exponent"},
        {R"({"kind":"apply_config","policy":{"id":"p","version":18446744073709551616},"overrides":[]})", "PolicyRef"},
        {R"({"kind":"apply_config","policy":{"id":"p"},"overrides":[]})", "`ApplyConfig`: `policy`: `PolicyRef`: missing key `version`"},
        {R"({"kind":"apply_config","policy":["p",1,2],"overrides":[]})", "`ApplyConfig`: `policy`: `PolicyRef`: an array of exactly 2 values was expected, found more"},
        {R"({"kind":"apply_config","policy":["p",1],"overrides":[["k"]]})", "`ApplyConfig`: `overrides`[0]: `PolicyOverride`: an array of exactly 2 values was expected, found 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_command(c.text);
        ASSERT_TRUE(r.is_err());
        // Looks for the piece anywhere in the message, so a case may quote only the part that
        // matters, as the one with a version of 2^64 does with the record's name.
        EXPECT_NE(english(r.error()).find(c.error), std::string::npos) << english(r.error());
    }
}

TEST(ConsoleWire, HeartbeatResponse) {
    // Mixes the object and array spellings in one list and adds an unknown key, `next`, which must
    // not disturb the reading; the commands have to keep their order.
    auto list = read_heartbeat_response(R"({"commands":[{"kind":"reload"},["rootkit"]],"next":5})");
    ASSERT_TRUE(list.is_ok()) << english(list.error());
    EXPECT_EQ(list->commands, (std::vector<Command>{ReloadCommand{}, RootkitCommand{}}));

    // No commands is a normal reply, in the object form and in the array form, where the outer
    // array is the record and the inner one its list.
    for (const char* text : {R"({"commands":[]})", R"([[]])"}) {
        auto empty = read_heartbeat_response(text);
        ASSERT_TRUE(empty.is_ok()) << text << ": " << english(empty.error());
        EXPECT_TRUE(empty->commands.empty());
    }

    // One unreadable command makes the whole reply unreadable.
    struct Case {
        // Errors are nested from the outside in: record, field, index counted from 0, then the
        // command's own error. The byte position counts from 1: the object fills bytes 1 to 15, a
        // space is byte 16, and the stray bracket is byte 17.
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"commands":[{"kind":"reload"},{"kind":"update_signature"}]})", "`HeartbeatResponse`: `commands`[1]: `Command`: `kind`: expected a name (one of `scan`, `rootkit`, `reload`, `update_signatures`, `apply_config`), found the string \"update_signature\""},
        {R"({"commands":[["reload",1]]})", "`HeartbeatResponse`: `commands`[0]: `Reload`: wrong length: 1 values after the tag `reload`, expected 0"},
        {R"({"commands":[{"kind":"apply_config","policy":{"id":"p","version":1}}]})", "`HeartbeatResponse`: `commands`[0]: `ApplyConfig`: missing key `overrides`"},
        {R"({})", "`HeartbeatResponse`: missing key `commands`"},
        {R"({"commands":[],"commands":[]})", "`HeartbeatResponse`: duplicate key `commands`"},
        {R"({"commands":{}})", "`HeartbeatResponse`: `commands`: expected an array, found an object"},
        {R"({"commands":[]} [])", "`HeartbeatResponse`: malformed JSON at byte 17"},
        {R"([[],[]])", "`HeartbeatResponse`: an array of exactly 1 values was expected, found more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_heartbeat_response(c.text);
        // In the first case a valid reload stands before the bad command; the result is still an
        // error, so no caller can run the first half of a reply.
        ASSERT_TRUE(r.is_err());
        EXPECT_NE(english(r.error()).find(c.error), std::string::npos) << english(r.error());
    }
}
