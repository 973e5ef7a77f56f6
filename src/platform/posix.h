// The POSIX backend's table, for the program's own link and for the
// fault-injecting backend that wraps it, and what it knows of the last host
// call that failed.
#ifndef KUTAVRIN_POSIX_H
#define KUTAVRIN_POSIX_H

#include "platform/platform.h"

extern const SystemServices posix_services;

// The Linux program's options (posix_command_line.cpp): returns when the run
// is to go ahead, in the folder chosen.
void posix_take_command_line(int argc, char** argv);

// A qualified DOS name holds at most 129 bytes; the host path that the
// backend finds for it is no longer, so both fit here with their zero.
constexpr int posix_name_max = 130;

// The last failure of the backend, in host terms: which service (and, for
// an open or create, its access code), the host path relative to the folder
// (or the DOS name when no host path was found), and errno, or 0 with a
// `reason` when the backend refused on its own (an unsafe link, a FIFO, a
// read-only file, ...); both where the backend's reason tells what an errno
// meant there (a listed name that is not found, a rename that the file
// system refuses). Services: "open", "create", "close", "read",
// "write", "seek", "device information", "find first", "find next",
// "delete", "current directory", "clock". A write that stored fewer bytes
// than asked is noted too, though DOS reports no error for it.
struct PosixFailure {
    const char* service;
    uint8_t access;
    int error;
    const char* reason;
    char name[posix_name_max];
};

// Null while nothing has failed.
const PosixFailure* posix_last_failure();

// The host path, from the run's folder, of the file open on `handle`, or
// null: the one table of which file each handle is, for the decorators
// (the fault backend) as well.
const char* posix_handle_path(uint16_t handle);

// For the backend that writes nothing (posix_read_only.cpp): what the call
// that writes would meet, by the backend's own rules and then the kernel's
// answer for this process, without the call. 0, or the DOS error code that
// the call would give, its failure noted as the call would note it.
//   posix_open_judged: the open with `access`, made for reading only (the
//     handle it gives must not be written);
//   posix_judge_create: the creation of the missing file `name`;
//   posix_judge_remove: the delete of `name`.
DosResult posix_open_judged(const char* name, uint8_t access);
uint8_t posix_judge_create(const char* name);
uint8_t posix_judge_remove(const char* name);

// The backend serves the one that writes nothing: the folder lock is taken
// shared (a check waits for a run, a run for a check only while it reads).
void posix_read_only_run();

// The table that the Linux program runs on (linux_services.cpp): the POSIX
// backend's, as the command line changed it.
extern SystemServices linux_services;

#endif
