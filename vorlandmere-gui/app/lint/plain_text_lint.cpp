// Build check over the window's markup: every text element shows plain
// text. A `Text`, `TextEdit` or `Label` element must say
// `textFormat: Text.PlainText` itself, and no element may set any other
// text format, so no text that reaches the window from outside is ever
// read as markup (which could style it, or make the window load an image
// from the network). The window's own caption component sets plain text
// for all its uses.
//
// Usage: plain_text_lint FILE.qml... ; prints one line per fault and exits
// 1 when there is any.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

namespace {

// Blanks out comments and the insides of string literals, keeping every
// newline, so braces in them do not count and line numbers stay right.
std::string blank_comments_and_strings(const std::string& in) {
    std::string out = in;
    std::size_t i = 0;
    const std::size_t n = in.size();
    auto blank = [&](std::size_t k) {
        if (out[k] != '\n') out[k] = ' ';
    };
    while (i < n) {
        if (in.compare(i, 2, "//") == 0) {
            while (i < n && in[i] != '\n') blank(i++);
        } else if (in.compare(i, 2, "/*") == 0) {
            blank(i++);
            blank(i++);
            while (i < n && in.compare(i, 2, "*/") != 0) blank(i++);
            for (int k = 0; k < 2 && i < n; ++k) blank(i++);
        } else if (in[i] == '"' || in[i] == '\'' || in[i] == '`') {
            const char quote = in[i++];
            while (i < n && in[i] != quote) {
                if (in[i] == '\\' && i + 1 < n) blank(i++);
                blank(i++);
            }
            ++i;
        } else {
            ++i;
        }
    }
    return out;
}

std::size_t line_of(const std::string& text, std::size_t pos) {
    std::size_t line = 1;
    for (std::size_t k = 0; k < pos && k < text.size(); ++k)
        if (text[k] == '\n') ++line;
    return line;
}

// The text of a block at its own level: nested blocks are left out.
std::string own_level(const std::string& text, std::size_t open) {
    std::string body;
    int depth = 0;
    for (std::size_t k = open; k < text.size(); ++k) {
        const char c = text[k];
        if (c == '{') {
            ++depth;
            if (depth == 1) continue;
        } else if (c == '}') {
            --depth;
            if (depth == 0) break;
        }
        if (depth == 1) body.push_back(c);
    }
    return body;
}

int check(const std::string& path, const std::string& raw) {
    const std::string text = blank_comments_and_strings(raw);
    int faults = 0;

    static const std::regex element(R"((^|[^\w.])(?:\w+\.)?(Text|TextEdit|Label)\s*\{)");
    static const std::regex plain(R"(\btextFormat\s*:\s*Text\s*\.\s*PlainText\b)");
    static const std::regex any_format(R"(\btextFormat[ \t]*:[ \t]*([^\n;}]*))");

    for (auto it = std::sregex_iterator(text.begin(), text.end(), element); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        const std::size_t open = static_cast<std::size_t>(m.position(0) + m.length(0) - 1);
        if (!std::regex_search(own_level(text, open), plain)) {
            std::cerr << path << ':' << line_of(text, static_cast<std::size_t>(m.position(2))) << ": " << m.str(2)
                      << " element without textFormat: Text.PlainText\n";
            ++faults;
        }
    }
    for (auto it = std::sregex_iterator(text.begin(), text.end(), any_format); it != std::sregex_iterator(); ++it) {
        std::string value = (*it).str(1);
        std::erase_if(value, [](unsigned char c) { return std::isspace(c) != 0; });
        if (value != "Text.PlainText") {
            std::cerr << path << ':' << line_of(text, static_cast<std::size_t>((*it).position(0)))
                      << ": text format other than Text.PlainText\n";
            ++faults;
        }
    }
    return faults;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: plain_text_lint FILE.qml...\n";
        return 2;
    }
    int faults = 0;
    for (int a = 1; a < argc; ++a) {
        std::ifstream in(argv[a], std::ios::binary);
        if (!in) {
            std::cerr << argv[a] << ": cannot be read\n";
            return 2;
        }
        std::ostringstream buf;
        buf << in.rdbuf();
        faults += check(argv[a], buf.str());
    }
    return faults == 0 ? 0 : 1;
}
