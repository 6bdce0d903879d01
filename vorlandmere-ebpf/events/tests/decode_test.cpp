/*
 * Checks the decoder against records built byte by byte at literal offsets, so a moved field shows
 * up as a wrong value. The builders fill the whole buffer with non-zero filler first and then
 * write chosen fields, which makes any read beyond a length, a NUL or a slot count visible. Tests
 * then overwrite single fields of a built record and decode it again. Most pass 1 as the own pid,
 * which matches neither builder's pid, so the record is not dropped. The last test covers the
 * argument splitter alone.
 */
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <string>
#include <vector>

#include "vorlandmere/ebpf/events.hpp"

namespace vorlandmere::ebpf {
namespace {

// Writes the low byte first whatever the host's byte order, matching how the decoder reads. The
// buffer must already reach `at + 4`.
void put32(std::vector<uint8_t>& r, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Adds no terminator: a caller that wants the field to end early puts the NUL in `s`.
void put_bytes(std::vector<uint8_t>& r, std::size_t at, std::string_view s) {
    std::memcpy(r.data() + at, s.data(), s.size());
}

// A sensor_event of `size` bytes; bytes past the text fields hold garbage,
// as ring space is not cleared.
std::vector<uint8_t> sensor_record(uint32_t kind, std::size_t size = kSensorEventSize) {
    std::vector<uint8_t> r(size, 0xAB);
    put32(r, 0, kind);
    put32(r, 4, 4242);
    put32(r, 8, 1);
    put32(r, 12, 1000);
    put32(r, 16, 16902);
    // A negative value shows that target_pid survives the trip through unsigned bytes.
    put32(r, 20, static_cast<uint32_t>(-7));
    // Shorter records keep the filler here, as the decoder turns them down on size before it looks
    // at any text.
    if (size >= kSensorEventSize) {
        put_bytes(r, 24, std::string("python3\0", 8));
        put_bytes(r, 40, std::string("/usr/bin/python3\0", 17));
        put_bytes(r, 296, std::string("python3.11\0", 11));
    }
    return r;
}

// `len` is what the record claims and may differ from `args.size()`. The 'x' filler holds no NUL,
// so reading too far would lengthen the last piece or add one. `size` must cover 40 bytes plus
// `args`.
std::vector<uint8_t> args_record(uint32_t len, std::string_view args, std::size_t size = kArgsEventSize) {
    std::vector<uint8_t> r(size, 'x');
    put32(r, 0, KIND_ARGS);
    put32(r, 4, 4243);
    put32(r, 8, 4242);
    put32(r, 12, 0);
    put32(r, 16, len);
    put32(r, 20, 0);
    put_bytes(r, 24, std::string("bash\0", 5));
    put_bytes(r, 40, args);
    return r;
}

TEST(DecodeRecord, SkipsShortAndUnknownRecords) {
    struct Case {
        const char* what;
        std::vector<uint8_t> record;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"three bytes", {1, 0, 0}},
        {"kind 4 of 300 bytes", args_record(20, "a", 300)},
        {"kind 1 one byte short", sensor_record(KIND_EXEC, kSensorEventSize - 1)},
        {"kind 0", sensor_record(0)},
        {"kind 5", sensor_record(5)},
        {"own pid", sensor_record(KIND_EXEC)},
    };
    // 4242 is the pid sensor_record writes, so the complete exec record passes the size and kind
    // checks and falls to the pid comparison. The args record carries 4243 and falls on its 300
    // bytes instead.
    for (const auto& c : cases) {
        EXPECT_FALSE(decode_record(c.record, 4242).has_value()) << c.what;
    }
}

TEST(DecodeRecord, DecodesEachSensorKind) {
    for (uint32_t kind : {KIND_EXEC, KIND_MODULE, KIND_PTRACE}) {
        // Eight spare bytes show that the size check is a minimum, not an exact match.
        auto ev = decode_record(sensor_record(kind, kSensorEventSize + 8), 1);
        ASSERT_TRUE(ev) << kind;
        EXPECT_EQ(static_cast<uint32_t>(ev->kind), kind - 1);
        EXPECT_EQ(ev->pid, 4242u);
        EXPECT_EQ(ev->ppid, 1u);
        EXPECT_EQ(ev->uid, 1000u);
        EXPECT_EQ(ev->arg, 16902u);
        EXPECT_EQ(ev->target_pid, -7);
        EXPECT_EQ(ev->comm, "python3");
        EXPECT_EQ(ev->filename, "/usr/bin/python3");
        EXPECT_EQ(ev->exe_name, "python3.11");
        EXPECT_TRUE(ev->args.empty());
        EXPECT_FALSE(ev->pidfd.valid());
    }
}

TEST(DecodeRecord, TextFieldsWithoutNulKeepEveryByte) {
    auto r = sensor_record(KIND_EXEC);
    // The three fields lie back to back (24 + 16 = 40, 40 + 256 = 296), so a different letter in
    // each would expose a read running into the next.
    put_bytes(r, 24, std::string(16, 'c'));
    put_bytes(r, 40, std::string(256, 'f'));
    put_bytes(r, 296, std::string(kExeNameLen, 'e'));
    auto ev = decode_record(r, 1);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->comm, std::string(16, 'c'));
    EXPECT_EQ(ev->filename, std::string(256, 'f'));
    EXPECT_EQ(ev->exe_name, std::string(kExeNameLen, 'e'));

