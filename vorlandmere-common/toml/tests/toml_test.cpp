/*
 * Exercises the TOML reader from outside: parsing, number decoding, byte ranges, error rendering,
 * and the building and copying of value trees. The broadest check gathers documents with corpus(),
 * parses each one here, and sends bytes and results as one JSON array to a Python script that
 * parses them again with tomllib and prints the disagreements. The other tests use small literal
 * inputs whose expected keys, offsets and messages can be worked out by hand. Inputs expected to
 * parse mostly go through parse_ok, while tests of refusals inspect the result of toml::parse
 * themselves. The tests share no mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "vorlandmere/testing/toml_json.hpp"
#include "vorlandmere/testing/testsupport.hpp"
#include "vorlandmere/toml/toml.hpp"

using namespace vorlandmere;
using toml::Kind;
using toml::Value;
using toml_json::dump;
using toml_json::json_escape;

namespace {

// Uses EXPECT rather than ASSERT because gtest's fatal assertions work only in functions returning
// void. After a failed parse the caller gets an empty document and keeps running, so lookups in it
// find none of the expected keys.
toml::Document parse_ok(std::string_view text) {
    auto r = toml::parse(text);
    EXPECT_TRUE(r.is_ok()) << text << "\n" << (r.is_err() ? r.error().message : "");
    return r.is_ok() ? std::move(r).value() : toml::Document{};
}

// Lets documents holding control bytes or invalid UTF-8 travel inside JSON. Three bytes become
// four characters, and a shorter tail is padded: "hi" gives n = 0x686900, whose first three
// six-bit groups are 26, 6 and 36, hence "aGk=".
std::string base64(std::string_view in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        // The uint8_t casts matter where char is signed: without them a byte such as 0xFF would be
        // sign-extended and overwrite the bits of its neighbours.
        uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], t[n & 63]};
    }
    // The loop leaves zero, one or two bytes. With none left neither branch runs, so empty input
    // gives an empty string.
    if (i + 1 == in.size()) {
        uint32_t n = uint8_t(in[i]) << 16;
        out += {t[n >> 18], t[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], '='};
    }
    return out;
}

// Collects the documents in three groups: those of the corpus file, a fixed list with awkward
// bytes and line ends, and generated ones. The file is opened in binary mode so that its bytes
// arrive unaltered.
std::vector<std::string> corpus() {
    std::ifstream f(std::string(VORLANDMERE_TEST_DATA_DIR) + "/toml_corpus.txt", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string all = ss.str();
    std::vector<std::string> docs;
    // Whatever precedes the first separator line is ignored, and a file without a separator
    // contributes no documents.
    std::size_t pos = all.find("-----\n");
    while (pos != std::string::npos) {
        std::size_t start = pos + 6;
        // The search starts one byte early, at the newline ending the current separator, so that
        // two separators in a row give an empty document: next is then start - 1 and the length
        // next + 1 - start is 0. Otherwise the + 1 keeps the document's own final newline.
        std::size_t next = all.find("\n-----\n", start - 1);
        std::string doc = all.substr(start, next == std::string::npos ? std::string::npos : next + 1 - start);
        docs.push_back(doc);
        // Steps over the newline to the dashes, so that pos + 6 is again the first byte after a
        // separator. After the last document pos becomes npos and the loop ends.
        pos = next == std::string::npos ? next : next + 1;
    }
    // Documents with bytes the corpus file should not hold.
    for (std::string d : {std::string("a = 1\r\nb = \"\"\"x\r\ny\"\"\"\r\n"), std::string("a = 1\rb = 2"),
                          std::string("a = \"bell\x07\""), std::string("# bell \x07\n"), std::string("a = 1 # del \x7f\n"),
                          std::string("a = '\x7f'"), std::string("a = \"\xff\""), std::string("\xef\xbb\xbf" "a = 1"),
                          std::string("\xef\xbb\xbf"), std::string("\xef\xbb\xbf\xef\xbb\xbf" "a = 1"),
                          std::string("a = 1\n\xef\xbb\xbf" "b = 2"), std::string("\xef\xbb\xbf" "[t]\r\nb = '\xef\xbb\xbf'\r\n"),
                          std::string("a = \"\"\"x\\\r\n  y\"\"\""), std::string("a = [\r\n1,\r\n]\r\n"),
                          std::string("a = \"\"\"x\ry\"\"\""), std::string("[a]\r\nb.c = 1\r\n[a.b]\r\n"),
                          std::string("[[a]]\r\n[a.b]\r\n[[a]]\r\n[a.b]\r\n"), std::string("a = 1\n\0b = 2", 12), std::string("x = \"\\u0000\"")})
        docs.push_back(d);
    // Every byte inside long keys and strings, where the reader scans many
    // bytes at a time, and beside a two-byte character.
    std::string pad(20, 'x');
    // Starts at 1; a NUL byte is covered by a document in the list above, built with an explicit
    // length so that the string does not stop there.
    for (int b = 1; b < 256; ++b) {
        std::string c(1, static_cast<char>(b));
        // Bytes from 0x80 to 0xBF can only continue a UTF-8 sequence, so they follow 0xC3; higher
        // ones are put in the lead position before 0xA9. This gives valid pairs (0xC3 0xA9 is "é")
        // as well as invalid ones (0xFF 0xA9), and both parsers must agree on each.
        if (b >= 0x80) c = b < 0xC0 ? "\xc3" + c : c + "\xa9";
        docs.push_back("k = \"" + pad + c + pad + "\"\n");
        docs.push_back("k = '" + pad + c + pad + "'\n");
        docs.push_back(pad + c + pad + " = 1\n");
    }
    // Fifty nested arrays, a modest depth compared with the 100,000 brackets that NestingIsBounded
    // expects to be refused.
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
    // Guards against a missing or badly split corpus file. The documents made in corpus() number
    // 19 + 3 * 255 + 1 = 785, so more than 900 is reached only if the file supplies at least 116.
    ASSERT_GT(docs.size(), 900u);
    std::string input = "[";
    for (std::size_t i = 0; i < docs.size(); ++i) {
        auto r = toml::parse(docs[i]);
        // A refused document is sent as null with its message in "err". The script treats null as
        // a refusal and accepts it only if tomllib refuses the same bytes; the message serves the
        // mismatch report and is not compared.
        input += (i ? ",\n" : "") + std::string("{\"doc\":\"") + base64(docs[i]) + "\",\"ours\":" +
                 (r.is_ok() ? dump(r->root()) : "null") + ",\"err\":" + json_escape(r.is_ok() ? "" : r.error().message) + "}";
    }
    input += "]";
    // The script calls conv without defining it, so kPythonConv has to come first. Tables are
    // compared pair by pair in the order listed, which makes key order part of the check; lengths
    // are compared first because zip stops at the shorter list. Floats must also agree in the sign
    // of zero, and NaN counts as equal to NaN. An "overflow" from this reader passes only if
    // tomllib's float is infinite, or its integer lies below -2^127 or at 2^128 and above.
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
        # One leading byte-order mark is not part of the document (as the
        # TOML conformance suite has it); tomllib leaves that to the caller.
        theirs = conv(tomllib.loads(raw.decode("utf-8-sig")))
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
    // Mismatches do not change the script's exit status, so both checks are needed: the status
    // catches a script that died, and the summary line catches disagreements.
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.out.find("mismatches 0"), std::string::npos) << res.out << res.err;
}

TEST(TomlReader, TablesAreSortedByKeyBytes) {
    auto doc = parse_ok("b = 1\na = 2\n\"B\" = 3\n\"é\" = 4\n[z]\n[c]\n");
    std::vector<std::string> keys;
    for (auto& m : doc.root().members()) keys.emplace_back(m.key);
    // Byte order puts "B" (0x42) before "a" (0x61), and "é", whose first UTF-8 byte is 0xC3, after
    // "z". Tables made by headers are sorted among the plain keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "c", "z", "é"}));
}

// Tables made by dotted keys inside an inline table, by headers below an
// array of tables and by keys added after a table grew large are all in
// byte order too (lookups are binary searches).
TEST(TomlReader, EveryTableIsSorted) {
    std::string text = "x = {b.z = 1, b.a = 2, a = 3}\n[[t]]\nz = 1\ny.q = 1\ny.p = 2\n[t.s]\nk = 1\n[big]\n";
    // Keys are added in descending order, the reverse of what the table must end up with, and byte
    // order differs from numeric order too: "k10" sorts before "k2". The two headers that follow
    // add "a" and "zz" to the same table.
    for (int i = 40; i > 0; --i) text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    text += "[big.a]\n[big.zz]\n";
    auto doc = parse_ok(text);
    std::vector<const Value*> todo{&doc.root()};
    std::size_t tables = 0;
    // Walks the tree with an explicit stack. items() and members() are both called on each value
    // whatever its kind, so the walk relies on them being empty where they do not apply.
    while (!todo.empty()) {
        const Value* v = todo.back();
        todo.pop_back();
        for (const auto& e : v->items()) todo.push_back(&e);
        auto ms = v->members();
        tables += v->is_table();
        for (std::size_t i = 0; i < ms.size(); ++i) {
            if (i) {
                // Strictly less, so a duplicate key would fail here as well as a misplaced one.
                EXPECT_LT(ms[i - 1].key, ms[i].key);
            }
            // Compares addresses, not contents: the lookup has to land on this very member.
            EXPECT_EQ(v->get(ms[i].key), &ms[i].value) << ms[i].key;
            todo.push_back(&ms[i].value);
        }
    }
    // The nine tables are the root, x, x.b, the one element of t, its y and s, then big, big.a and
    // big.zz. The 42 members of big are the forty k keys plus "a" and "zz".
    EXPECT_EQ(tables, 9u);
    EXPECT_EQ(doc.root().get("big")->members().size(), 42u);
    EXPECT_EQ(doc.root().get("x")->get("b")->get("a")->text(), "2");
}

// Hostile shapes must cost time in proportion to their size and must not
// recurse: a header nesting 200,000 tables, a dotted key of 100,000 parts,
// many keys in one table.
TEST(TomlReader, HostileShapesStayLinear) {
    std::string parts;
    for (int i = 0; i < 200000; ++i) parts += i ? ".a" : "a";
    auto start = std::chrono::steady_clock::now();
    auto deep = toml::parse("[" + parts + "]\nk = 1\n");
    ASSERT_TRUE(deep.is_ok());
    const Value* v = &deep->root();
    // Follows the nesting one level at a time; a missing level ends the loop with a null pointer,
    // which the assertion below reports.
    for (int i = 0; i < 200000 && v; ++i) v = v->get("a");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->get("k")->text(), "1");
    toml::Document copy;
    EXPECT_FALSE(deep->root().same_as(copy.root()));
    EXPECT_TRUE(deep->root().same_as(deep->root()));

    // A key of n one-letter parts takes 2n - 1 characters, so 199,999 characters are exactly
    // 100,000 parts and the cut falls after an "a", not after a dot. The second line repeats the
    // whole key, so the clash lies at its last part.
    auto dotted = toml::parse(parts.substr(0, 199999) + " = 1\n" + parts.substr(0, 199999) + " = 2\n");
    ASSERT_TRUE(dotted.is_err());
    EXPECT_NE(dotted.error().message.find("defined twice"), std::string::npos);

    std::string wide;
    for (int i = 0; i < 100000; ++i) wide += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    auto many = toml::parse(wide);
    ASSERT_TRUE(many.is_ok());
    EXPECT_EQ(many->root().members().size(), 100000u);
    EXPECT_EQ(many->root().get("k99999")->text(), "99999");
    // One limit covers all three shapes, including the building of the later inputs. It is
    // generous for linear work on a slow machine, yet meant to be exceeded if the cost grows with
    // the square of the size.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(TomlReader, KeysAndValuesCarryByteRanges) {
    std::string text = "[realtime]\nworkers = -1\nlist = [1, \"x\"]\n";
    auto doc = parse_ok(text);
    const toml::Member* rt = doc.root().member("realtime");
    ASSERT_TRUE(rt);
    // Ranges are half-open, so end - start is the length. The key's range leaves out the header's
    // brackets: "realtime" runs from 1 to 9.
    EXPECT_EQ(text.substr(rt->key_span.start, rt->key_span.end - rt->key_span.start), "realtime");
    const toml::Member* w = rt->value.member("workers");
    ASSERT_TRUE(w);
    EXPECT_EQ(text.substr(w->key_span.start, w->key_span.end - w->key_span.start), "workers");
    ASSERT_TRUE(w->value.has_span());
    EXPECT_EQ(text.substr(w->value.span().start, w->value.span().end - w->value.span().start), "-1");
    const Value* list = rt->value.get("list");
    ASSERT_TRUE(list);
    toml::Span x = list->items()[1].span();
    // A value's range covers its source form, so a string includes its quotes and an array its
    // brackets.
    EXPECT_EQ(text.substr(x.start, x.end - x.start), "\"x\"");
    EXPECT_EQ(text.substr(list->span().start, list->span().end - list->span().start), "[1, \"x\"]");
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
        // rfind picks the second definition: in "a = 1\na = 2\n" it gives 6. For a repeated header
        // the range starts at the name, one past the bracket, so "[t]\n[t]\n" gives 4 + 1 = 5.
        std::size_t want = text.rfind(c.at);
        EXPECT_EQ(r.error().span.start, want + (std::string_view(c.at).substr(0, 1) == "[" ? 1 : 0)) << text;
        EXPECT_NE(r.error().message.find("twice"), std::string::npos) << r.error().message;
    }
}

TEST(TomlReader, NestingIsBounded) {
    std::string deep(100000, '[');
    auto r = toml::parse("a = " + deep);
    ASSERT_TRUE(r.is_err());
    // None of the brackets is closed, so the wording matters: it shows that the depth limit
    // stopped the parse, not the unexpected end of the text.
    EXPECT_NE(r.error().message.find("deeply"), std::string::npos);
}

TEST(TomlNumbers, IntegerForms) {
    struct Case {
        const char* lit;
        toml::Integer::Form form;
        const char* decimal;
    };
    using F = toml::Integer::Form;
    // The form is the first that holds the value, tried in the order I64, U64, I128, U128. So 2^63
    // is U64, 2^64 is already I128, and only values from 2^127 up need U128. A negative number
    // below the I64 range goes straight to I128.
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
    // Each literal is one step outside the 128-bit range: 2^128, -2^127 - 1, and 2^128 again in
    // hexadecimal (a 1 followed by 32 zero digits).
    for (const char* lit : {"340282366920938463463374607431768211456", "-170141183460469231731687303715884105729",
                            "0x1_0000_0000_0000_0000_0000_0000_0000_0000"}) {
        auto r = toml::decode_integer(lit);
        ASSERT_TRUE(r.is_err()) << lit;
        EXPECT_EQ(r.error(), toml::kIntegerOverflow);
    }
}

TEST(TomlNumbers, FloatOverflowIsDetectedUnderflowIsNot) {
    EXPECT_EQ(toml::decode_float("1e400").error(), toml::kFloatOverflow);
    // The exponent 306 would fit by itself; it is the mantissa of 1,000 that takes the value to
    // -1e309, beyond the largest double of about 1.8e308. The underscore has to be dropped before
    // the conversion.
    EXPECT_EQ(toml::decode_float("-1_000e306").error(), toml::kFloatOverflow);
    EXPECT_EQ(*toml::decode_float("1e-400"), 0.0);
    // An infinity written out as such is a legal value and must not be taken for an overflow.
    EXPECT_TRUE(std::isinf(*toml::decode_float("-inf")));
    EXPECT_TRUE(std::isnan(*toml::decode_float("nan")));
    EXPECT_EQ(*toml::decode_float("224_617.445_991"), 224617.445991);
}

TEST(TomlErrors, RenderedWithLineColumnAndCarets) {
    std::string text = "[realtime]\nworkers = -1\n";
    // The offset is 21: eleven bytes for the first line with its newline, then ten for "workers =
    // ". Columns count from 1, hence column 11, and the two-byte range gets two carets.
    std::size_t at = text.find("-1");
    EXPECT_EQ(toml::render_error(text, toml::Span{uint32_t(at), uint32_t(at + 2)}, "invalid value: integer `-1`, expected usize"),
              "TOML parse error at line 2, column 11\n"
              "2 | workers = -1\n"
              "  |           ^^\n"
              "invalid value: integer `-1`, expected usize");
    // The column counts characters, not bytes.
    std::string utf = "ñandú = \"x\" x\n";
    // The pattern matches at the closing quote, since the opening one is followed directly by x;
    // adding 2 reaches the stray x. Twelve characters precede it but fourteen bytes, as ñ and ú
    // take two each, hence column 13 and not 15.
    std::size_t x = utf.find("\" x") + 2;
    std::string out = toml::render_error(utf, toml::Span{uint32_t(x), uint32_t(x + 1)}, "m");
    EXPECT_EQ(out, "TOML parse error at line 1, column 13\n1 | ñandú = \"x\" x\n  |             ^\nm");
    // A range over several lines marks the rest of its first line.
    std::string multi = "a = [\n1]\n";
    EXPECT_EQ(toml::render_error(multi, toml::Span{4, 8}, "m"), "TOML parse error at line 1, column 5\n1 | a = [\n  |     ^\nm");
    // A leading byte-order mark is neither a column nor shown.
    std::string marked = "\xEF\xBB\xBF" "a = tru\n";
    // Offset 7 is the three bytes of the mark plus the four of "a = ", which leaves column 5.
    EXPECT_EQ(toml::render_error(marked, toml::Span{7, 10}, "m"), "TOML parse error at line 1, column 5\n1 | a = tru\n  |     ^^^\nm");
}

TEST(TomlReader, LeadingByteOrderMarkIsSkipped) {
    const std::string bom = "\xEF\xBB\xBF";
    std::string text = bom + "[rootkit]\nenabled = false\n";
    auto doc = parse_ok(text);
    const toml::Member* rk = doc.root().member("rootkit");
    ASSERT_TRUE(rk);
    // Ranges are offsets into the text as given, mark included.
    EXPECT_EQ(rk->key_span.start, bom.size() + 1);
    EXPECT_EQ(text.substr(rk->key_span.start, rk->key_span.end - rk->key_span.start), "rootkit");
    const Value* enabled = rk->value.get("enabled");
    ASSERT_TRUE(enabled);
    EXPECT_EQ(text.substr(enabled->span().start, enabled->span().end - enabled->span().start), "false");

    // Only one leading mark: a second one, or one further on, is text.
    struct Refused {
        std::string text;
        std::size_t line, column;
    };
    // In the first case the leading mark is skipped and the second one is the fault, yet the
    // column is still 1 because the skipped mark takes up none.
    for (const Refused& c : {Refused{bom + bom + "a = 1\n", 1, 1}, Refused{"a = 1\n" + bom + "b = 2\n", 2, 1},
                             Refused{bom + "a = tru\n", 1, 5}}) {
        auto r = toml::parse(c.text);
        ASSERT_TRUE(r.is_err()) << c.text;
        auto lc = toml::line_col(c.text, r.error().span.start);
        EXPECT_EQ(lc.line, c.line) << c.text;
        EXPECT_EQ(lc.column, c.column) << c.text;
    }
}

TEST(TomlErrors, SyntaxErrorsPointAtTheFault) {
    std::string text = "a = 1\nb = tru\n";
    auto r = toml::parse(text);
    ASSERT_TRUE(r.is_err());
    auto lc = toml::line_col(text, r.error().span.start);
    // The range starts at the value, offset 10, not at the key: 6 bytes for the first line and 4
    // for "b = ".
    EXPECT_EQ(lc.line, 2u);
    EXPECT_EQ(lc.column, 5u);
}

TEST(TomlValue, SetKeepsByteOrderAndSameAsIgnoresRanges) {
    toml::Document built;
    Value& t = built.root();
    built.set(t, "b", toml::Document::boolean(true));
    built.set(t, "a", built.integer(5));
    built.set(t, "c", built.string("x"));
    // Setting a key that exists replaces its value in place, so there are three members after four
    // calls.
    built.set(t, "a", built.integer(6));
    ASSERT_EQ(t.members().size(), 3u);
    EXPECT_EQ(t.members()[0].key, "a");
    EXPECT_EQ(t.get("a")->text(), "6");
    EXPECT_FALSE(t.get("a")->has_span());
    auto parsed = parse_ok("c = 'x'\nb = true\na = 6\n");
    // The parsed text has another key order and other quotes, and its values carry ranges while
    // the built ones do not; none of this counts for equality.
    EXPECT_TRUE(parsed.root().same_as(t));
    built.set(t, "d", built.array({built.string("y")}));
    EXPECT_FALSE(parsed.root().same_as(t));
}

// A value of another document is copied in whole (without its byte
// ranges), so the tree stays whole when that document is gone.
TEST(TomlValue, ValuesOfAnotherDocumentAreCopied) {
    toml::Document built;
    std::string expected;
    {
        auto other = toml::parse("[a]\nlist = [1, 'x', {k = \"v\\n\"}]\n[a.b.c]\nd = 2020-01-01\n");
        ASSERT_TRUE(other.is_ok());
        built.set(built.root(), "copy", *other->root().get("a"));
        Value arr = built.array({other->root().get("a")->get("list")->items()[1]});
        // Pushes the entire list as one element, so arr becomes an array of "x" and that list
        // rather than a longer flat one.
        built.push(arr, *other->root().get("a")->get("list"));
        built.set(built.root(), "arr", arr);
        // Taken while the source still exists, to compare with the copy after the source is gone.
        expected = dump(other->root().members()[0].value);
        // Nothing of the copy points into the other document's text.
        std::string_view from = other->text();
        // True when the view starts before or past the source text. The pieces tested are the
        // string 'x' and the keys "b" and "k", which stand in the source without escapes and could
        // otherwise have been kept as views into it.
        auto outside = [&](std::string_view s) { return s.data() < from.data() || s.data() >= from.data() + from.size(); };
        const Value* list = built.root().get("copy")->get("list");
        EXPECT_TRUE(outside(list->items()[1].text()));
        EXPECT_TRUE(outside(built.root().get("copy")->members()[0].key));
        EXPECT_TRUE(outside(list->items()[2].members()[0].key));
    }
    // The source document went out of scope with the block above, so everything read from here on
    // must live in storage that built owns.
    const Value* copy = built.root().get("copy");
    ASSERT_TRUE(copy);
    EXPECT_EQ(dump(*copy), expected);
    EXPECT_FALSE(copy->has_span());
    EXPECT_FALSE(copy->get("list")->items()[2].members()[0].value.has_span());
    EXPECT_EQ(copy->get("b")->get("c")->get("d")->text(), "2020-01-01");
    // A container of another document is not edited from this one.
    toml::Document other;
    // Both calls must report false and leave built as it was, which the two checks below confirm:
    // no key "x" has appeared, and arr still holds just the string and the list.
    EXPECT_FALSE(other.set(built.root(), "x", other.string("y")));
    EXPECT_FALSE(other.push(*built.root().get("arr"), other.string("y")));
    EXPECT_EQ(built.root().get("x"), nullptr);
    EXPECT_EQ(dump(*built.root().get("arr")), "[{\"s\":\"x\"},[{\"i\":\"1\"},{\"s\":\"x\"},{\"t\":[[\"k\",{\"s\":\"v\\n\"}]]}]]");
}
