// JSON dumps of TOML values in the shape the Python oracle builds from
// tomllib, shared by the reader's and the writers' tests.
#pragma once

#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "vorlandmere/toml/toml.hpp"

namespace toml_json {

using vorlandmere::toml::Kind;
using vorlandmere::toml::Value;
namespace toml = vorlandmere::toml;

// Builds a quoted JSON string byte by byte: quote, backslash and control bytes below 0x20 are
// escaped, everything else is copied, so UTF-8 text passes through as it stands.
inline std::string json_escape(std::string_view s) {
    std::string out = "\"";
    // The loop variable is unsigned so that bytes of multi-byte characters compare as 0x80 and
    // above; as a negative char they would fall into the control branch below.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\b') {
            out += "\\b";
        } else if (c == '\f') {
            out += "\\f";
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Date-times in the form Python's isoformat gives them.
inline std::string canonical_datetime(std::string lit) {
    // Splits the literal into date, time and offset, then joins the parts that are present. For
    // example, 1979-05-27t07:32:00.5Z gives 1979-05-27T07:32:00.500000+00:00.
    std::string date, time, off;
    // A dash at index 4 marks a leading date, since a bare time has a digit of its minutes there.
    // The character at index 10, the separator, is dropped whatever it is.
    if (lit.size() >= 10 && lit[4] == '-') {
        date = lit.substr(0, 10);
        lit = lit.size() > 10 ? lit.substr(11) : "";
    }
    if (!lit.empty()) {
        std::size_t end = 8;
        std::string frac;
        if (lit.size() > 8 && lit[8] == '.') {
            end = 9;
            while (end < lit.size() && std::isdigit(static_cast<unsigned char>(lit[end]))) ++end;
            // Python keeps microseconds: further digits are cut off, not rounded, and shorter
            // fractions are padded, so .1234567 becomes .123456. An all-zero fraction is dropped
            // because isoformat omits it.
            frac = lit.substr(9, end - 9).substr(0, 6);
            frac.resize(6, '0');
            if (frac == "000000") frac.clear();
        }
        time = lit.substr(0, 8) + (frac.empty() ? "" : "." + frac);
        off = lit.substr(end);
        // Python prints a zero offset as +00:00, whichever way the document wrote it.
        if (off == "Z" || off == "z" || off == "-00:00") off = "+00:00";
    }
    if (!date.empty() && !time.empty()) return date + "T" + time + off;
    return date.empty() ? time : date;
}

// The document as JSON in the shape the Python side builds from tomllib.
inline std::string dump(const Value& v) {
    switch (v.kind()) {
        case Kind::String:
            return "{\"s\":" + json_escape(v.text()) + "}";
        case Kind::Integer: {
            // Decoding first makes the dump independent of notation: 0xff and 255 both give "255",
            // as str() does in Python.
            auto i = toml::decode_integer(v.text());
            return "{\"i\":" + json_escape(i.is_ok() ? i->decimal() : "overflow") + "}";
        }
        case Kind::Float: {
            auto f = toml::decode_float(v.text());
            if (f.is_err()) return "{\"f\":\"overflow\"}";
            char buf[64];
            // Handled before printf, which may print a sign in front of nan.
            if (std::isnan(*f)) return "{\"f\":\"nan\"}";
            // Seventeen significant digits are enough to tell any two doubles apart.
            std::snprintf(buf, sizeof buf, "%.17g", *f);
            return "{\"f\":" + json_escape(buf) + "}";
        }
        case Kind::Boolean:
            return std::string("{\"b\":") + (v.boolean() ? "true" : "false") + "}";
        case Kind::DateTime:
            return "{\"d\":" + json_escape(canonical_datetime(std::string(v.text()))) + "}";
        case Kind::Array: {
            std::string out = "[";
            auto items = v.items();
            for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + dump(items[i]);
            return out + "]";
        }
        case Kind::Table: {
            std::string out = "{\"t\":[";
            // Members come in ascending byte order of their keys, the order kPythonConv gets by
            // sorting on the encoded key, so the two lists line up entry by entry.
            auto members = v.members();
            for (std::size_t i = 0; i < members.size(); ++i)
                out += (i ? "," : "") + std::string("[") + json_escape(members[i].key) + "," + dump(members[i].value) + "]";
            return out + "]}";
        }
    }
    return "null";
}


// Converts a tomllib result to the shape of dump(); Python source.
inline const char* kPythonConv = R"PY(
import datetime
def conv(v):
    if isinstance(v, bool): return {"b": v}
    if isinstance(v, int): return {"i": str(v)}
    if isinstance(v, float): return {"f": v}
    if isinstance(v, str): return {"s": v}
    if isinstance(v, (datetime.datetime, datetime.date, datetime.time)): return {"d": v.isoformat()}
    if isinstance(v, list): return [conv(x) for x in v]
    if isinstance(v, dict): return {"t": [[k, conv(v[k])] for k in sorted(v, key=lambda k: k.encode())]}
    raise TypeError(type(v))
)PY";

}  // namespace toml_json
