// Whether the test program runs in a network namespace of its own.
#pragma once

namespace vorlandmere::gui::testing {
extern bool own_network_namespace;
}