    // A NUL in the first byte gives an empty name even though 255 letters still follow it.
    put_bytes(r, 40, std::string(1, '\0'));
    ev = decode_record(r, 1);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->filename, "");
}

void put64(std::vector<uint8_t>& r, std::size_t at, uint64_t v) {
    put32(r, at, static_cast<uint32_t>(v));
    put32(r, at + 4, static_cast<uint32_t>(v >> 32));
}

// The facts of the file behind an exec: the kernel's device number becomes
// stat's, only `depth` of the directory slots count (the rest is garbage,
// as ring space is), and an inode of 0 means no facts at all.
TEST(DecodeRecord, ExecFileFacts) {
    auto r = sensor_record(KIND_EXEC);
    // An inode above 32 bits proves that both halves are read and joined in the right order.
    put64(r, 360, 0x1'0000'0002ull);
    put64(r, 368, 77);
    put64(r, 376, 0);
    // All eight slots are filled, 100 to 107, so the depth of 3 alone explains why just 100, 101
    // and 102 come back.
    for (std::size_t i = 0; i < kDirsKept; ++i) put64(r, 384 + 8 * i, 100 + i);
    put32(r, 448, (259u << 20) | 0x12345);  // major 259, minor 0x12345
    put32(r, 452, 0);
    put32(r, 456, 0x01021994);
    put32(r, 460, 3);
    put32(r, 464, 4026531836u);
    put32(r, 468, EXEC_ARGS_FOLLOW);
    auto ev = decode_record(r, 1);
    ASSERT_TRUE(ev);
    EXPECT_TRUE(ev->file.known());
    EXPECT_EQ(ev->file.ino, 0x1'0000'0002ull);
    // The minor needs more than eight bits, so its low byte and its upper bits land in separate
    // places of the stat number.
    EXPECT_EQ(ev->file.dev, makedev(259, 0x12345));
    EXPECT_EQ(ev->file.nlink, 0u);
    EXPECT_EQ(ev->file.magic, 0x01021994u);
    EXPECT_EQ(ev->file.depth, 3u);
    EXPECT_EQ(ev->file.dirs, (std::vector<uint64_t>{100, 101, 102}));
    EXPECT_EQ(ev->stdin_pipe, 77u);
    EXPECT_EQ(ev->stdout_pipe, 0u);
    EXPECT_EQ(ev->pidns, 4026531836u);
    EXPECT_EQ(ev->flags, EXEC_ARGS_FOLLOW);

    put32(r, 460, 40);  // deeper than the walk keeps: every slot counts
    ev = decode_record(r, 1);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->file.dirs.size(), kDirsKept);

    // Depth and slots keep their values from before; the zero inode by itself must empty the list.
    put64(r, 360, 0);
    ev = decode_record(r, 1);
    ASSERT_TRUE(ev);
    EXPECT_FALSE(ev->file.known());
    EXPECT_TRUE(ev->file.dirs.empty());
}

