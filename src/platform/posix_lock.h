// The folder lock: runs in one slot folder never interleave.
#ifndef KUTAVRIN_POSIX_LOCK_H
#define KUTAVRIN_POSIX_LOCK_H

// Takes the advisory lock on the folder's descriptor, waiting for a run
// that holds it. False when it is still held after the longest wait. A
// shared lock, for a check that writes nothing, waits only for a run.
bool lock_folder(int folder, bool shared);

// Lets the next run in before this one waits for a key.
void unlock_folder(int folder);

#endif
