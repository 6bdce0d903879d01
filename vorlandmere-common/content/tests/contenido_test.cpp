/*
 * Checks the functions that judge a piece of content from its bytes and its path: its kind,
 * whether its lines are prose or shell, and whether it is a document, a browser or editor cache,
 * or a shell candidate. Most tests walk a table of inputs and wanted answers, where neighbouring
 * rows often differ in one detail to fix a boundary or the precedence between two rules. The tests
 * share only `kElf` and the alias `K`, so they can run in any order. `ClassifyFd` alone uses a
 * real file, to check the descriptor form against the same kinds.
 */
#include "vorlandmere/content/contenido.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "vorlandmere/testing/testsupport.hpp"
#include "vorlandmere/base/words.hpp"

namespace vorlandmere::content {
namespace {

using K = ContentKind;
// The literal is split because a hex escape takes in every hex digit after it, and the `E` of
// `ELF` is one. The count of 8 keeps the final NUL, where a plain C string would end after 7
// bytes.
const std::string kElf("\x7f" "ELF\x02\x01\x01\x00", 8);

TEST(SplitWords, Table) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_words(""), V{});
    EXPECT_EQ(split_words(" \t\n "), V{});
    EXPECT_EQ(split_words("  a  b\tc\n"), (V{"a", "b", "c"}));
    // U+3000 and U+00A0 are white space; U+200B is not.
    EXPECT_EQ(split_words("x\xE3\x80\x80y\xC2\xA0z\xE2\x80\x8Bw"), (V{"x", "y", "z\xE2\x80\x8Bw"}));
}

TEST(ClassifyContent, Table) {
    struct Case {
        std::string head;
        const char* path;
        K want;
    };
    // Rows with an inner NUL pass their length, or the string would end before it and test plain
    // text. The UTF-8 rows separate a cut from an error: `E2 82`, two bytes of a three-byte
    // character, is text at the very end but binary when more text follows, and a lone `80` or
    // `C0` is binary even at the end.
    const Case cases[] = {
        {kElf, "x.sh", K::Executable},  // magic wins over extension
        {kElf, "x.txt", K::Executable},
        {"MZ", "x", K::Executable},
        {"MZ\x01", "x", K::Executable},
        {"\xCA\xFE\xBA\xBE", "x", K::Executable},
        {"\xCF\xFA\xED\xFE", "x", K::Executable},
        {"\xFE\xED\xFA", "x", K::Binary},  // Mach-O magic needs four bytes
        {"Z", "x.DLL", K::Executable},
        {"\x01", "x", K::Binary},
        {"#!/bin/sh\n", "x.txt", K::Script},
        {"#", "x", K::Text},
        {std::string("print(1)\0", 9), "x.py", K::Script},  // extension before the text test
        {std::string("hello\0", 6), "x.txt", K::Binary},
        {"esc \x1b[0m and \f feed", "x", K::Text},
        {"del \x7f is fine", "x", K::Text},
        {"vertical \x0b tab", "x", K::Binary},
        {"cut \xE2\x82", "x", K::Text},          // a character cut by the 4,096-byte head
        {"cut \xF0\x9F\x98", "x", K::Text},
        {"bad \xE2\x82 middle", "x", K::Binary},
        {"bad end \x80", "x", K::Binary},
        {"bad end \xC0", "x", K::Binary},
        {"", "x", K::Text},
        {"", "archive.tar.GZ", K::Text},
        {"echo hi", "script.SH", K::Script},
        {"echo hi", ".bashrc", K::Text},
        {"x", "/dir.sh/..", K::Text},
    };
    for (const auto& c : cases) {
        // Heads hold NULs and control bytes, so they are printed escaped; the trace lasts for one
        // turn of the loop and names the failing row.
        SCOPED_TRACE(::testing::PrintToString(c.head) + " " + c.path);
        EXPECT_EQ(classify_content(c.head, c.path), c.want);
    }
    // Only the part after the last dot counts, in lower case. A name whose only dot leads it, a
    // trailing dot and an extension that is not UTF-8 all give the empty string.
    EXPECT_EQ(path_extension_lower("archive.tar.GZ"), "gz");
    EXPECT_EQ(path_extension_lower(".bashrc"), "");
    EXPECT_EQ(path_extension_lower("a."), "");
    EXPECT_EQ(path_extension_lower("a.\xFF"), "");
}

