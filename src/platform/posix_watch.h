// The watched file services of the Linux program's verbose runs: each call
// of the run's own file services is seen on its way to the backend below, so
// that the -v lines can tell what became of a slot and which call failed.
#ifndef KUTAVRIN_POSIX_WATCH_H
#define KUTAVRIN_POSIX_WATCH_H

#include <stdint.h>

#include "platform/platform.h"
#include "platform/posix.h"

// Puts the watched file services into `run_table`, each of them calling the
// same service of `beneath`, which must stay valid for the run.
void watch_file_services(SystemServices& run_table, const SystemServices& beneath);

// A slot begins: what is seen from now on belongs to these two DOS names.
void watch_slot(const char* source, const char* target);

// What the slot's calls showed: whether the probe created its source, and
// how many bytes the copy wrote to its slot file (the first write-out cuts
// it to nothing, so those bytes are what it holds).
bool watched_source_created();
unsigned long long watched_target_bytes();

// A call that failed, as the host saw it: which call, the host file (else
// the DOS name), errno, or 0 with the backend's own reason for a refusal.
struct WatchedCall {
    bool set;
    const char* what;
    char dos_name[16];          // the DOS name without drive, which tells calls apart
    char name[posix_name_max];  // the host file, else the DOS name
    int error;                  // errno, or 0 for a refusal of the backend's own
    const char* reason;         // that refusal's reason, when it gave one
    uint8_t dos_error;
};

// The call to blame for the failure being reported: the call under way,
// which a device failure leaves through the critical-error handler, else
// the last call that failed and was not made again with success. `set` is
// false when no call failed.
WatchedCall watched_failure();

#endif
