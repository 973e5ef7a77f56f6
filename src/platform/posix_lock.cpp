// The folder lock. A scheduled run and a manual one may start together; the
// second waits until the first has finished its last slot, so neither sees
// the other's probe files. The lock is flock(2) on the folder itself, which
// an operator can also take (flock(1)) while preparing sources.
//
// The wait is bounded: a run that holds the folder for longer than a minute
// is stuck (stopped, or blocked writing its report), and waiting for it
// would only pile up further runs behind it. The waiting run then fails as
// DOS does on a locked region, with "Permission denied".
//
// A file system that cannot lock at all is run on without the lock, as DOS
// runs without file sharing loaded.
#include "platform/posix_lock.h"

#include <errno.h>
#include <sys/file.h>
#include <time.h>

namespace {

constexpr long longest_wait_seconds = 60;
constexpr long look_again_ns = 10 * 1000 * 1000;

long seconds_since(const timespec& start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec - start.tv_sec);
}

}  // namespace

bool lock_folder(int folder) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (flock(folder, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return true;
        if (seconds_since(start) >= longest_wait_seconds) return false;
        timespec pause{0, look_again_ns};
        nanosleep(&pause, nullptr);
    }
}

void unlock_folder(int folder) {
    while (flock(folder, LOCK_UN) != 0 && errno == EINTR) {
    }
}
