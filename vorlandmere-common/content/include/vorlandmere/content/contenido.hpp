// Content classes: what a file is, told from its first bytes and its path
// without parsing it. Executable, script, text or other data; documentation
// and data files; shell scripts; browser caches; mostly-prose text. Pure
// functions, safe on any thread; only classify_fd reads a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorlandmere::content {

enum class ContentKind : uint8_t { Executable, Script, Text, Binary };

// How many leading bytes classification looks at.
inline constexpr std::size_t kClassifyHead = 4096;

ContentKind classify_content(std::string_view head, std::string_view path);
// One positioned read of at most 4,096 bytes from offset 0 (the file offset
// does not move); a read error counts as nothing read.
ContentKind classify_fd(int fd, std::string_view path);

// The lower-cased extension of a path's final component, or empty when it
// has none (".bashrc", "..", "a.", non-UTF-8).
std::string path_extension_lower(std::string_view path);

// `line` is non-empty and trimmed.
bool is_prose_line(std::string_view line);
// The text without its blank and prose lines, each kept line followed by LF.
std::string strip_prose_lines(std::string_view text);
bool is_mostly_prose(std::string_view text);
bool is_document_text(std::string_view content, std::string_view path);
bool is_cache_path(std::string_view path);
bool is_shell_candidate(std::string_view head, std::string_view path);

}  // namespace vorlandmere::content
