// The tray's settings file: the reading rules on a table of file contents,
// where the folder is found, and the toggle's file as the user's umask and a
// read-only folder leave it; the exclusive temporary is seen under strace.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vorlandmere/bandeja/ajustes.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/process.hpp"
#include "vorlandmere/testing/testsupport.hpp"

namespace vorlandmere::bandeja {
namespace {

namespace vt = vorlandmere::testing;

// A missing file becomes the text "<missing>", so a comparison tells it from an existing empty
// file and a failed check prints which one it was.
std::string leer(const std::string& path) {
    auto r = read_file(path);
    return r ? *r : std::string("<missing>");
}

// `path` must contain a slash, since what stands before the last one is the folder created first.
// Opening the stream truncates, so `text` replaces whatever the file held.
void escribir(const std::string& path, std::string_view text) {
    ASSERT_TRUE(create_directories(path.substr(0, path.rfind('/')), 0755));
    std::ofstream(path, std::ios::binary) << text;
}

TEST(BandejaConf, ReadingTable) {
    struct Caso {
        const char* nombre;
        std::optional<std::string> contenido;  // none: no file
        bool activos;
    };
    // Notices are on unless some line, trimmed at its ends, is exactly `avisos=no`; case and inner
    // spaces count. A no-break space is trimmed like other white space, an off line wins over a
    // later on line, and a byte of invalid UTF-8 brings back the default even though an off line
    // follows it.
    const Caso casos[] = {
        {"missing file", std::nullopt, true},
        {"empty file", std::string(""), true},
        {"white space around, CR LF", std::string(" \tavisos=no \r\n"), false},
        {"upper case", std::string("avisos=NO"), true},
        {"spaces at the equals sign", std::string("avisos = no"), true},
        {"on a later line", std::string("x=1\navisos=no"), false},
        {"explicitly on", std::string("avisos=si\n"), true},
        {"invalid UTF-8 elsewhere", std::string("\xff\navisos=no\n"), true},
        {"no-break space at the end", std::string("avisos=no\xc2\xa0"), false},
        {"no-break space inside", std::string("avisos=\xc2\xa0no"), true},
        {"a later on line does not undo it", std::string("avisos=no\navisos=si\n"), false},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nombre);
        // A fresh home for each row keeps a file written for one row from being read by the next.
        vt::TempDir home;
        EntornoAjustes entorno{std::nullopt, home.path()};
        if (caso.contenido) escribir(*ruta_bandeja_conf(entorno), *caso.contenido);
        EXPECT_EQ(leer_avisos_activos(entorno), caso.activos);
    }
}

// An absolute XDG_CONFIG_HOME wins over the home folder; otherwise the base is `.config` in the
// home. With neither usable the result is nullopt, so a caller has to check it before
// dereferencing.
TEST(BandejaConf, FolderFromTheEnvironment) {
    EXPECT_EQ(dir_config_usuario({std::string("/x/cfg"), std::string("/home/u")}), "/x/cfg/vorlandmere/vorlandmere-anv");
    // Relative or empty XDG_CONFIG_HOME is not a base.
    EXPECT_EQ(dir_config_usuario({std::string("rel/dir"), std::string("/home/u")}),
              "/home/u/.config/vorlandmere/vorlandmere-anv");
    EXPECT_EQ(dir_config_usuario({std::string(""), std::string("/home/u")}),
              "/home/u/.config/vorlandmere/vorlandmere-anv");
    EXPECT_EQ(dir_config_usuario({std::nullopt, std::nullopt}), std::nullopt);
    EXPECT_EQ(dir_config_usuario({std::string("rel"), std::nullopt}), std::nullopt);
    EXPECT_EQ(ruta_bandeja_conf({std::string("/c"), std::nullopt}), "/c/vorlandmere/vorlandmere-anv/bandeja.conf");
}

TEST(BandejaConf, RelativeXdgIsIgnoredWhenReading) {
    vt::TempDir home;
    escribir(home.path() + "/.config/vorlandmere/vorlandmere-anv/bandeja.conf", "avisos=no\n");
    EXPECT_FALSE(leer_avisos_activos({std::string("rel/dir"), home.path()}));
}

// There is no path to write to here, yet the flag still changes: true to false on the first call
// and back on the second, where a relative base counts as none.
TEST(BandejaConf, WithoutAFolderTheToggleOnlyFlips) {
    std::atomic<bool> flag{true};
    alternar_avisos(flag, {std::nullopt, std::nullopt});
    EXPECT_FALSE(flag.load());
    alternar_avisos(flag, {std::string("relative"), std::nullopt});
    EXPECT_TRUE(flag.load());
}

TEST(BandejaConf, ToggleWritesOneLineWithTheUmasksModes) {
    vt::TempDir home;
    EntornoAjustes entorno{std::nullopt, home.path()};
    // The umask belongs to the whole process, so it is put back once both toggles have written.
    // Under 022 a file created with 0666 ends as 0644 and a folder created with 0777 as 0755, the
    // modes checked below.
    const mode_t antes = ::umask(022);
    std::atomic<bool> flag{leer_avisos_activos(entorno)};
    ASSERT_TRUE(flag.load());
    alternar_avisos(flag, entorno);
    EXPECT_FALSE(flag.load());
    const std::string ruta = *ruta_bandeja_conf(entorno);
    EXPECT_EQ(leer(ruta), "avisos=no\n");
    EXPECT_FALSE(leer_avisos_activos(entorno));
    alternar_avisos(flag, entorno);
    ::umask(antes);
    EXPECT_TRUE(flag.load());
    EXPECT_EQ(leer(ruta), "avisos=si\n");

    struct stat st {};
    ASSERT_EQ(::stat(ruta.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    for (const char* dir : {"/.config", "/.config/vorlandmere", "/.config/vorlandmere/vorlandmere-anv"}) {
        ASSERT_EQ(::stat((home.path() + dir).c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    }
    // Nothing but the file is left in the folder.
    auto listing = vt::run_program({"ls", "-A", home.path() + "/.config/vorlandmere/vorlandmere-anv"});
    EXPECT_EQ(listing.out, "bandeja.conf\n");
}

TEST(BandejaConf, ToggleOverwritesWhateverTheFileHeld) {
    vt::TempDir home;
    EntornoAjustes entorno{std::nullopt, home.path()};
    const std::string ruta = *ruta_bandeja_conf(entorno);
    // This text is longer than the new line, so writing in place without truncating would leave a
    // tail. Its off line starts the flag at false; three toggles take it to true, false and true,
    // hence `avisos=si` at the end.
    escribir(ruta, "x=1\nfoo\navisos=no\nmore text that is longer than the new line\n");
    std::atomic<bool> flag{leer_avisos_activos(entorno)};
    ASSERT_FALSE(flag.load());
    alternar_avisos(flag, entorno);
    alternar_avisos(flag, entorno);
    alternar_avisos(flag, entorno);
    EXPECT_EQ(leer(ruta), "avisos=si\n");
}

// Root writes through any mode: the read-only case runs in a child as
// nobody, which owns the tree but may not write in the folder.
TEST(BandejaConf, ReadOnlyFolderLeavesTheOldFileAndFlipsTheFlag) {
    vt::TempDir home;
    EntornoAjustes entorno{std::nullopt, home.path()};
    const std::string ruta = *ruta_bandeja_conf(entorno);
    escribir(ruta, "avisos=si\n");
    const std::string dir = *dir_config_usuario(entorno);
    ASSERT_EQ(vt::run_program({"chown", "-R", "65534:65534", home.path()}).status, 0);
    // The mode comes last: the file had to be written first, and 0555 then denies writing even to
    // the owner that the child becomes.
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, because after setuid has given up root the process may no longer
        // change it. Status 3 marks a failed switch, apart from 1 for a flag that did not flip.
        // Leaving through _exit skips destructors, so the child does not remove the parent's
        // temporary folder.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        std::atomic<bool> flag{true};
        alternar_avisos(flag, entorno);
        ::_exit(flag.load() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the flag must flip even when nothing can be written";
    EXPECT_EQ(leer(ruta), "avisos=si\n");
    auto listing = vt::run_program({"ls", "-A", dir});
    EXPECT_EQ(listing.out, "bandeja.conf\n");
}

// Run only by the strace case below, in a process of its own.
TEST(BandejaConfChild, DISABLED_ToggleOnce) {
    // Starting from true, the single toggle must write `avisos=no`, which the strace case reads
    // back.
    std::atomic<bool> flag{true};
    alternar_avisos(flag, EntornoAjustes::del_proceso());
}

TEST(BandejaConf, StraceShowsTheExclusiveTemporaryThenTheRename) {
    vt::TempDir home;
    const std::string log = home.path() + "/strace.log";
    RunOptions opts;
    opts.time_limit = std::chrono::seconds(30);
    // The test binary's path is resolved here, because `/proc/self/exe` opened by strace or env
    // would name those programs instead. XDG_CONFIG_HOME is dropped so that HOME decides the
    // folder.
    auto r = run_process({"/usr/bin/strace", "-f", "-qq", "-e", "trace=openat,rename,renameat,renameat2", "-o", log,
                          "/usr/bin/env", "-u", "XDG_CONFIG_HOME", "HOME=" + home.path(), vt::asan_options_without_leak_check(), std::filesystem::read_symlink("/proc/self/exe").string(),
                          "--gtest_also_run_disabled_tests", "--gtest_filter=BandejaConfChild.DISABLED_ToggleOnce"},
                         opts);
    ASSERT_TRUE(r) << "strace could not run";
    ASSERT_EQ(r->exit_code, 0) << r->out << r->err;
    const std::string trace = leer(log);
    const std::size_t open = trace.find("vorlandmere-anv/.bandeja.conf.tmp\", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0666)");
    ASSERT_NE(open, std::string::npos) << trace;
    // Searching onwards from `open` proves the order: the rename follows the creation. The slash
    // in the next pattern keeps the temporary, whose name starts with a dot, from passing as the
    // target.
    const std::size_t rename = trace.find("rename", open);
    ASSERT_NE(rename, std::string::npos) << trace;
    EXPECT_NE(trace.find("/bandeja.conf\"", rename), std::string::npos) << trace;
    EXPECT_EQ(leer(home.path() + "/.config/vorlandmere/vorlandmere-anv/bandeja.conf"), "avisos=no\n");
}

}  // namespace
}  // namespace vorlandmere::bandeja
