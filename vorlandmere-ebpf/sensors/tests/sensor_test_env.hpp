#pragma once

namespace vorlandmere::ebpf::testenv {
// True once main entered its own mount namespace; tests that load the
// sensors skip without it, so no tracefs mount can land on the host.
extern bool g_private_mounts;
}