TEST(DecodeRecord, InvalidUtf8BecomesReplacement) {
    auto r = sensor_record(KIND_PTRACE);
    // The literal is split before "c" because a hex escape would otherwise take it as another
    // digit. Each of the two bad bytes gets its own replacement character.
    put_bytes(r, 24, std::string("ab\xff\xfe" "c\0", 6));
    auto ev = decode_record(r, 1);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->comm, "ab\xEF\xBF\xBD\xEF\xBF\xBD" "c");
}

TEST(DecodeRecord, ArgsEvent) {
    // The pieces take 8 + 3 + 9 = 20 bytes with their NULs, so the filler after them must not
    // appear as a fourth argument.
    auto ev = decode_record(args_record(20, std::string("python3\0-c\0print(1)\0", 20)), 1);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, SensorEventKind::Args);
    EXPECT_EQ(ev->pid, 4243u);
    EXPECT_EQ(ev->ppid, 4242u);
    EXPECT_EQ(ev->comm, "bash");
    EXPECT_EQ(ev->arg, 0u);
    EXPECT_EQ(ev->target_pid, 0);
    EXPECT_TRUE(ev->filename.empty());
    EXPECT_EQ(ev->args, (std::vector<std::string>{"python3", "-c", "print(1)"}));
    EXPECT_EQ(ev->flags, 0u);
    auto r = args_record(20, std::string("python3\0-c\0print(1)\0", 20));
    put32(r, 20, ARGS_INLINE | ARGS_PIPE);
    EXPECT_EQ(decode_record(r, 1)->flags, ARGS_INLINE | ARGS_PIPE);
}

TEST(DecodeRecord, ArgsLengthIsCappedAtTheArgumentArea) {
    // 4,096 bytes of a NUL every eighth byte: 512 pieces; `len` 5000 must not
    // read past the area.
    std::string area;
    // 512 pieces of eight bytes fill the 4,096-byte area exactly, the last NUL included.
    for (int i = 0; i < 512; ++i) area += std::string("abcdefg", 7) + '\0';
    // The 64 extra filler bytes would turn up as a 513th piece if the cap were missing.
    auto r = args_record(5000, area, kArgsEventSize + 64);
    auto ev = decode_record(r, 1);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->args.size(), 512u);
    EXPECT_EQ(ev->args.back(), "abcdefg");

    // Cut at 4,095 bytes without a trailing NUL: the last piece is cut.
    ev = decode_record(args_record(4095, area), 1);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->args.size(), 512u);
    EXPECT_EQ(ev->args.back(), "abcdefg");
    // 4,094 is 511 whole pieces plus six bytes, so the final letter is lost along with the NUL.
    ev = decode_record(args_record(4094, area), 1);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->args.back(), "abcdef");
}

// A final NUL closes the last piece and does not open an empty one, while empty pieces in between
// are kept. Two NULs give two empty pieces, but a lone NUL gives none, just like empty input.
// Inputs holding NULs need an explicit length, or the string would stop at the first.
TEST(SplitNulArgs, Table) {
    struct Case {
        std::string in;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        {std::string("a\0\0b\0", 5), {"a", "", "b"}},
        {std::string("\0", 1), {}},
        {"", {}},
        {std::string("\0\0", 2), {"", ""}},
        {"abc", {"abc"}},
        {std::string("python3\0-c\0print(1)\0", 20), {"python3", "-c", "print(1)"}},
        {std::string("\xff\0ok", 4), {"\xEF\xBF\xBD", "ok"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_nul_args(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace vorlandmere::ebpf
