/*
 * Sorts files into executable, script, text or binary by their leading bytes and path, then builds
 * narrower answers on that: whether text is a document, a possible shell script or mostly prose,
 * and whether a path belongs to a cache. The document and shell tests go through the general
 * classification, so the order of its checks shapes their results too. The prose functions work
 * line by line and share one test for a prose line. The tables are constant and no state is kept
 * between calls, so the functions can be called in any order.
 */
#include "vorlandmere/content/contenido.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "vorlandmere/base/path.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/base/words.hpp"
#include "vorlandmere/base/lines.hpp"

namespace vorlandmere::content {

namespace {

using namespace std::string_view_literals;

// Compared with an extension already lower-cased and without its dot, so entries must be written
// that way.
constexpr std::array kExecutableExt = {"so"sv, "class"sv, "jar"sv, "apk"sv, "dex"sv, "exe"sv,
                                       "dll"sv, "scr"sv,   "com"sv, "msi"sv, "elf"sv};

// Files with these extensions are classed as scripts even when they are plain text, so
// is_document_text refuses them. An extension listed both here and among the documents would count
// as a script.
constexpr std::array kScriptExt = {"sh"sv,  "bash"sv, "zsh"sv,  "ksh"sv,  "csh"sv,  "fish"sv,        "py"sv,
                                   "pyw"sv, "pl"sv,   "pm"sv,   "rb"sv,   "php"sv,  "phtml"sv,       "php5"sv,
                                   "php7"sv, "js"sv,  "mjs"sv,  "cjs"sv,  "ps1"sv,  "psm1"sv,        "psd1"sv,
                                   "vbs"sv, "vbe"sv,  "wsf"sv,  "bat"sv,  "cmd"sv,  "lua"sv,         "tcl"sv,
                                   "applescript"sv,   "desktop"sv, "service"sv, "hta"sv};

// Consulted only once the content has been classed as text; the extension alone does not make a
// document.
constexpr std::array kDocumentExt = {
    "md"sv,   "markdown"sv, "rst"sv,  "adoc"sv, "asciidoc"sv, "org"sv,   "tex"sv,  "json"sv, "jsonl"sv, "ndjson"sv,
    "geojson"sv, "html"sv,  "htm"sv,  "xhtml"sv, "xml"sv,     "csv"sv,   "tsv"sv,  "log"sv,  "yar"sv,   "yara"sv,
    "ftl"sv,  "po"sv,       "pot"sv,  "diff"sv, "patch"sv,    "rs"sv,    "c"sv,    "h"sv,    "cc"sv,    "cpp"sv,
    "cxx"sv,  "hpp"sv,      "hh"sv,   "go"sv,   "java"sv,     "kt"sv,    "kts"sv,  "scala"sv, "swift"sv, "cs"sv,
    "ts"sv,   "tsx"sv,      "jsx"sv,  "css"sv,  "scss"sv,     "sass"sv,  "less"sv, "ipynb"sv, "toml"sv, "lock"sv};

// Matched as whole file names, and also as the start of the temporary names handled in
// is_document_text.
constexpr std::array kHistoryNames = {".bash_history"sv, ".zsh_history"sv,       ".sh_history"sv,
                                      ".history"sv,      ".python_history"sv,    ".node_repl_history"sv,
                                      ".mysql_history"sv, ".psql_history"sv,     ".sqlite_history"sv,
                                      "fish_history"sv,  ".lesshst"sv,           ".viminfo"sv};

constexpr std::array kCiNames = {".drone.yml"sv,    ".travis.yml"sv,      ".cirrus.yml"sv,         "appveyor.yml"sv,
                                 ".appveyor.yml"sv, ".gitlab-ci.yml"sv,   "azure-pipelines.yml"sv, "bitbucket-pipelines.yml"sv};

// Searched for anywhere in the path, case included. The slashes at both ends keep a fragment from
// matching inside a longer directory name.
constexpr std::array kCacheFragments = {"/cache2/entries/"sv, "/Cache/Cache_Data/"sv, "/Code Cache/"sv,
                                        "/.local/share/klipper/data/"sv};

constexpr std::array kShmPrefixes = {".org.chromium."sv, ".com.google.Chrome."sv, ".com.microsoft.Edge."sv};

// Serves both as file extensions and as interpreter names in a "#!" line.
constexpr std::array kShellNames = {"sh"sv, "zsh"sv, "ksh"sv,  "ash"sv,  "csh"sv,
                                    "bash"sv, "dash"sv, "tcsh"sv, "fish"sv, "busybox"sv};

// Compared with the first word of a line, case included: "find the file" opens with a command,
// "Find the file" does not.
constexpr std::array kShellWords = {
    "alias"sv, "apt"sv,    "apt-get"sv, "awk"sv,      "base64"sv,    "bash"sv,   "busybox"sv, "case"sv,   "cat"sv,
    "cd"sv,    "chattr"sv, "chmod"sv,   "chown"sv,    "cp"sv,        "crontab"sv, "curl"sv,   "dd"sv,     "do"sv,
    "done"sv,  "echo"sv,   "elif"sv,    "else"sv,     "esac"sv,      "eval"sv,   "exec"sv,    "exit"sv,   "export"sv,
    "fi"sv,    "find"sv,   "for"sv,     "function"sv, "grep"sv,      "head"sv,   "if"sv,      "iptables"sv, "kill"sv,
    "killall"sv, "ln"sv,   "local"sv,   "ls"sv,       "mkdir"sv,     "mv"sv,     "nc"sv,      "nohup"sv,  "perl"sv,
    "pkill"sv, "printf"sv, "ps"sv,      "python"sv,   "python3"sv,   "read"sv,   "return"sv,  "rm"sv,     "sed"sv,
    "service"sv, "set"sv,  "sh"sv,      "sleep"sv,    "sudo"sv,      "systemctl"sv, "tail"sv, "then"sv,   "tftp"sv,
    "trap"sv,  "uname"sv,  "unset"sv,   "useradd"sv,  "wget"sv,      "while"sv,  "{"sv,       "}"sv};

// These count anywhere in a line, even in a sentence with a semicolon, so is_mostly_prose tests
// for prose first.
constexpr std::array kCodeMarkers = {"|"sv, "&&"sv, ";"sv, "$("sv, "`"sv, "2>"sv, ">/"sv, ">&"sv, "${"sv};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// substr stops at the end of a short string, so a prefix longer than the text compares unequal and
// does not throw.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_blank_byte(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The final path component, trailing separators ignored.
std::string_view final_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // "/tmp/a.sh//" has become "/tmp/a.sh" here and yields "a.sh". A path of slashes alone is down
    // to "/" and yields an empty name.
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A name that is not valid UTF-8 becomes empty, which matches none of the name tables.
std::string file_name(std::string_view path) {
    std::string_view name = final_component(path);
    if (name == "/" || !utf8::is_valid(name)) return {};
    return std::string(name);
}

bool has_executable_magic(std::string_view head) {
    // Tested before the length check below, because this mark needs only two bytes and the others
    // need four.
    if (head.size() >= 2 && head[0] == 'M' && head[1] == 'Z') return true;
    if (head.size() < 4) return false;
    // The first literal is split in two because E is a hexadecimal digit: written as one string,
    // the escape would swallow it.
    static constexpr std::array<std::string_view, 6> magics = {
        "\x7f" "ELF"sv, "\xfe\xed\xfa\xce"sv, "\xfe\xed\xfa\xcf"sv,
        "\xce\xfa\xed\xfe"sv, "\xcf\xfa\xed\xfe"sv, "\xca\xfe\xba\xbe"sv};
    return in(magics, head.substr(0, 4));
}

// Printable bytes only, then valid UTF-8 save for a character cut at the end.
bool passes_text_test(std::string_view head) {
    // NUL and most control bytes fail here; tab, line feed, form feed, carriage return and escape
    // are allowed. Bytes from 128 up are left to the UTF-8 check. An empty head passes, so an
    // empty file can be text.
    for (unsigned char c : head) {
        if (c >= 32 || c == 9 || c == 10 || c == 12 || c == 13 || c == 27) continue;
        return false;
    }
    std::size_t valid = utf8::valid_prefix(head);
    if (valid == head.size()) return true;
    // The head may end in the middle of a character. With the first two of three bytes, E2 82,
    // left at the end, rest is 2, the lead byte is in range and the broken sequence must reach
    // exactly to the end. Bad bytes followed by more data fail.
    std::size_t rest = head.size() - valid;
    auto lead = static_cast<unsigned char>(head[valid]);
    return rest <= 3 && lead >= 0xC2 && lead <= 0xF4 && utf8::decode_at(head, valid).len == rest;
}

// A shell-style NAME=value: "PATH=/bin" passes, while "=x", "1A=2" and "a-b=c" do not.
bool is_assignment(std::string_view word) {
    std::size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    if (word[0] >= '0' && word[0] <= '9') return false;
    for (char c : word.substr(0, eq)) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_code_like(std::string_view line) {
    auto words = split_words(line);
    if (!words.empty()) {
        // Only the first word is checked for a command, an assignment or a path, since the same
        // words are common later in a sentence.
        std::string_view first = words.front();
        if (is_assignment(first) || in(kShellWords, first) || starts_with(first, "./") || starts_with(first, "/"))
            return true;
    }
    for (auto m : kCodeMarkers)
        if (line.find(m) != std::string_view::npos) return true;
    return false;
}

std::string_view skip_bom_and_blanks(std::string_view s) {
    // The byte order mark goes first, as it can only stand at the very start; blanks are dropped
    // after it.
    if (starts_with(s, "\xEF\xBB\xBF")) s.remove_prefix(3);
    while (!s.empty() && is_blank_byte(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    return s;
}

// Only the text searched is folded to lower case, so the needle must already be lower-case. Bytes
// outside A to Z are compared as they are.
bool contains_ascii_nocase(std::string_view hay, std::string_view needle_lower) {
    if (needle_lower.size() > hay.size()) return false;
    for (std::size_t i = 0; i + needle_lower.size() <= hay.size(); ++i) {
        std::size_t j = 0;
        for (; j < needle_lower.size(); ++j) {
            char c = hay[i + j];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != needle_lower[j]) break;
        }
        if (j == needle_lower.size()) return true;
    }
    return false;
}

}  // namespace

std::string path_extension_lower(std::string_view path) {
    std::string_view name = final_component(path);
    if (name == ".." || name == "." || name == "/" || name.empty()) return {};
    std::size_t dot = name.rfind('.');
    // The last dot decides: "x.tar.gz" gives "gz" and ".profile.sh" gives "sh".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    std::string_view ext = name.substr(dot + 1);
    if (!utf8::is_valid(ext)) return {};
    return utf8::ascii_lower(ext);
}

// The first match wins. Leading bytes outrank the name, an executable extension outranks "#!", and
// a script extension is accepted without looking at whether the bytes are text.
ContentKind classify_content(std::string_view head, std::string_view path) {
    if (has_executable_magic(head)) return ContentKind::Executable;
    std::string ext = path_extension_lower(path);
    if (in(kExecutableExt, ext)) return ContentKind::Executable;
    if (head.size() >= 2 && head[0] == '#' && head[1] == '!') return ContentKind::Script;
    if (in(kScriptExt, ext)) return ContentKind::Script;
    if (passes_text_test(head)) return ContentKind::Text;
    return ContentKind::Binary;
}

ContentKind classify_fd(int fd, std::string_view path) {
    char buf[kClassifyHead];
    ssize_t n;
    do {
        // Repeated only when a signal interrupts it; a short read is used as it is.
        n = ::pread(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    // After an error or at an empty file the head is empty, so the extension decides, and without
    // a telling one the result is Text.
    return classify_content(std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0), path);
}

bool is_prose_line(std::string_view line) {
    // Comment lines and Markdown headings are not counted as prose, however wordy they are.
    if (starts_with(line, "#") || starts_with(line, "//")) return false;
    auto words = split_words(line);
    // Also ensures that words.front() below has a word to return.
    if (words.size() < 6) return false;
    if (in(kShellWords, words.front())) return false;
    std::size_t letters = 0;
    std::u32string cps;  // reused: one allocation per line, not per word
    for (std::string_view w : words) {
        cps.clear();
        for (char32_t cp : utf8::CodePoints(w)) cps.push_back(cp);
        // Quotes, brackets and emphasis marks are peeled from both ends of a word before it is
        // judged, so "(see" and "done," still count as words.
        auto lead = [](char32_t c) {
            return c == U'"' || c == U'\'' || c == U'(' || c == U'*' || c == U'_' || c == 0xA1 || c == 0xAB ||
                   c == 0xBF || c == 0x201C;
        };
        auto trail = [](char32_t c) {
            return c == U',' || c == U'.' || c == U'!' || c == U'"' || c == U'\'' || c == U')' || c == U'*' ||
                   c == U':' || c == U';' || c == U'?' || c == U'_' || c == 0xBB || c == 0x201D;
        };
        std::size_t b = 0, e = cps.size();
        while (b < e && lead(cps[b])) ++b;
        while (e > b && trail(cps[e - 1])) --e;
        // A word made only of such marks adds nothing to letters but stays in the total, which
        // lowers the share.
        if (b == e) continue;
        bool all = true;
        for (std::size_t i = b; i < e && all; ++i) {
            char32_t c = cps[i];
            // One digit, slash, dot or apostrophe inside a word disqualifies it; hyphens are
            // accepted, so "read-only" counts.
            all = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'-' ||
                  (c >= 0xAA && utf8::is_alphabetic(c));
        }
        if (all) ++letters;
    }
    // At least 70% of the words must be plain, in whole-number arithmetic. Six words need five: 50
    // >= 42, whereas four give 40.
    return letters * 10 >= words.size() * 7;
}

std::string strip_prose_lines(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t nl = text.find('\n', pos);
        std::string_view piece = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // The decoded copy is only for judging the line. The original bytes are appended, so
        // indentation and invalid bytes survive in the output.
        std::string decoded = utf8::decode_lossy(piece);
        std::string_view trimmed = utf8::trim(decoded);
        if (!trimmed.empty() && !is_prose_line(trimmed)) {
            out.append(piece);
            out.push_back('\n');
        }
        // The last line is handled before leaving, with or without its LF. Text ending in LF
        // leaves an empty last piece, which is dropped as blank.
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

bool is_mostly_prose(std::string_view text) {
    // Limits the work on large files; what lies beyond this point has no influence. The copy must
    // outlive the loop, as the lines are views into it.
    std::string decoded = utf8::decode_lossy(text.substr(0, 262144));
    std::string_view t = decoded;
    uint64_t prose_bytes = 0, code_bytes = 0, prose_lines = 0;
    for (std::string_view line : Lines(t)) {
        line = utf8::trim(line);
        if (line.empty()) continue;
        if (is_prose_line(line)) {
            prose_bytes += line.size();
            ++prose_lines;
        } else if (is_code_like(line)) {
            code_bytes += line.size();
        }
    }
    // Lines that are neither prose nor code weigh on neither side. 700 bytes of prose against 300
    // of code just passes (7000 >= 7000), but fewer than three prose lines fail whatever their
    // length.
    return prose_lines >= 3 && prose_bytes * 10 >= (prose_bytes + code_bytes) * 7;
}

bool is_cache_path(std::string_view path) {
    std::string text = utf8::decode_lossy(path);
    for (auto f : kCacheFragments)
        if (text.find(f) != std::string::npos) return true;
    // Under /dev/shm, compared by components.
    auto parts = path_components(text);
    // Comparing components keeps "/dev/shmem/x" from passing as a path under /dev/shm.
    if (parts.size() < 4 || !path_starts_with(text, "/dev/shm") || parts.back().kind != PathComponent::Kind::Normal)
        return false;
    for (auto p : kShmPrefixes)
        if (starts_with(parts.back().text, p)) return true;
    return false;
}

bool is_document_text(std::string_view content, std::string_view path) {
    std::string_view head = content.substr(0, kClassifyHead);
    // Executables, scripts and binary data leave here, so a "#!" line overrules a document
    // extension such as md.
    if (classify_content(head, path) != ContentKind::Text) return false;
    std::string start = utf8::ascii_lower(utf8::decode_lossy(skip_bom_and_blanks(content).substr(0, 256)));
    bool html = starts_with(start, "<!doctype html") || starts_with(start, "<html");
    // A page with server-side code is refused before the name rules, so even "index.html" fails if
    // it holds "<?php". The whole content is searched, because such code may start far beyond the
    // head.
    if (html && (contains_ascii_nocase(content, "<?php") || content.find("<?=") != std::string_view::npos ||
                 content.find("<%") != std::string_view::npos))
        return false;
    if (in(kDocumentExt, path_extension_lower(path))) return true;
    std::string name = file_name(path);
    if (in(kHistoryNames, name)) return true;
    // ".bash_history-12345.tmp" leaves "12345.tmp" after the name and dash, then "12345" without
    // the suffix. The length test asks for at least one character between dash and suffix, and
    // only digits are accepted.
    for (auto h : kHistoryNames) {
        // name-<digits>.tmp, as shells write their history before renaming it
        if (!starts_with(name, h) || name.size() <= h.size() + 5 || name[h.size()] != '-') continue;
        std::string_view rest = std::string_view(name).substr(h.size() + 1);
        if (rest.size() < 5 || rest.substr(rest.size() - 4) != ".tmp") continue;
        std::string_view digits = rest.substr(0, rest.size() - 4);
        if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return true;
    }
    if (is_cache_path(path)) return true;
    if (in(kCiNames, name)) return true;
    std::string lossy_path = utf8::decode_lossy(path);
    // YAML is not a document by extension alone; it needs a known CI name or one of these workflow
    // directories.
    bool yaml = name.ends_with(".yml") || name.ends_with(".yaml");
    if (yaml && (lossy_path.find(".github/workflows/") != std::string::npos ||
                 lossy_path.find(".circleci/") != std::string::npos))
        return true;
    if (html) return true;
    // Last resort for data with no telling name: text that opens like a JSON array or object. It
    // is not parsed, and a head of nothing but blanks is refused.
    std::string_view data = skip_bom_and_blanks(head);
    return !data.empty() && (data.front() == '[' || data.front() == '{');
}

bool is_shell_candidate(std::string_view head, std::string_view path) {
    // A shell extension is enough, whatever the content.
    if (in(kShellNames, path_extension_lower(path))) return true;
    if (head.size() >= 2 && head[0] == '#' && head[1] == '!') {
        std::string_view first = head.substr(2);
        first = first.substr(0, first.find('\n'));
        std::string line = utf8::decode_lossy(first);
        auto words = split_words(line);
        // Once "#!" is seen, the interpreter alone decides: a bare "#!" or another language is
        // refused and does not fall through to the text test.
        if (words.empty()) return false;
        std::string_view interp = words[0];
        std::size_t slash = interp.rfind('/');
        if (slash != std::string_view::npos) interp = interp.substr(slash + 1);
        // env only starts another program, so its options are skipped to find that one:
        // "#!/usr/bin/env -S bash" gives "bash".
        if (interp == "env") {
            std::size_t i = 1;
            while (i < words.size() && starts_with(words[i], "-")) ++i;
            if (i == words.size()) return false;
            interp = words[i];
        }
        return in(kShellNames, interp);
    }
    // With neither extension nor "#!" line, any text may be shell. A ".py" file is classed as a
    // script, not text, and so is not a candidate.
    return classify_content(head, path) == ContentKind::Text;
}

}  // namespace vorlandmere::content
