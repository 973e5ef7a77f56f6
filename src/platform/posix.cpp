// The POSIX backend: DOS services on a Linux (or other POSIX) host.
//
// The folder the process starts in is drive C:, and its current directory is
// the root, the way an emulator mounts a host folder as a drive. Qualified
// names therefore keep their DOS form ("C:\151.2SA"); the backend alone
// turns them into host names (posix_lookup.cpp), found from a descriptor of
// that folder, so the folder may lie at any depth and have any name.
//
// The tool runs unattended, often as root, in folders that others fill, so
// the host's looser rules are narrowed to what DOS would do:
// - a DOS name denotes one host file: the exact upper-case name when it
//   exists, else the first of its case variants in byte order; the other
//   variants are invisible, as long names are;
// - a create never replaces or truncates, and never goes through a link;
// - every name is walked one component at a time on O_PATH descriptors,
//   and no step may lead from one user's folder or link into another
//   user's object; what is opened is the object checked, through its
//   descriptor (posix_names.cpp);
// - a FIFO or socket is refused, never opened or waited on; so is another
//   user's hard link where the kernel does not guard hard links;
// - a file that nobody may write, or an immutable one, is read-only for
//   root too, as the attribute is on DOS;
// - a delete removes only the file that the run last had open under that
//   name, at the size it last measured, and never another that takes the
//   name meanwhile (posix_delete.cpp);
// - no exception and no allocation of the backend's own: names live in
//   fixed buffers.
//
// This file: failures; handles; memory; the table. The services live beside
// it: names and lookup (posix_lookup.cpp), file services (posix_files.cpp),
// search (posix_search.cpp), clock, console and process (posix_console.cpp).
#include "platform/posix.h"

#include <stdlib.h>
#include <string.h>

#include "platform/posix_backend.h"
#include "platform/posix_errors.h"
#include "platform/posix_verbose.h"

// ---------------------------------------------------------------------------
// Failures: the DOS answer and what the host said, noted for a fuller report.

uint16_t last_extended;
CriticalHandler critical_handler;

namespace {

PosixFailure last_failure;
bool any_failure;

}  // namespace

// A host path, whole or cut to the room of a name (posix_name_max); none
// gives an empty one.
void copy_path(char* to, const char* from) {
    int i = 0;
    if (from != nullptr)
        for (; i < posix_name_max - 1 && from[i] != 0; i++) to[i] = from[i];
    to[i] = 0;
}

void note_failure(const char* service, const char* name, int error, const char* reason,
                  uint8_t access) {
    any_failure = true;
    last_failure.service = service;
    last_failure.access = access;
    last_failure.error = error;
    last_failure.reason = reason;
    copy_path(last_failure.name, name);
}

// A failed host call: the one errno table gives the DOS code and extended
// error; a device failure goes to the critical-error handler, which does not
// come back.
uint8_t host_answer(const char* service, const char* name, int number, uint8_t access) {
    note_failure(service, name, number, nullptr, access);
    const ErrnoRow& row = errno_row(number);
    last_extended = row.extended;
    return row.dos_error;
}

uint8_t host_failure(const char* service, const char* name, int number, uint8_t access) {
    uint8_t code = host_answer(service, name, number, access);
    const ErrnoRow& row = errno_row(number);
    if (row.critical && critical_handler != nullptr) critical_handler({row.critical_code, true});
    return code;
}

// A refusal of the backend's own, with no failed host call behind it. DOS
// sets the extended error to the code itself.
uint8_t refusal(const char* service, const char* name, uint8_t code, const char* reason,
                uint8_t access) {
    note_failure(service, name, 0, reason, access);
    last_extended = code;
    return code;
}

// ---------------------------------------------------------------------------
// Handles: what open gave out, so that device information needs no further
// call and a delete can tell the file it measured from one that took its
// name since.

OpenFile files[known_handles];
int records_used;
uint32_t opens;

const char* path_of(int fd) {
    OpenFile* f = file_of(fd);
    return f != nullptr && f->open ? f->path : nullptr;
}

// The file that the run opened last under `path`, open or closed since.
const OpenFile* last_opened(const char* path) {
    const OpenFile* best = nullptr;
    for (const OpenFile* f = files; f < files + records_used; f++)
        if (f->identified && strcmp(f->path, path) == 0 &&
            (best == nullptr || f->order > best->order))
            best = f;
    return best;
}

namespace {

uint16_t posix_extended_error() { return last_extended; }
uint8_t posix_version() { return 5; }
void posix_reset_disk() {}

void posix_install_critical_handler(CriticalHandler handler) { critical_handler = handler; }
void posix_restore_critical_handler() { critical_handler = nullptr; }

// ---------------------------------------------------------------------------
// Memory.

void* posix_allocate(uint16_t size) { return malloc(size); }
void posix_release(void* block) { free(block); }

}  // namespace

const PosixFailure* posix_last_failure() { return any_failure ? &last_failure : nullptr; }

const char* posix_handle_path(uint16_t handle) { return path_of(handle); }

// Distance from the start of the program image, as two 16-bit halves: the
// same for every run of one build, whatever address the image was loaded at.
extern "C" char __executable_start;

static CallSite posix_call_site(const void* return_address) {
    auto linear = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(return_address) -
                                        reinterpret_cast<uintptr_t>(&__executable_start));
    return {static_cast<uint16_t>(linear >> 16), static_cast<uint16_t>(linear)};
}

const SystemServices posix_services = {
    .current_drive = posix_current_drive,
    .free_space = posix_free_space,
    .current_directory = posix_current_directory,
    .open = posix_open,
    .create = posix_create,
    .close = posix_close,
    .read = posix_read,
    .write = posix_write,
    .seek = posix_seek,
    .device_info = posix_device_info,
    .set_device_info = posix_set_device_info,
    .set_transfer_address = posix_set_transfer_address,
    .find_first = posix_find_first,
    .find_next = posix_find_next,
    .remove = posix_remove,
    .extended_error = posix_extended_error,
    .version = posix_version,
    .reset_disk = posix_reset_disk,
    .time = posix_time,
    .console_out = posix_console_out,
    .get_break = posix_get_break,
    .set_break = posix_set_break,
    .ignore_break = posix_ignore_break,
    .flush_and_read_key = posix_flush_and_read_key,
    .flush_keys = posix_flush_keys,
    .terminate = posix_terminate,
    .install_critical_handler = posix_install_critical_handler,
    .restore_critical_handler = posix_restore_critical_handler,
    .allocate = posix_allocate,
    .release = posix_release,
    .call_site = posix_call_site,
    .note = posix_note,
    .take_command_line = posix_take_command_line,
};
