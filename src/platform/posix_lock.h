// The folder lock: runs in one slot folder never interleave, and the
// programs that share the folder can keep out of a run's way.
#ifndef KUTAVRIN_POSIX_LOCK_H
#define KUTAVRIN_POSIX_LOCK_H

// The lock file in the slot folder. No DOS name can denote it.
constexpr const char lock_file_name[] = ".kutavrin.lock";

// The reason of a hold that stayed busy past the longest wait.
constexpr const char lock_busy_reason[] = "folder held by another run for 60 s";

enum class Hold {
    held,      // the lock is the run's
    unlocked,  // no lock can be had here (see posix_lock.cpp): the run goes on without
    busy,      // another holds it still after the longest wait
    refused,   // the lock file cannot be trusted, or cannot be opened by this run
};

struct FolderHold {
    int folder;          // the current folder, opened; -1 when that failed
    Hold outcome;        // once the folder is open
    int error;           // errno of the failed open of the folder or the lock file; 0
    const char* reason;  // busy, refused: what the failure note says
};

// Opens the current folder and takes its lock, waiting for whoever holds
// it. The first call that opens the folder decides; later calls give the
// same answer (an open of the folder that failed is tried again).
const FolderHold& hold_folder();

// Makes every hold of the folder fail with `error`: a folder whose owner
// could not be asked, which a run as root must not work in.
void refuse_folder(int error);

// Lets the next run in: before this one waits for a key, and at its end.
void unlock_folder();

// For a check or a dry run, which write nothing: the lock file is never
// made or put right, and the lock is taken shared where the file is (a run
// waits for the check while it reads, the check for a run); where it is
// not, they go on without it. Before the first hold.
void share_folder_lock();

#endif
