// Which paths are private keys.
#include <gtest/gtest.h>

#include <string>

#include "vorlandmere/procesos/secretos.hpp"

namespace vorlandmere::procesos {
namespace {

TEST(KeyKindOfPath, Table) {
    struct Case {
        const char* path;
        KeyKind kind;
    };
    const Case cases[] = {
        {"/home/ana/.ssh/id_ed25519", KeyKind::Ssh},
        {"/home/ana/.ssh/ab", KeyKind::Ssh},
        {"/home/ana/.ssh/a.p", KeyKind::Ssh},  // shorter than 4 bytes: no public-name test
        {"/home/ana/.ssh/id_ed25519.pub", KeyKind::None},
        {"/home/ana/.ssh/.pub", KeyKind::None},
        {"/home/ana/.ssh/known_hosts", KeyKind::None},
        {"/home/ana/.ssh/known_hosts.old", KeyKind::None},
        {"/home/ana/.ssh/config", KeyKind::None},
        {"/home/ana/.ssh/environment", KeyKind::None},
        {"/home/ana/.ssh/authorized_keys", KeyKind::None},
        {"/home/ana/.ssh/authorized_keys2", KeyKind::None},
        {"/home/ana/.ssh/authorized_keys3", KeyKind::Ssh},
        {"/home/ana/.ssh/keys/id_rsa", KeyKind::None},
        {"/home/ana/.ssh/..", KeyKind::None},
        // The SSH rule decides once the folder is in the path.
        {"/home/ana/.ssh/.gnupg/private-keys-v1.d/x", KeyKind::None},
        {"/root/.gnupg/private-keys-v1.d/ABCD.key", KeyKind::Gnupg},
        {"/root/.gnupg/private-keys-v1.d/sub/ABCD.key", KeyKind::Gnupg},
        {"/root/.gnupg/pubring.kbx", KeyKind::None},
        {"/home/ana/.config/vorlandmere/firma.asc", KeyKind::Signing},
        {"/home/ana/.config/vorlandmere/firma.key", KeyKind::Signing},
        {"/home/ana/.config/vorlandmere/firma.rsa", KeyKind::Signing},
        {"/home/ana/.config/vorlandmere/.key", KeyKind::Signing},
        {"/home/ana/.config/vorlandmere/produccion/clave", KeyKind::Signing},
        {"/home/ana/.config/vorlandmere/gnupg/a/b", KeyKind::Signing},
        {"/home/ana/.config/vorlandmere/firma.pub.asc", KeyKind::None},
        {"/home/ana/.config/vorlandmere/produccion/clave.pub", KeyKind::None},
        {"/home/ana/.config/vorlandmere/vorlandmere-anv.toml", KeyKind::None},
        {"/home/ana/.config/vorlandmere/otra/firma.asc", KeyKind::None},
        {"/home/ana/.config/otra/vorlandmere/firma.asc", KeyKind::None},
        {"/home/ana/.config//vorlandmere/./firma.asc", KeyKind::Signing},
        // Signing keys are tried first, wherever the folder lies.
        {"/home/ana/.ssh/.config/vorlandmere/firma.asc", KeyKind::Signing},
        {"/home/\xff\xfe/.ssh/id_rsa", KeyKind::Ssh},
        {"/home/ana/.ssh/id_\xff", KeyKind::Ssh},
        {"/home/ana/notes.txt", KeyKind::None},
        {"/", KeyKind::None},
        {"", KeyKind::None},
    };
    for (const auto& c : cases) EXPECT_EQ(key_kind_of_path(c.path), c.kind) << c.path;
}

// Key text under any name: what a copy of a key begins with.
TEST(KeyKindOfContent, Table) {
    struct Case {
        std::string head;
        KeyKind kind;
    };
    const Case cases[] = {
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl", KeyKind::Ssh},
        {"\n\n-----BEGIN RSA PRIVATE KEY-----\nMIIE", KeyKind::Ssh},
        {"-----BEGIN ENCRYPTED PRIVATE KEY-----\n", KeyKind::Ssh},
        {"-----BEGIN PRIVATE KEY-----", KeyKind::Ssh},
        {"-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQ", KeyKind::Gnupg},
        {"(protected-private-key(3:ecc", KeyKind::Gnupg},
        {"Key: (protected-private-key (ecc", KeyKind::Gnupg},
        {"-----BEGIN PUBLIC KEY-----\n", KeyKind::None},
        {"-----BEGIN PGP PUBLIC KEY BLOCK-----\n", KeyKind::None},
        {"-----BEGIN CERTIFICATE-----\n", KeyKind::None},
        {"-----BEGIN PRIVATE KEY", KeyKind::None},  // cut before the armor ends
        {"ssh-ed25519 AAAAC3Nz ana@host\n", KeyKind::None},
        {"notes: -----BEGIN OPENSSH PRIVATE KEY-----", KeyKind::None},
        {"", KeyKind::None},
    };
    for (const auto& c : cases) EXPECT_EQ(key_kind_of_content(c.head), c.kind) << c.head;
}

TEST(RunsCodeOfFiles, ShellsInterpretersAndTheLoader) {
    struct Case {
        const char* exe;
        bool runs;
    };
    const Case cases[] = {
        {"/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", true},
        {"/lib/ld-musl-x86_64.so.1", true},
        {"/usr/bin/bash", true},
        {"/usr/bin/dash (deleted)", true},
        {"/usr/bin/python3.11", true},
        {"/usr/bin/perl", true},
        {"/usr/bin/cat", false},
        {"/usr/bin/ld", false},  // the link editor reads objects, runs nothing
        {"/opt/vorlandmere/vorlandmere-anv", false},
    };
    for (const auto& c : cases) EXPECT_EQ(runs_code_of_files(c.exe), c.runs) << c.exe;
}

}  // namespace
}  // namespace vorlandmere::procesos
