#include "vorlandmere/console/config_file.hpp"

#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/config/reader.hpp"
#include "vorlandmere/console/log_targets.hpp"
#include "vorlandmere/log/log.hpp"

namespace vorlandmere::console {

namespace {

void log_failed(const std::string& path, const std::string& error) {
    log_key(log::Level::Warn, "svc.console.token_remove_failed",
                   {{"archivo", path}, {"error", error}});
}

}  // namespace

std::optional<std::string> blank_token_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::string section;  // the top level until a header names one
    bool replaced = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(pos, end - pos);
        pos = end;

        const std::string_view t = utf8::trim(line);
        if (t.starts_with('[')) {
            // Array-of-tables headers leave the current section as it is.
            if (!t.starts_with("[[")) {
                const std::size_t start = t.find_first_not_of('[');
                std::string_view name = start == std::string_view::npos ? std::string_view() : t.substr(start);
                name = name.substr(0, name.find(']'));
                section = utf8::trim(name);
            }
            out += line;
            continue;
        }
        const std::string_view key = utf8::trim(t.substr(0, t.find('=')));
        const bool token_line = (section == "console" && key == "enroll_token") ||
                                (section.empty() && key == "console.enroll_token");
        if (!token_line) {
            out += line;
            continue;
        }
        out += line.substr(0, line.size() - utf8::trim_start(line).size());
        out += key;
        out += " = \"\"";
        if (line.ends_with('\n')) out += '\n';
        replaced = true;
    }
    if (!replaced) return std::nullopt;
    return out;
}

void remove_enroll_token(const std::string& path) {
    // Held until the new file is in place: a client's save waits, and one
    // that came first is the text read here.
    auto lock = config::lock_config_file(path);
    if (lock.is_err()) return log_failed(path, config::to_string(lock.error()));

    auto text = read_file(path);
    if (text.is_err()) return log_failed(path, os_error_text(text.error().code));
    auto record = config::config_from_toml_text_svc(*text);
    if (record.is_err()) return log_failed(path, config::read_error_text(record.error()));
    if (record->console.enroll_token.empty()) return;

    config::Config expected = std::move(record).value();
    expected.console.enroll_token.clear();

    // The edited text only when it reads back as exactly the record wanted;
    // anything the line editor cannot see (a quoted key, an inline table, a
    // multi-line string) falls back to the whole record, comments lost.
    std::string content;
    if (auto edited = blank_token_lines(*text)) {
        auto again = config::config_from_toml_text_svc(*edited);
        if (again.is_ok() && *again == expected) content = std::move(*edited);
    }
    if (content.empty()) content = config::config_to_toml_text(expected);

    if (auto written = config::replace_config_file_locked(*lock, path, content); written.is_err())
        return log_failed(path, config::to_string(written.error()));
    log_key(log::Level::Info, "svc.console.token_removed", {{"archivo", path}});
}

}  // namespace vorlandmere::console
