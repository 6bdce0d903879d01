/*
 * Runs the events reader against real files in a temporary folder. The fixture offers one read
 * that leaves the saved position alone and one that saves it, so each test decides whether a batch
 * counts as delivered. Expected cursors come from a stat of the same path, which ties a comparison
 * to the file's real device and inode. Rotation is played by renaming the events file, which keeps
 * its inode, and then writing a new file under the old name.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "vorlandmere/cursor/cursor.hpp"
#include "vorlandmere/testing/testsupport.hpp"

using namespace vorlandmere;
using namespace vorlandmere::cursor;

using vorlandmere::testing::TempDir;
using vorlandmere::testing::write_file;

namespace {

// Both ends are included. Each line carries its line feed, so the size of lines(1, n) is also the
// byte offset just behind line n of a file that starts with these lines.
std::string lines(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += "{\"n\":" + std::to_string(i) + "}\n";
    return out;
}

// Append mode keeps the inode and the bytes already there, so a position saved earlier stays
// valid. A failed assertion leaves only this helper, and the calling test goes on.
void append(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Takes the identity of whatever has this path now; after a rename the old file must be asked for
// under its new name.
EventsCursor at(const std::string& path, uint64_t offset) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), offset};
}

uint64_t size_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return static_cast<uint64_t>(st.st_size);
}

class Cursor : public ::testing::Test {
protected:
    CursorRead read(std::size_t max = kLinesPerRead) {
        auto r = cursor_read(offsets, events, max);
        // A read error fails the test but still yields an empty result, because the fatal
        // assertions cannot be used in a function that returns a value.
        EXPECT_TRUE(r.is_ok()) << (r.is_ok() ? "" : to_string(r.error()));
        return r.is_ok() ? *r : CursorRead{};
    }
    // Reads and saves, as a reader that delivered the lines does.
    std::string consume(std::size_t max = kLinesPerRead) {
        CursorRead r = read(max);
        cursor_save(offsets, r.cursor);
        return r.text;
    }
    // Must stay the first member: the two paths below are built from it, and members are
    // initialised in the order of declaration.
    TempDir dir;
    std::string events = dir / "events.jsonl";
    // The fixture does not create the "console" folder, so the first save has to.
    std::string offsets = dir / "console/events.offset";
};

}  // namespace

TEST_F(Cursor, NoOffsetFileReadsEverythingAndNamesTheFile) {
    write_file(events, lines(1, 3));
    EXPECT_EQ(read(), (CursorRead{lines(1, 3), at(events, size_of(events))}));
}

TEST_F(Cursor, LongBacklogComesInRunsOfTheLimit) {
    write_file(events, lines(1, 1200));
    CursorRead first = read();
    EXPECT_EQ(first, (CursorRead{lines(1, 500), at(events, lines(1, 500).size())}));
    cursor_save(offsets, first.cursor);
    EXPECT_EQ(consume(), lines(501, 1000));
    CursorRead last = read();
    EXPECT_EQ(last, (CursorRead{lines(1001, 1200), at(events, size_of(events))}));
    cursor_save(offsets, last.cursor);
    // Nothing new: empty text and the file's current identity and size.
    EXPECT_EQ(read(), (CursorRead{"", at(events, size_of(events))}));
}

TEST_F(Cursor, UnsavedReadIsReadAgainWithWhatWasAppended) {
    write_file(events, lines(1, 2));
    EXPECT_EQ(read().text, lines(1, 2));
    append(events, lines(3, 3));
    EXPECT_EQ(read().text, lines(1, 3));
}

TEST_F(Cursor, ZeroLimitCountsAsOne) {
    write_file(events, lines(1, 3));
    // Without the raise to 1 the read loop would not run and the position would never advance.
    EXPECT_EQ(consume(0), lines(1, 1));
    EXPECT_EQ(consume(0), lines(2, 2));
}

TEST_F(Cursor, UnfinishedLastLineWaitsUntilItIsComplete) {
    write_file(events, lines(1, 2) + "{\"n\":3");
    CursorRead r = read();
    // The cursor stays at byte 16, behind the two complete lines, although the file has 22 bytes;
    // the next read therefore meets the fragment again.
    EXPECT_EQ(r, (CursorRead{lines(1, 2), at(events, lines(1, 2).size())}));
    cursor_save(offsets, r.cursor);
    EXPECT_EQ(consume(), "");
    append(events, "}\n");
    EXPECT_EQ(consume(), lines(3, 3));
}

// The event log's rotation: the file is renamed to ".1" and a new one
// started. The rest of the old file comes first, under its own identity.
TEST_F(Cursor, RotationReadsTheRestOfTheOldFileFirst) {
    write_file(events, lines(1, 5));
    EXPECT_EQ(consume(3), lines(1, 3));
    const std::string rotated = events + ".1";
    ASSERT_EQ(std::rename(events.c_str(), rotated.c_str()), 0);
    write_file(events, lines(6, 7));

    CursorRead rest = read();
    EXPECT_EQ(rest, (CursorRead{lines(4, 5), at(rotated, size_of(rotated))}));
    EXPECT_EQ(read().text, lines(4, 5)) << "not saved yet: the same lines again";
    cursor_save(offsets, rest.cursor);
    // The saved offset now equals the rotated file's size, 40 bytes, so nothing is left there and
    // the current file is read from 0.
    EXPECT_EQ(read(), (CursorRead{lines(6, 7), at(events, size_of(events))}));
}

TEST_F(Cursor, RotatedFileRestIsBoundedByTheLimitToo) {
    write_file(events, lines(1, 5));
    EXPECT_EQ(consume(1), lines(1, 1));
    const std::string rotated = events + ".1";
    ASSERT_EQ(std::rename(events.c_str(), rotated.c_str()), 0);
    EXPECT_EQ(consume(2), lines(2, 3)) << "no current file yet";
    write_file(events, lines(6, 6));
    // The new events file already exists, but the saved position still names the rotated one,
    // whose last two lines go first.
    EXPECT_EQ(consume(2), lines(4, 5));
    EXPECT_EQ(consume(2), lines(6, 6));
}

TEST_F(Cursor, RotatedFileEndingInAnUnfinishedLineGivesWayToTheNewFile) {
    write_file(events, lines(1, 2) + "{\"n\":");
    EXPECT_EQ(consume(), lines(1, 2));
    ASSERT_EQ(std::rename(events.c_str(), (events + ".1").c_str()), 0);
    write_file(events, lines(3, 3));
    // The position is byte 16 of a 21-byte rotated file. Reading that rest finds no line feed and
    // gives empty text, which sends the reader on to the new file.
    EXPECT_EQ(consume(), lines(3, 3));
}

TEST_F(Cursor, UnknownFileTruncationAndMissingFile) {
    write_file(events, lines(1, 4));
    // A position in a file that is neither the events file nor ".1".
    write_file(dir / "other", "x");
    cursor_save(offsets, at(dir / "other", 20));
    EXPECT_EQ(read().text, lines(1, 4));

    // Truncated below the saved offset.
    cursor_save(offsets, at(events, size_of(events)));
    // The saved offset is 32 and the file now has 8 bytes, so reading restarts at 0.
    write_file(events, lines(9, 9));  // same inode, fewer bytes
    EXPECT_EQ(read(), (CursorRead{lines(9, 9), at(events, size_of(events))}));

    // No events file: no lines, the saved position kept.
    const EventsCursor saved{7, 8, 9};
    cursor_save(offsets, saved);
    ASSERT_EQ(::unlink(events.c_str()), 0);
    EXPECT_EQ(read(), (CursorRead{"", saved}));
}

TEST_F(Cursor, ReadErrorOfTheEventsFileIsReturned) {
    ASSERT_EQ(::mkdir(events.c_str(), 0755), 0);
    auto r = cursor_read(offsets, events, 10);
    ASSERT_TRUE(r.is_err());
    // A directory can be opened read-only, so the error comes from the read itself.
    EXPECT_EQ(r.error(), (OsError{EISDIR, events}));
}

TEST_F(Cursor, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
    // The literals are split because a hex escape would swallow a following b, c, d or e as
    // another digit.
    write_file(events, "a\xE2\x82" "b\xFF" "c\xF0\x80" "d\xED\xA0\x80" "e\n");
    EXPECT_EQ(read().text, "a\uFFFD" "b\uFFFD" "c\uFFFD\uFFFD" "d\uFFFD\uFFFD\uFFFD" "e\n");
}

TEST(CursorText, OffsetFileIsReadLeniently) {
    struct Case {
        const char* text;
        EventsCursor expected;
    } cases[] = {
        {"2049 131 73211", {2049, 131, 73211}},
        {"+2049\n+131\n+73211", {2049, 131, 73211}},
        {"  2049\t131  73211\n", {2049, 131, 73211}},
        {"2049 131 73211 garbage more", {2049, 131, 73211}},
        {"18446744073709551615 0 0", {18446744073709551615u, 0, 0}},
        {"2049 131", {}},
        {"2049 131 x", {}},
        {"2049 131 +", {}},
        {"2049 131 ++5", {}},
        {"2049 -131 5", {}},
        {"18446744073709551616 1 1", {}},
        {"", {}},
    };
    // One bad number discards the whole position; the valid ones beside it are not kept.
    for (const Case& c : cases) EXPECT_EQ(parse_cursor_text(c.text), c.expected) << c.text;
}

TEST_F(Cursor, PlusSignsOnThreeLinesNameTheFile) {
    write_file(events, lines(1, 3));
    const EventsCursor pos = at(events, lines(1, 1).size());
    ::mkdir((dir / "console").c_str(), 0755);
    write_file(offsets, "+" + std::to_string(pos.dev) + "\n+" + std::to_string(pos.ino) + "\n+" +
                            std::to_string(pos.offset));
    EXPECT_EQ(read().text, lines(2, 3));
}

TEST_F(Cursor, SaveWritesThreeNumbersInPlace) {
    // The umask belongs to the whole process, so it is put back below. With 022, mode 0666 becomes
    // the 0644 checked here.
    const mode_t old_umask = ::umask(022);
    cursor_save(offsets, {2049, 131, 73211});
    EXPECT_EQ(vorlandmere::testing::read_file(offsets), "2049 131 73211");
    struct stat before {};
    ASSERT_EQ(::stat(offsets.c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 07777, 0644u);
    // Shorter than the first text on purpose: without truncation the tail of the old numbers would
    // remain.
    cursor_save(offsets, {1, 2, 3});
    EXPECT_EQ(vorlandmere::testing::read_file(offsets), "1 2 3");
    struct stat after {};
    ASSERT_EQ(::stat(offsets.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten in place";
    ::umask(old_umask);

    // An offset file that cannot be written is no error; the old one stays.
    write_file(dir / "plain", "a file");
    // "plain" is a regular file, so no folder can be created beneath it and the open fails as
    // well.
    cursor_save(dir / "plain/sub/events.offset", {1, 2, 3});
    EXPECT_EQ(vorlandmere::testing::read_file(dir / "plain"), "a file");
}
