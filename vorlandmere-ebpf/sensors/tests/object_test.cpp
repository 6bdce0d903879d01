/*
 * Checks the compiled BPF object without loading it into the kernel, so a mismatch with the loader
 * shows up early. The embedded bytes are compared with the built file, llvm-readelf lists that
 * file's sections, and libbpf opens the embedded bytes to inspect programs and maps. Program
 * names, sections and the map "eventos" must agree with what the loader looks up.
 */
#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vorlandmere/ebpf/sensors.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::ebpf {
namespace {

using vorlandmere::testing::run_program;

TEST(SensorObject, EmbeddedBytesAreTheBuiltObject) {
    auto bytes = embedded_object();
    std::string file = vorlandmere::testing::read_file(VORLANDMERE_BPF_OBJECT);
    // Stops the test on a mismatch, because memcmp reads the file's length from both buffers.
    ASSERT_EQ(bytes.size(), file.size());
    EXPECT_EQ(std::memcmp(bytes.data(), file.data(), file.size()), 0);
}

TEST(SensorObject, SectionsAsTheLoaderExpects) {
    if (std::string(VORLANDMERE_LLVM_READELF).empty()) GTEST_SKIP() << "no llvm-readelf";
    auto r = run_program({VORLANDMERE_LLVM_READELF, "-S", "-s", VORLANDMERE_BPF_OBJECT});
    ASSERT_EQ(r.status, 0) << r.err;
    // The surrounding spaces force whole names: " .BTF " is not satisfied by .BTF.ext.
    for (const char* sec : {"tracepoint/sched/sched_process_exec", "tracepoint/module/module_load",
                            "tracepoint/syscalls/sys_enter_ptrace", " license ", " .maps ", " .BTF ", " .BTF.ext "})
        EXPECT_NE(r.out.find(sec), std::string::npos) << sec;
    // No DWARF left, and no data section: the programs keep their state in maps.
    EXPECT_EQ(r.out.find(".debug_"), std::string::npos);
    EXPECT_EQ(r.out.find(".rodata"), std::string::npos);
    EXPECT_EQ(r.out.find(".bss"), std::string::npos);
    // The name must directly follow ABS, so a recorded directory path would fail here.
    EXPECT_NE(r.out.find("FILE    LOCAL  DEFAULT   ABS sensors.bpf"), std::string::npos);

    // The kernel offers some helpers only to programs with a GPL-compatible licence.
    auto lic = run_program({VORLANDMERE_LLVM_READELF, "-x", "license", VORLANDMERE_BPF_OBJECT});
    ASSERT_EQ(lic.status, 0) << lic.err;
    EXPECT_NE(lic.out.find("47504c00 "), std::string::npos) << lic.out;  // "GPL\0", 4 bytes
}

TEST(SensorObject, ProgramsAndTheirMaps) {
    auto bytes = embedded_object();
    bpf_object_open_opts opts{};
    opts.sz = sizeof(opts);
    bpf_object* obj = bpf_object__open_mem(bytes.data(), bytes.size(), &opts);
    ASSERT_NE(obj, nullptr);
    const char* expected[][2] = {{"vm_on_exec", "tracepoint/sched/sched_process_exec"},
                                 {"vm_on_module", "tracepoint/module/module_load"},
                                 {"vm_on_ptrace", "tracepoint/syscalls/sys_enter_ptrace"}};
    for (auto& e : expected) {
        bpf_program* p = bpf_object__find_program_by_name(obj, e[0]);
        ASSERT_NE(p, nullptr) << e[0];
        EXPECT_STREQ(bpf_program__section_name(p), e[1]);
        EXPECT_EQ(bpf_program__type(p), BPF_PROG_TYPE_TRACEPOINT);
    }
    int maps = 0;
    bpf_map* m = nullptr;
    // The macro expands to a loop header, and the increment is its body.
    bpf_object__for_each_map(m, obj)++ maps;
    // libbpf would also turn a global data section into a map, raising this count.
    EXPECT_EQ(maps, 2);
    bpf_map* ev = bpf_object__find_map_by_name(obj, "eventos");
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(static_cast<int>(bpf_map__type(ev)), 27);
    // 4 * 1024 * 1024 bytes; a ring buffer's size must be a power of two and a multiple of the
    // page size. It has no keys or values, so both sizes are 0.
    EXPECT_EQ(bpf_map__max_entries(ev), 4194304u);
    EXPECT_EQ(bpf_map__key_size(ev), 0u);
    EXPECT_EQ(bpf_map__value_size(ev), 0u);
    // The time of the last wake-up of the reader.
    bpf_map* wake = bpf_object__find_map_by_name(obj, "despertar");
    ASSERT_NE(wake, nullptr);
    EXPECT_EQ(bpf_map__type(wake), BPF_MAP_TYPE_ARRAY);
    EXPECT_EQ(bpf_map__max_entries(wake), 1u);
    EXPECT_EQ(bpf_map__value_size(wake), 8u);
    bpf_object__close(obj);
}

}  // namespace
}  // namespace vorlandmere::ebpf
