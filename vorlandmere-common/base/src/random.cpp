/*
 * Fills a buffer from getrandom, going on after short reads and interrupts; any other failure
 * returns errno and may leave the buffer partly filled.
 */
#include "vorlandmere/base/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace vorlandmere {

Result<void, int> random_bytes(void* buf, std::size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        ssize_t n = ::getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(errno);
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return ok();
}

}  // namespace vorlandmere
