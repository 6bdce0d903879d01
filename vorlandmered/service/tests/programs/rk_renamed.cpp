// Renames its own thread to argv[1] (a kernel name may hold any byte but
// NUL) and sleeps until it is killed or 30 seconds have passed.
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2 || ::prctl(PR_SET_NAME, argv[1], 0, 0, 0) != 0) return 2;
    ::sleep(30);
    return 0;
}
