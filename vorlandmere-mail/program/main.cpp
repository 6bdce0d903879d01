// vorlandmere-anv-milter: the mail filter.
#include <signal.h>

#include "vorlandmere/mail/milter_main.hpp"

int main(int argc, char** argv) {
    // Writing to a connection the mail server closed must fail, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    return vorlandmere::mail::parse_milter_args(argc, argv);
}
