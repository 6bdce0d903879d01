#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vorlandmere/ebpf/events.hpp"

namespace vorlandmere::ebpf {
namespace {

void put32(std::vector<uint8_t>& r, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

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
    put32(r, 20, static_cast<uint32_t>(-7));
    if (size >= kSensorEventSize) {
        put_bytes(r, 24, std::string("python3\0", 8));
        put_bytes(r, 40, std::string("/usr/bin/python3\0", 17));
        put_bytes(r, 296, std::string("python3.11\0", 11));
    }
    return r;
}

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
    for (const auto& c : cases) {
        EXPECT_FALSE(decode_record(c.record, 4242).has_value()) << c.what;
    }
}

TEST(DecodeRecord, DecodesEachSensorKind) {
    for (uint32_t kind : {KIND_EXEC, KIND_MODULE, KIND_PTRACE}) {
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
    put_bytes(r, 24, std::string(16, 'c'));
    put_bytes(r, 40, std::string(256, 'f'));
    put_bytes(r, 296, std::string(kExeNameLen, 'e'));
    auto ev = decode_record(r, 1);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->comm, std::string(16, 'c'));
    EXPECT_EQ(ev->filename, std::string(256, 'f'));
    EXPECT_EQ(ev->exe_name, std::string(kExeNameLen, 'e'));

    put_bytes(r, 40, std::string(1, '\0'));
    ev = decode_record(r, 1);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->filename, "");
}

TEST(DecodeRecord, InvalidUtf8BecomesReplacement) {
    auto r = sensor_record(KIND_PTRACE);
    put_bytes(r, 24, std::string("ab\xff\xfe" "c\0", 6));
    auto ev = decode_record(r, 1);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->comm, "ab\xEF\xBF\xBD\xEF\xBF\xBD" "c");
}

TEST(DecodeRecord, ArgsEvent) {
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
}

TEST(DecodeRecord, ArgsLengthIsCappedAtTheArgumentArea) {
    // 4,096 bytes of a NUL every eighth byte: 512 pieces; `len` 5000 must not
    // read past the area.
    std::string area;
    for (int i = 0; i < 512; ++i) area += std::string("abcdefg", 7) + '\0';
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
    ev = decode_record(args_record(4094, area), 1);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->args.back(), "abcdef");
}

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
