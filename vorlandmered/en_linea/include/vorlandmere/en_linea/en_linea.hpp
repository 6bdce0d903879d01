// Inline code: the code an interpreter is given on its command line (bash -c,
// python -c, node -e), the kind of program it is, and for shell code the text
// the scan engine sees, with code nested in the script (a nested `sh -c`,
// `eval`, command substitutions, here-documents) expanded in place.
//
// Pure functions on text: nothing is read from the system, nothing fails.
// Malformed shell text runs to its end; nesting beyond the limit is dropped.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlandmere::en_linea {

// Nested code is expanded at levels 0 to 4; a text at this level or deeper
// gives nothing.
inline constexpr int kMaxDepth = 5;

inline constexpr std::array<std::string_view, 10> kShellPrograms = {"sh",   "ash",  "ksh",  "zsh",  "bash",
                                                                    "dash", "mksh", "fish", "yash", "busybox"};
// Besides the shells.
inline constexpr std::array<std::string_view, 11> kInterpreterPrograms = {
    "php", "lua", "bun", "perl", "ruby", "node", "pwsh", "deno", "python", "nodejs", "luajit"};

// The last path component without its trailing run of ASCII digits and
// dots: /usr/bin/python3.12 gives python, lua5.4 gives lua.
std::string_view program_stem(std::string_view path);
bool is_shell_program(std::string_view path);
bool is_interpreter_program(std::string_view path);

struct InlineCode {
    bool non_shell = false;  // the program is not a shell
    std::string code;
    bool operator==(const InlineCode&) const = default;
};

// The code option's argument, when the argument vector (program first)
// gives code inline; nothing for a script file, a missing argument or an
// option list that does not fit.
std::optional<InlineCode> inline_code_of(const std::vector<std::string>& args);

// The shell script normalised for the scan; level 0 for a script of its
// own. Quoted prose becomes '', code nested at the next level is expanded.
std::string shell_text_for_scan(std::string_view script, int level = 0);

// ------------------------------------------------------------ tokeniser parts

// One shell word with its quoting removed, its command substitutions in
// order, and whether a quote occurred in it.
struct Word {
    std::u32string text;
    std::vector<std::u32string> substitutions;
    bool quoted = false;
};

// The word starting at `pos`, up to an unquoted white-space character or one
// of & ( ) ; < > |, and the position after it.
std::pair<Word, std::size_t> read_shell_word(std::u32string_view chars, std::size_t pos);

// The text between the "(" at `pos` and its match, and the position after
// the match (the end when there is none).
std::pair<std::u32string, std::size_t> balanced_parens_text(std::u32string_view chars, std::size_t pos);

}  // namespace vorlandmere::en_linea