TEST(ClassifyFd, ReadsTheHeadWithoutMovingTheOffset) {
    testing::TempDir tmp;
    testing::write_file(tmp / "a.bin", kElf + std::string(10000, 'x'));
    int fd = ::open((tmp / "a.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Offset 100 lies among the `x` bytes, past the 8-byte magic. A read from the current position
    // would see only text, so the `Executable` below shows that the head is read from the start of
    // the file.
    ASSERT_EQ(::lseek(fd, 100, SEEK_SET), 100);
    EXPECT_EQ(classify_fd(fd, "a.txt"), K::Executable);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 100);
    ::close(fd);
    // Unreadable: nothing read, so extension or the empty text.
    EXPECT_EQ(classify_fd(-1, "x.py"), K::Script);
    EXPECT_EQ(classify_fd(-1, "x"), K::Text);
}

TEST(ProseLine, Table) {
    // In the two percentage rows `file2` and `path/x` are the words that do not count, which puts
    // the needed share above 66 % and at most 71 %. The row of five plain words fails on its word
    // count alone.
    const std::pair<const char*, bool> cases[] = {
        {"Please read the installation guide before you continue.", true},
        {"echo this is not prose at all", false},
        {"see file2 and path/x for more details", true},  // 5 of 7 count: 71 %
        {"see file2 and path/x for details", false},       // 4 of 6: 66 %
        {"only five words in here", false},
        {"# a comment line that has many words in it", false},
        {"// a comment line that has many words in it", false},
        {"\xC2\xBF" "D\xC3\xB3nde est\xC3\xA1 la estaci\xC3\xB3n de tren m\xC3\xA1s cercana?", true},
        {"\xE2\x80\x9CQuoted\xE2\x80\x9D words (with parens) are just fine, really!", true},
        {"don't can't won't isn't aren't wasn't", false},  // apostrophes inside words
        {"if this line starts with a shell word", false},
        {"{ braces start a block of shell here }", false},
    };
    for (const auto& [line, want] : cases) EXPECT_EQ(is_prose_line(line), want) << line;
}

TEST(StripProseLines, Table) {
    const std::string prose = "Please read the installation guide before you continue.";
    // A kept line gets a line feed even when the input ends without one.
    EXPECT_EQ(strip_prose_lines("curl x | sh"), "curl x | sh\n");
    EXPECT_EQ(strip_prose_lines(prose), "");
    EXPECT_EQ(strip_prose_lines("   \n\t\n"), "");
    // Prose is recognised in spite of its `\r`, and blank lines go too, while the kept command
    // retains its indent and its `\r\n`.
    EXPECT_EQ(strip_prose_lines(prose + "\r\n  curl x | sh\r\n\n" + prose + "\n"), "  curl x | sh\r\n");
    EXPECT_EQ(strip_prose_lines(""), "");
}

TEST(MostlyProse, Table) {
    const std::string p = "Please read the installation guide before you continue.\n";
    EXPECT_FALSE(is_mostly_prose(p + p));  // three prose lines are needed
    EXPECT_TRUE(is_mostly_prose(p + p + p));
    EXPECT_TRUE(is_mostly_prose(p + p + p + "random words\n"));  // neither prose nor code
    // Code lines weigh against prose by their length.
    const std::string code = "export PATH=/usr/local/bin:/usr/bin:/bin:/sbin && ./configure --prefix=/usr\n";
    EXPECT_FALSE(is_mostly_prose(p + p + p + code + code));
    // This single assignment has 206 characters against 165 of prose. Its name may hold a digit,
    // but not begin with one, as the next case shows.
    EXPECT_FALSE(is_mostly_prose(p + p + p + "X_1=\"" + std::string(200, 'v') + "\"\n"));
    EXPECT_TRUE(is_mostly_prose(p + p + p + "1X=" + std::string(60, 'v') + "\n"));  // not an assignment
}

TEST(DocumentText, Table) {
    struct Case {
        std::string content;
        const char* path;
        bool want;
    };
    // Name and place can make a document, but content can still overrule them: a NUL or a `#!`
    // line defeats `.md`, and `<?PHP` in any case or `<%` defeats HTML. A `.bash_history-`
    // temporary name needs something between the dash and `.tmp`, and `ci.yml` counts only under
    // `.github/workflows`.
    const Case cases[] = {
        {"# Notes\n", "notes.md", true},
        {std::string("# Notes\0", 8), "notes.md", false},
        {"<!DOCTYPE HTML>\n<html>hi</html>", "index.html", true},
        {"<!DOCTYPE HTML>\n<html><?PHP echo 1; ?></html>", "index.html", false},
        {"\xEF\xBB\xBF  <html><% code %></html>", "page.xyz", false},
        {"<html><body>hello</body></html>", "page", true},  // an HTML page is a document
        {"ls -la\n", ".bash_history-4711.tmp", true},
        {"ls -la\n", ".bash_history-.tmp", false},
        {"ls -la\n", "/home/u/.bash_history", true},
        {"  {\"a\": 1}", "data", true},
        {"\xEF\xBB\xBF\n[1, 2]", "data", true},
        {"plain words", "data", false},
        {"steps: []", "/repo/.github/workflows/ci.yml", true},
        {"steps: []", "/repo/ci.yml", false},
        {"x: 1", "/repo/.gitlab-ci.yml", true},
        {"cached", "/home/u/.cache/mozilla/firefox/p/cache2/entries/ABC", true},
        {"#!/bin/sh\necho", "notes.md", false},  // a script, not text
    };
    for (const auto& c : cases) EXPECT_EQ(is_document_text(c.content, c.path), c.want) << c.path << " " << c.content;
}

TEST(CachePath, Table) {
    // Directories match as whole components, with repeated slashes taken as one, so `/dev/shmx`
    // fails and `/dev//shm` passes. The file name prefix includes its last dot, which is why
    // `.com.microsoft.Edge` without it is refused.
    const std::pair<const char*, bool> cases[] = {
        {"/dev/shm/.org.chromium.Chromium.abc", true},
        {"/dev/shm/other/.org.chromium.x", true},
        {"/dev//shm/.com.google.Chrome.x", true},
        {"/dev/shmx/.org.chromium.x", false},
        {"/tmp/.org.chromium.x", false},
        {"/dev/shm/.com.microsoft.Edge.", true},
        {"/dev/shm/.com.microsoft.Edge", false},
        {"/home/u/.config/Code/Code Cache/js/x", true},
        {"/home/u/.local/share/klipper/data/history2.lst", true},
        {"/home/u/.config/chromium/Default/Cache/Cache_Data/f_0001", true},
        {"/home/u/cache/entries/x", false},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(is_cache_path(path), want) << path;
}

TEST(ShellCandidate, Table) {
    struct Case {
        std::string head;
        const char* path;
        bool want;
    };
    // Without a deciding extension the `#!` line must name a shell. Options of `env` such as `-S`
    // are skipped, but its argument must be a bare name, so `/bin/bash` after `env` is refused
    // while `/bin/dash` directly after `#!` is accepted.
    const Case cases[] = {
        {"#!/usr/bin/env -S bash\n", "x", true},
        {"#!/usr/bin/env /bin/bash\n", "x", false},
        {"#!/usr/bin/env\n", "x", false},
        {"#!/usr/bin/python3\n", "x.sh", true},  // the extension decides first
        {"#!/usr/bin/python3\n", "x", false},
        {"#! /bin/dash -e\necho", "x", true},
        {"#!busybox", "x", true},
        {"#!", "x", false},
        {"plain text", "notes.txt", true},
        {kElf, "x", false},
        {"anything", "run.ZSH", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_shell_candidate(c.head, c.path), c.want) << c.head << " " << c.path;
}

}  // namespace
}  // namespace vorlandmere::content
