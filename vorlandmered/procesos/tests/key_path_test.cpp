// Which paths are private keys.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorlandmere::procesos
