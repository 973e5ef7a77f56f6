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

// A minute in pauses of 10 ms. Counted rather than timed, so that a clock
// that is set back, or held still, cannot make the wait endless.
constexpr long look_again_ns = 10 * 1000 * 1000;
constexpr int looks = 60 * 100;

}  // namespace

bool lock_folder(int folder, bool shared) {
    for (int look = 0;; look++) {
        if (flock(folder, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return true;
        if (look == looks) return false;
        timespec pause{0, look_again_ns};
        nanosleep(&pause, nullptr);
    }
}

void unlock_folder(int folder) {
    while (flock(folder, LOCK_UN) != 0 && errno == EINTR) {
    }
}
