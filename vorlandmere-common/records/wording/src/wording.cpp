#include "vorlandmere/records/wording.hpp"

#include "vorlandmere/base/quote.hpp"

namespace vorlandmere::records {

namespace {

// Names and values from outside are shown as they came, unless that would
// break the line or the backticks around them: then quoted and escaped.
std::string shown(std::string_view data) {
    for (unsigned char c : data)
        if (c < 0x20 || c == 0x7f || c == '`') return quoted_text(data);
    return std::string(data);
}

bool is_id_arg(std::string_view name) {
    return name == json::kFoundArg || name == json::kWantedArg || name == json::kReasonArg;
}

// The names of a list argument ("a,b,c"), as the configuration reader lists
// the names it knows.
std::string names_text(i18n::Lang lang, std::string_view list) {
    std::vector<std::string_view> names;
    while (!list.empty()) {
        const auto comma = list.find(',');
        names.push_back(list.substr(0, comma));
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    }
    return i18n::tr_names(lang, names);
}

}  // namespace

std::string path_text(const std::vector<json::Step>& path) {
    // A record's type ends a part of the path: "`HeartbeatResponse`:
    // `commands`[0]: `Scan`: `paths`".
    std::string out;
    bool after_record = false;
    for (const json::Step& s : path) {
        switch (s.kind) {
            case json::StepKind::Index: out += "[" + std::to_string(s.index) + "]"; break;
            case json::StepKind::Key:
                if (!out.empty()) out += after_record ? ": " : ".";
                out += "`" + shown(s.name) + "`";
                break;
            case json::StepKind::Record:
                if (!out.empty()) out += ": ";
                out += "`" + s.name + "`";
                break;
        }
        after_record = s.kind == json::StepKind::Record;
    }
    return out;
}

std::string word(i18n::Lang lang, const json::Error& e) {
    // The ids among the arguments are worded with the data ones, and come
    // first: braces in a value from outside are never taken for a placeholder
    // of a text worded after it.
    i18n::Args data;
    for (const auto& [name, value] : e.args)
        if (!is_id_arg(name))
            data.emplace_back(std::string(name), name == json::kNamesArg ? names_text(lang, value) : shown(value));
    i18n::Args args;
    for (const auto& [name, value] : e.args)
        if (is_id_arg(name)) args.emplace_back(std::string(name), i18n::tr_args(lang, value, data));
    args.insert(args.end(), data.begin(), data.end());
    std::string text = i18n::tr_args(lang, e.id, args);
    if (e.path.empty()) return text;
    return path_text(e.path) + ": " + text;
}

std::string word(const json::Error& e) { return word(i18n::current_lang(), e); }

std::string word_at(i18n::Lang lang, const json::Error& e, std::size_t line, std::size_t column) {
    return i18n::tr_args(lang, "json.read.place",
                         {{"error", word(lang, e)}, {"line", std::to_string(line)}, {"column", std::to_string(column)}});
}

std::string word(i18n::Lang lang, Rfc3339ReadError e) { return i18n::tr(lang, rfc3339_error_id(e)); }

std::string word(Rfc3339ReadError e) { return word(i18n::current_lang(), e); }

}  // namespace vorlandmere::records
