/*
 * Checks the TOML reader in two ways: by comparing its verdict and values with Python's tomllib
 * over a large set of documents, and by direct tests of what tomllib cannot show, such as byte
 * ranges, integer forms, error texts and building tables by hand. For the comparison, corpus()
 * collects the documents, base64() makes their raw bytes fit for JSON, and one Python run receives
 * them all on standard input and prints a count of mismatches. The direct tests mostly go through
 * parse_ok() when the text is valid, and call toml::parse themselves when they expect an error.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "toml_json.hpp"
#include "vorlandmere/testsupport.hpp"
#include "vorlandmere/toml.hpp"

using namespace vorlandmere;
using toml::Kind;
using toml::Value;
using toml_json::dump;
using toml_json::json_escape;

namespace {

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so only
// work in void functions. On a parse error the test is marked failed but goes on with an empty
// Value, so callers should still check pointers from lookups before using them.
Value parse_ok(std::string_view text) {
    auto r = toml::parse(text);
    EXPECT_TRUE(r.is_ok()) << text << "\n" << (r.is_err() ? r.error().message : "");
    return r.is_ok() ? std::move(r).value() : Value{};
}

// Packs three bytes into a 24-bit number and emits it as four 6-bit digits, padding with '=' when
// one or two bytes are left over. For example "M" is 77, giving digits 19 and 16 and the result
// "TQ==". Empty input gives an empty string.
std::string base64(std::string_view in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        // The uint8_t casts matter for bytes from 0x80 up: where char is signed, they would
        // otherwise be sign-extended and spoil the higher bits.
        uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], t[n & 63]};
    }
    if (i + 1 == in.size()) {
        uint32_t n = uint8_t(in[i]) << 16;
        out += {t[n >> 18], t[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], '='};
    }
    return out;
}

// Splits the corpus file at lines of five dashes, then adds documents built in code. Text before
// the first separator is skipped, and a file that cannot be opened yields no documents of its own,
// which the size check in the calling test catches. The document holding a NUL byte is built with
// an explicit length of 12, since the constructor taking only a C string would stop at the NUL.
std::vector<std::string> corpus() {
    std::ifstream f(std::string(VORLANDMERE_TEST_DATA_DIR) + "/toml_corpus.txt", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string all = ss.str();
    std::vector<std::string> docs;
    std::size_t pos = all.find("-----\n");
    while (pos != std::string::npos) {
        std::size_t start = pos + 6;
        // The search starts at the newline that ends the current separator, so two separators in a
        // row give an empty document instead of being missed.
        std::size_t next = all.find("\n-----\n", start - 1);
        // The + 1 keeps the document's final newline, which also serves as the start of the next
        // separator match. The last document runs to the end of the file.
        std::string doc = all.substr(start, next == std::string::npos ? std::string::npos : next + 1 - start);
        docs.push_back(doc);
        pos = next == std::string::npos ? next : next + 1;
    }
    // Documents with bytes the corpus file should not hold.
    for (std::string d : {std::string("a = 1\r\nb = \"\"\"x\r\ny\"\"\"\r\n"), std::string("a = 1\rb = 2"),
                          std::string("a = \"bell\x07\""), std::string("# bell \x07\n"), std::string("a = 1 # del \x7f\n"),
                          std::string("a = '\x7f'"), std::string("a = \"\xff\""), std::string("\xef\xbb\xbf" "a = 1"),
                          std::string("a = \"\"\"x\\\r\n  y\"\"\""), std::string("a = [\r\n1,\r\n]\r\n"),
                          std::string("a = \"\"\"x\ry\"\"\""), std::string("a = 1\n\0b = 2", 12), std::string("x = \"\\u0000\"")})
        docs.push_back(d);
    // Fifty nested arrays are valid TOML, so the reader's nesting limit has to lie above this
    // depth for the two verdicts to agree.
    std::string deep;
    for (int i = 0; i < 50; ++i) deep += "[";
    for (int i = 0; i < 50; ++i) deep += "]";
    docs.push_back("a = " + deep);
    return docs;
}

}  // namespace

// Every document of the corpus gets the same verdict and the same values
// from this reader and from Python's tomllib, except for the intended
// differences the script names.
TEST(TomlDifferential, AgreesWithTomllib) {
    auto docs = corpus();
    // Without a lower bound, a missing or badly split corpus file would let the comparison pass on
    // the few built-in documents alone.
    ASSERT_GT(docs.size(), 100u);
    std::string input = "[";
    for (std::size_t i = 0; i < docs.size(); ++i) {
        auto r = toml::parse(docs[i]);
        // Documents travel as base64 because some hold NUL or invalid UTF-8 bytes, which a JSON
        // string cannot carry as they are. "ours" is null when the reader refused the document;
        // the message in "err" is only printed with a mismatch, never compared.
        input += (i ? ",\n" : "") + std::string("{\"doc\":\"") + base64(docs[i]) + "\",\"ours\":" +
                 (r.is_ok() ? dump(*r) : "null") + ",\"err\":" + json_escape(r.is_ok() ? "" : r.error().message) + "}";
    }
    input += "]";
    // conv comes from kPythonConv, which is put in front of this script, and must produce the same
    // shapes as dump: objects keyed "f", "i" or "t" for floats, integers and tables, and lists for
    // arrays. Two refusals count as agreement whatever the messages say. Floats are compared with
    // their sign, so 0.0 and -0.0 differ, while any two NaNs match. Tables are compared pair by
    // pair in order, so both sides must list keys in the same order. An "overflow" from the reader
    // is accepted only where tomllib returned infinity or an integer outside -2^127 to 2^128 - 1.
    static const char* script = R"PY(
import base64, json, math, sys, tomllib, datetime

# Intended differences, by name.
def diff(ours, theirs, notes):
    if isinstance(theirs, dict) and "f" in theirs:
        if not isinstance(ours, dict) or "f" not in ours: return False
        if ours["f"] == "overflow":
            if math.isinf(theirs["f"]):
                notes.add("float-literal-overflow")
                return True
            return False
        o = float(ours["f"])
        t = theirs["f"]
        return (math.isnan(o) and math.isnan(t)) or (o == t and math.copysign(1, o) == math.copysign(1, t))
    if isinstance(theirs, dict) and "i" in theirs:
        if not isinstance(ours, dict) or "i" not in ours: return False
        if ours["i"] == "overflow":
            t = int(theirs["i"])
            if t < -(1 << 127) or t >= (1 << 128):
                notes.add("integer-beyond-128-bits")
                return True
            return False
        return ours["i"] == theirs["i"]
    if isinstance(theirs, list):
        return isinstance(ours, list) and len(ours) == len(theirs) and all(diff(a, b, notes) for a, b in zip(ours, theirs))
    if isinstance(theirs, dict) and "t" in theirs:
        if not isinstance(ours, dict) or "t" not in ours or len(ours["t"]) != len(theirs["t"]): return False
        return all(a[0] == b[0] and diff(a[1], b[1], notes) for a, b in zip(ours["t"], theirs["t"]))
    return ours == theirs

cases = json.load(sys.stdin)
bad = 0
for c in cases:
    raw = base64.b64decode(c["doc"])
    try:
        theirs = conv(tomllib.loads(raw.decode("utf-8")))
        terr = None
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as e:
        theirs, terr = None, str(e)
    ours = c["ours"]
    notes = set()
    if ours is None and theirs is None:
        continue
    if ours is None or theirs is None or not diff(ours, theirs, notes):
        bad += 1
        print("MISMATCH", repr(raw), "ours:", ours if ours is not None else c["err"], "theirs:", theirs if terr is None else terr)
print("checked", len(cases), "mismatches", bad)
)PY";
    auto res = vorlandmere::testing::run_python(std::string(toml_json::kPythonConv) + script, input);
    EXPECT_EQ(res.status, 0) << res.err;
    // The script ends normally even after finding mismatches, so the exit status alone proves
    // nothing about agreement. Python prints the count without leading zeros, so this text can
    // only match a count of exactly zero.
    EXPECT_NE(res.out.find("mismatches 0"), std::string::npos) << res.out << res.err;
}

TEST(TomlReader, TablesAreSortedByKeyBytes) {
    Value v = parse_ok("b = 1\na = 2\n\"B\" = 3\n\"é\" = 4\n[z]\n[c]\n");
    std::vector<std::string> keys;
    for (auto& m : v.table) keys.push_back(m.key);
    // Byte order puts "B" (0x42) before "a" (0x61), and "é", whose first UTF-8 byte is 0xC3, after
    // "z". Plain values and sub-tables are sorted together.
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "c", "z", "é"}));
}

// Ranges are half-open byte offsets into the source text, so cutting the text at start and end
// must give back the exact token. A header's key range leaves out the brackets, a string's range
// includes its quotes, and a number's includes its sign.
TEST(TomlReader, KeysAndValuesCarryByteRanges) {
    std::string text = "[realtime]\nworkers = -1\nlist = [1, \"x\"]\n";
    Value v = parse_ok(text);
    const toml::Member* rt = v.member("realtime");
    ASSERT_TRUE(rt);
    EXPECT_EQ(text.substr(rt->key_span.start, rt->key_span.end - rt->key_span.start), "realtime");
    const toml::Member* w = rt->value.member("workers");
    ASSERT_TRUE(w);
    EXPECT_EQ(text.substr(w->key_span.start, w->key_span.end - w->key_span.start), "workers");
    ASSERT_TRUE(w->value.has_span);
    EXPECT_EQ(text.substr(w->value.span.start, w->value.span.end - w->value.span.start), "-1");
    const Value* list = rt->value.get("list");
    ASSERT_TRUE(list);
    EXPECT_EQ(text.substr(list->array[1].span.start, list->array[1].span.end - list->array[1].span.start), "\"x\"");
    EXPECT_EQ(text.substr(list->span.start, list->span.end - list->span.start), "[1, \"x\"]");
}

TEST(TomlReader, SecondDefinitionIsTheErrorPosition) {
    struct Case {
        const char* text;
        const char* at;  // text the error range covers
    };
    for (const Case& c : {Case{"a = 1\na = 2\n", "a = 2"}, Case{"[t]\n[t]\n", "[t]\n"}, Case{"[x]\ny = 1\ny = 2\n", "y = 2"},
                          Case{"a = {b = 1, b = 2}\n", "b = 2"}}) {
        std::string text = c.text;
        auto r = toml::parse(text);
        ASSERT_TRUE(r.is_err()) << text;
        // rfind picks the second definition, as the same text may also occur earlier. For a header
        // the range starts at the key, one past the bracket: in "[t]\n[t]\n" the match is at 4 and
        // the expected start is 5. Only the start of the range is compared.
        std::size_t want = text.rfind(c.at);
        EXPECT_EQ(r.error().span.start, want + (std::string_view(c.at).substr(0, 1) == "[" ? 1 : 0)) << text;
        EXPECT_NE(r.error().message.find("twice"), std::string::npos) << r.error().message;
    }
}

TEST(TomlReader, NestingIsBounded) {
    // The brackets are never closed, so the document is invalid in any case; looking for "deeply"
    // in the message shows that the depth limit stopped the parse and not the missing end.
    std::string deep(100000, '[');
    auto r = toml::parse("a = " + deep);
    ASSERT_TRUE(r.is_err());
    EXPECT_NE(r.error().message.find("deeply"), std::string::npos);
}

// The form is the first of I64, U64, I128 and U128 that can hold the value, whatever base it was
// written in. The cases sit on the edges: 2^63 moves to U64, 2^64 to I128 and 2^127 to U128, while
// -2^63 - 1 goes straight to I128.
TEST(TomlNumbers, IntegerForms) {
    struct Case {
        const char* lit;
        toml::Integer::Form form;
        const char* decimal;
    };
    using F = toml::Integer::Form;
    for (const Case& c : {Case{"0", F::I64, "0"}, Case{"-0", F::I64, "0"}, Case{"+7", F::I64, "7"},
                          Case{"9_223_372_036_854_775_807", F::I64, "9223372036854775807"},
                          Case{"9223372036854775808", F::U64, "9223372036854775808"},
                          Case{"18446744073709551615", F::U64, "18446744073709551615"},
                          Case{"0xFFFFFFFFFFFFFFFF", F::U64, "18446744073709551615"},
                          Case{"-9223372036854775808", F::I64, "-9223372036854775808"},
                          Case{"-9223372036854775809", F::I128, "-9223372036854775809"},
                          Case{"18446744073709551616", F::I128, "18446744073709551616"},
                          Case{"170141183460469231731687303715884105728", F::U128, "170141183460469231731687303715884105728"},
                          Case{"-170141183460469231731687303715884105728", F::I128, "-170141183460469231731687303715884105728"},
                          Case{"0o777", F::I64, "511"}, Case{"0b1010", F::I64, "10"}}) {
        auto r = toml::decode_integer(c.lit);
        ASSERT_TRUE(r.is_ok()) << c.lit;
        EXPECT_EQ(r->form, c.form) << c.lit;
        EXPECT_EQ(r->decimal(), c.decimal) << c.lit;
    }
    // The values just outside the range: 2^128 in decimal and in hex, and -2^127 - 1.
    for (const char* lit : {"340282366920938463463374607431768211456", "-170141183460469231731687303715884105729",
                            "0x1_0000_0000_0000_0000_0000_0000_0000_0000"}) {
        auto r = toml::decode_integer(lit);
        ASSERT_TRUE(r.is_err()) << lit;
        EXPECT_EQ(r.error(), toml::kIntegerOverflow);
    }
}

TEST(TomlNumbers, FloatOverflowIsDetectedUnderflowIsNot) {
    EXPECT_EQ(toml::decode_float("1e400").error(), toml::kFloatOverflow);
    // With the underscore dropped this is -1e309, beyond the largest double of about 1.8e308. An
    // infinity written out as "-inf" is a valid value and not an overflow.
    EXPECT_EQ(toml::decode_float("-1_000e306").error(), toml::kFloatOverflow);
    EXPECT_EQ(*toml::decode_float("1e-400"), 0.0);
    EXPECT_TRUE(std::isinf(*toml::decode_float("-inf")));
    EXPECT_TRUE(std::isnan(*toml::decode_float("nan")));
    EXPECT_EQ(*toml::decode_float("224_617.445_991"), 224617.445991);
}

TEST(TomlErrors, RenderedWithLineColumnAndCarets) {
    std::string text = "[realtime]\nworkers = -1\n";
    std::size_t at = text.find("-1");
    EXPECT_EQ(toml::render_error(text, toml::Span{uint32_t(at), uint32_t(at + 2)}, "invalid value: integer `-1`, expected usize"),
              "TOML parse error at line 2, column 11\n"
              "2 | workers = -1\n"
              "  |           ^^\n"
              "invalid value: integer `-1`, expected usize");
    // The column counts characters, not bytes.
    std::string utf = "ñandú = \"x\" x\n";
    // The stray x is at byte 14, but "ñ" and "ú" take two bytes each, so it is the 13th character,
    // and the caret is indented to match.
    std::size_t x = utf.find("\" x") + 2;
    std::string out = toml::render_error(utf, toml::Span{uint32_t(x), uint32_t(x + 1)}, "m");
    EXPECT_EQ(out, "TOML parse error at line 1, column 13\n1 | ñandú = \"x\" x\n  |             ^\nm");
    // A range over several lines marks the rest of its first line.
    std::string multi = "a = [\n1]\n";
    EXPECT_EQ(toml::render_error(multi, toml::Span{4, 8}, "m"), "TOML parse error at line 1, column 5\n1 | a = [\n  |     ^\nm");
}

TEST(TomlErrors, SyntaxErrorsPointAtTheFault) {
    std::string text = "a = 1\nb = tru\n";
    auto r = toml::parse(text);
    ASSERT_TRUE(r.is_err());
    auto lc = toml::line_col(text, r.error().span.start);
    EXPECT_EQ(lc.line, 2u);
    // Line and column count from 1, and the error starts at the "t" of the bad word, not where the
    // word breaks off.
    EXPECT_EQ(lc.column, 5u);
}

TEST(TomlValue, SetKeepsByteOrderAndSameAsIgnoresRanges) {
    Value t = Value::make_table();
    t.set("b", Value::make_bool(true));
    t.set("a", Value::make_integer(int64_t{5}));
    t.set("c", Value::make_string("x"));
    // Setting an existing key replaces its value, so the table still holds three members and "a"
    // now reads 6.
    t.set("a", Value::make_integer(int64_t{6}));
    ASSERT_EQ(t.table.size(), 3u);
    EXPECT_EQ(t.table[0].key, "a");
    EXPECT_EQ(t.get("a")->text, "6");
    // The source lists the keys in another order, uses a single-quoted string and gives the parsed
    // values byte ranges; none of this may affect equality.
    Value parsed = parse_ok("c = 'x'\nb = true\na = 6\n");
    EXPECT_TRUE(parsed.same_as(t));
}
