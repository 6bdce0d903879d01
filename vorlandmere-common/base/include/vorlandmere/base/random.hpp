// Cryptographically secure random bytes from the kernel (getrandom(2)).
#pragma once

#include <cstddef>

#include "vorlandmere/base/result.hpp"

namespace vorlandmere {

// Fills the buffer; errno on failure (interrupted calls are repeated).
Result<void, int> random_bytes(void* buf, std::size_t len);

}  // namespace vorlandmere
