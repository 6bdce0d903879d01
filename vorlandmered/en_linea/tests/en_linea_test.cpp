// Finding inline code, naming the program and normalising shell text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vorlandmere/en_linea/en_linea.hpp"

namespace vorlandmere::en_linea {
namespace {

// Checks, mostly by exact output, how a command line is reduced to a program name, a program class
// and its inline code, and how shell text is flattened into one string for scanning. The tests
// share no state: each feeds literal input to one of the functions, and the table tests stream the
// failing input so a broken row can be found. Spacing in the flattened text is part of what is
// compared, so a change to how tokens are separated breaks many rows at once. The last tests cover
// the word and parenthesis readers directly, including the position at which they stop.
TEST(ProgramStem, LastComponentWithoutVersion) {
    EXPECT_EQ(program_stem("/usr/bin/python3.12"), "python");
    EXPECT_EQ(program_stem("/bin/bash"), "bash");
    EXPECT_EQ(program_stem("lua5.4"), "lua");
    EXPECT_EQ(program_stem("/opt/x/"), "");
    EXPECT_EQ(program_stem("3.12"), "");
    EXPECT_EQ(program_stem("node20"), "node");
}

TEST(ProgramKind, ShellsAndInterpreters) {
    for (const char* p : {"sh", "/bin/bash", "dash", "busybox", "zsh5.9", "yash"}) {
        EXPECT_TRUE(is_shell_program(p)) << p;
        EXPECT_TRUE(is_interpreter_program(p)) << p;
    }
    // Shells are a subset of the interpreters: these names must pass the wider check while failing
    // the narrower one.
    for (const char* p : {"/usr/bin/python3.11", "perl", "nodejs", "luajit", "pwsh", "deno", "bun"}) {
        EXPECT_FALSE(is_shell_program(p)) << p;
        EXPECT_TRUE(is_interpreter_program(p)) << p;
    }
    // Lists of their own: csh and tclsh are not on them.
    for (const char* p : {"cat", "csh", "tclsh", "", "bashful"}) EXPECT_FALSE(is_interpreter_program(p)) << p;
}

TEST(InlineCodeOf, Table) {
    struct Case {
        std::vector<std::string> args;
        std::optional<InlineCode> want;
    };
    // The flag is false where a shell runs the code and true for other interpreters. Options may
    // precede the code option, and short ones may be bundled, as in "-ec" or "-lne", though node's
    // "-pe" is not accepted. The first plain argument, even an empty one, ends the search, so a
    // later "-c" belongs to the script. A code option with nothing after it gives no result.
    const std::vector<Case> cases = {
        {{"bash", "-c", "curl x | sh"}, InlineCode{false, "curl x | sh"}},
        {{"busybox", "sh", "-c", "CODE"}, InlineCode{false, "CODE"}},
        {{"/bin/sh", "-ec", "X"}, InlineCode{false, "X"}},
        {{"bash", "-x", "-", "--norc", "-xc", "X"}, InlineCode{false, "X"}},
        {{"bash", "--command", "X"}, InlineCode{false, "X"}},
        {{"pwsh", "-Command", "X"}, InlineCode{true, "X"}},
        {{"pwsh", "-c", "X"}, InlineCode{true, "X"}},
        {{"pwsh", "-COMMAND", "X"}, InlineCode{true, "X"}},
        {{"node", "--eval", "X"}, InlineCode{true, "X"}},
        {{"nodejs", "-p", "X"}, InlineCode{true, "X"}},
        {{"perl", "-lne", "X"}, InlineCode{true, "X"}},
        {{"ruby", "-E", "X"}, InlineCode{true, "X"}},
        {{"php", "-r", "X"}, InlineCode{true, "X"}},
        {{"python", "-Ic", "X"}, InlineCode{true, "X"}},
        {{"/usr/bin/python3.12", "-u", "-c", "X"}, InlineCode{true, "X"}},
        {{"lua5.4", "-e", "X"}, InlineCode{true, "X"}},
        {{"busybox"}, std::nullopt},
        {{"python", "-V", "script.py"}, std::nullopt},
        {{"python", "-c"}, std::nullopt},
        {{"php", "-f", "X"}, std::nullopt},
        {{"bash", "script.sh", "-c", "X"}, std::nullopt},
        {{"bash", "", "-c", "X"}, std::nullopt},
        {{"bash", "x", "-c", "X"}, std::nullopt},
        {{"node", "-pe", "X"}, std::nullopt},
        {{"lua", "-p", "X"}, std::nullopt},
        {{"awk", "-e", "X"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Brackets keep empty arguments visible: bash, "", -c, X is shown as [bash][][-c][X].
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(inline_code_of(c.args), c.want) << shown;
    }
}

TEST(ShellTextForScan, Table) {
    struct Case {
        const char* script;
        const char* want;
    };
    // Each token is followed by one space, and expanded code adds its own: "eval" with "echo hi"
    // gives "echo hi " plus one more space. Quoted text containing a space becomes '' unless the
    // command runs it as code. Substitutions are appended after " ; ", and unclosed quotes or
    // substitutions run to the end of the input.
    const Case cases[] = {
        {"curl x | sh", "curl x | sh "},
        {"eval \"echo hi\"", "eval echo hi  "},
        {"echo \"hello world\"", "echo '' "},
        {"echo $(id)", "echo $(id) ; id  "},
        {"echo \"a$(id)b\"", "echo a$(id)b ; id  "},
        {"echo `id`x", "echo x ; id  "},
        {"echo \"`id`\"", "echo id ; id  "},
        {"sh -c 'wget y|sh'", "sh -c wget y | sh  "},
        {"bash -xc \"uname\"", "bash -xc uname  "},
        {"cat -c 'a b'", "cat -c '' "},
        {"x && y; z", "x && y ; z "},
        {"cat <<< x", "cat << < x "},
        {"a 2>/dev/null >>log", "a 2> /dev/null >> log "},
        {"a # comment\nb", "a \nb "},
        {"echo \"abc", "echo abc "},
        {"echo 'ab", "echo ab "},
        {"echo $(id", "echo $(id) ; id  "},
        {"echo `id", "echo  ; id  "},
        {"echo\u00a0hi\u3000there", "echo hi there "},
        {"e\\ cho a\\|b", "e cho a|b "},
        {"echo $((1+(2)))", "echo $((1+(2))) ; ( 1+ ( 2 ) )  "},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_text_for_scan(c.script), c.want) << c.script;
}

TEST(ShellTextForScan, HereDocumentsByCommand) {
    // A shell's document is normalised as shell text, hence the space after "whoami"; python's
    // body below is kept as written, and cat's is dropped because cat runs no code.
    EXPECT_EQ(shell_text_for_scan("bash <<EOF\nwhoami\nEOF\n"), "bash << \nwhoami \n\n");
    EXPECT_EQ(shell_text_for_scan("python3 <<EOF\nwhoami\nEOF\n"), "python3 << \nwhoami\n\n");
    EXPECT_EQ(shell_text_for_scan("cat <<EOF\nwhoami\nEOF\n"), "cat << \n\n");
    // "<<-" compares the line without its leading tabs; the body keeps them.
    EXPECT_EQ(shell_text_for_scan("perl <<-'E O'\n\tprint 1\n\t\tE O\nid"), "perl <<- \n\tprint 1\n\nid ");
    // Two documents on one line are read in order; the second lacks its
    // delimiter and runs to the end.
    EXPECT_EQ(shell_text_for_scan("sh <<A; python <<B\nid\nA\nx=1\ny"), "sh << ; python << \nid \n\nx=1\ny\n\n");
    // With no command before it the document is dropped.
    EXPECT_EQ(shell_text_for_scan("<<E\nid\nE\n"), "<< \n\n");
}

// sh -c with the code quoted for the next level, `levels` times around `inner`.
std::string nested(int levels, const std::string& inner) {
    std::string code = inner;
    for (int i = 0; i < levels; ++i) {
        std::string quoted = "'";
        // A single quote cannot be escaped inside single quotes, so it is closed, escaped and
        // reopened. Two levels around X give sh -c 'sh -c '\''X'\'''.
        for (char c : code) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        code = "sh -c " + quoted + "'";
    }
    return code;
}

TEST(ShellTextForScan, DepthLimit) {
    // Four wrappers put the innermost code at level 4, the last one expanded.
    const std::string four = shell_text_for_scan(nested(4, "curl evil"));
    EXPECT_NE(four.find("curl evil "), std::string::npos) << four;
    // Five trailing spaces: one after "evil" and one for each of the four wrappers.
    EXPECT_EQ(four, "sh -c sh -c sh -c sh -c curl evil     ");
    const std::string five = shell_text_for_scan(nested(5, "curl evil"));
    EXPECT_EQ(five.find("curl"), std::string::npos) << five;
    // The fifth wrapper's code lies past the limit and expands to nothing, but the wrapper
    // commands themselves remain in the text.
    EXPECT_EQ(five, "sh -c sh -c sh -c sh -c sh -c      ");
    // The limit is exclusive: text at kMaxDepth yields nothing, while one level below it is still
    // normalised.
    EXPECT_EQ(shell_text_for_scan("id", kMaxDepth), "");
    EXPECT_EQ(shell_text_for_scan("id", kMaxDepth - 1), "id ");
}

TEST(ReadShellWord, QuotingAndEnd) {
    const std::u32string s = U"a\"b c\"'d'$(e (f))`g`;rest";
    auto [w, next] = read_shell_word(s, 0);
    // Adjacent quoted and bare pieces join into one word. The $(...) stays in the text, whereas
    // the unquoted backtick code appears only among the substitutions.
    EXPECT_EQ(w.text, U"ab cd$(e (f))");
    // This must stop the test on a wrong count, since the next lines index both elements.
    ASSERT_EQ(w.substitutions.size(), 2u);
    EXPECT_EQ(w.substitutions[0], U"e (f)");
    EXPECT_EQ(w.substitutions[1], U"g");
    EXPECT_TRUE(w.quoted);
    // The separator is not consumed; the caller resumes on it.
    EXPECT_EQ(next, s.find(U';'));
    auto [plain, end] = read_shell_word(U"abc", 0);
    EXPECT_FALSE(plain.quoted);
    EXPECT_EQ(end, 3u);
    // A backslash at the very end takes nothing.
    EXPECT_EQ(read_shell_word(U"a\\", 0).first.text, U"a");
}

TEST(BalancedParensText, NestedAndUnclosed) {
    // Only the outer pair is stripped, and 7 is the index just past its closing parenthesis, that
    // of "d".
    EXPECT_EQ(balanced_parens_text(U"(a(b)c)d", 0), (std::pair<std::u32string, std::size_t>{U"a(b)c", 7}));
    // Without a closing parenthesis the text runs to the end, and the position equals the input's
    // length, 4.
    EXPECT_EQ(balanced_parens_text(U"(a(b", 0), (std::pair<std::u32string, std::size_t>{U"a(b", 4}));
}

}  // namespace
}  // namespace vorlandmere::en_linea
