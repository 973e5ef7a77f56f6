// What the pieces of the POSIX backend share, and nothing for its users:
// the failure last noted, which file each handle is, the slot folder and a
// DOS name's host object, and the services that the table in posix.cpp
// lists. Each piece keeps the rest to itself.
//   posix.cpp          failures, handles, the table
//   posix_lookup.cpp   the folder held, DOS names to host objects, the bits
//   posix_files.cpp    open, create, read, write, seek, close, delete
//   posix_search.cpp   find first and find next
//   posix_console.cpp  the clock, the console, break and keys, the end
#ifndef KUTAVRIN_POSIX_BACKEND_H
#define KUTAVRIN_POSIX_BACKEND_H

#include <errno.h>
#include <stdint.h>
#include <sys/stat.h>

#include "platform/platform.h"
#include "platform/posix.h"
#include "platform/posix_again.h"
#include "platform/posix_names.h"

// Failures (posix.cpp).
extern CriticalHandler critical_handler;
extern uint16_t last_extended;
void copy_path(char* to, const char* from);
void note_failure(const char* service, const char* name, int error, const char* reason,
                  uint8_t access);
uint8_t host_answer(const char* service, const char* name, int number, uint8_t access = 0);
uint8_t host_failure(const char* service, const char* name, int number, uint8_t access = 0);
uint8_t refusal(const char* service, const char* name, uint8_t code, const char* reason,
                uint8_t access = 0);

// Handles (posix.cpp).
struct OpenFile {
    mode_t type;         // 0: never opened through the backend
    bool open;           //
    dev_t entry_device;  // the identity of the folder entry the open went by:
    ino_t entry_inode;   // the file itself, or a link to it
    bool link;           //
    bool identified;     // the entry's identity is known
    int64_t measured;    // the size last seen: at the open or a move to the end; -1 after a write
    int64_t position;    // of a regular file, as the run moved it; -1 when unknown
    uint32_t order;      // which open of the run it was
    char path[posix_name_max];
};

constexpr int known_handles = 256;
extern OpenFile files[known_handles];
extern int records_used;  // the records below it are the only ones ever filled
extern uint32_t opens;
// Inline: the line copy's reads and writes each ask it once.
inline OpenFile* file_of(int fd) {
    return fd >= 0 && fd < known_handles ? &files[fd] : nullptr;
}
const char* path_of(int fd);
const OpenFile* last_opened(const char* path);

// Names and lookup (posix_lookup.cpp).
extern bool judging;
int root();
bool is_root();
bool join(char* out, const char* folder_path, const char* name);
bool is_link(const struct statx& st);
uint8_t lookup_failure(const char* service, const char* name, const Looked& l, uint8_t access = 0);

// A qualified name's folders, each found as the lookup finds a file, each a
// folder, reached by the rules; `dir` is the last of them, `folder_path` its
// host path relative to the slot folder ("" or ending in '/') for the
// notes, `leaf` the last part of the name.
struct HostName {
    Place dir;
    char folder_path[posix_name_max];
    char leaf[posix_name_max];
};

uint8_t resolve(const char* service, const char* dos, HostName* h, uint8_t access = 0);
uint8_t find_object(const char* service, HostName& h, char* path, Place* entry, Place* object,
                    bool* missing, uint8_t access = 0);
bool nobody_writes(const struct statx& st);
bool bits_allow_write(const struct statx& st);

// Console (posix_console.cpp).
bool is_terminal(int fd);

// The services, for the table.
uint8_t posix_current_drive();
uint16_t posix_free_space(uint8_t drive);
uint8_t posix_current_directory(uint8_t drive, char* path64);
DosResult posix_open(const char* name, uint8_t access);
DosResult posix_create(const char* name, uint16_t attributes);
uint8_t posix_close(uint16_t handle);
DosResult posix_read(uint16_t handle, void* buf, uint16_t count);
DosResult posix_write(uint16_t handle, const void* buf, uint16_t count);
DosPosition posix_seek(uint16_t handle, uint8_t origin, int32_t offset);
DosResult posix_device_info(uint16_t handle);
uint8_t posix_set_device_info(uint16_t handle, uint16_t info);
void posix_set_transfer_address(uint8_t* record43);
uint8_t posix_find_first(const char* pattern, uint16_t attributes);
uint8_t posix_find_next();
uint8_t posix_remove(const char* name);
SystemTime posix_time();
void posix_console_out(uint8_t c);
uint8_t posix_get_break();
void posix_set_break(uint8_t on);
void posix_ignore_break();
uint8_t posix_flush_and_read_key();
void posix_flush_keys();
void posix_terminate(uint8_t status);

#endif
