// The backend that writes nothing. Every file is opened for reading only;
// an open for writing is judged by the POSIX backend (posix_open_judged),
// and what the run writes to it is taken and dropped. A file that the run
// would create exists only here, empty, from its creation (judged by
// posix_judge_create) to its delete; a delete of a real file is judged
// (posix_judge_remove) and not done. The folder lock is taken shared.
//
// What cannot be foreseen this way is what the writes themselves would
// meet: a full disk, a quota, a failing device.
#include "platform/posix_read_only.h"

#include <string.h>

#include "platform/posix.h"

namespace {

const SystemServices& real = posix_services;

// The files that exist only here: empty, by their DOS name without drive.
// Their handles lie above any that the host gives a run, which holds at
// most four files at once, and within the 256 that the watch names.
constexpr int pretended_max = 8;
constexpr uint16_t first_pretended = 240;
constexpr int name_room = 16;

struct Pretended {
    bool exists;   // created and not deleted since
    bool open;     // the handle first_pretended + its index is in use
    bool allowed;  // passed over: its creation needs no judging
    char name[name_room];
};
Pretended pretended[pretended_max];

const char* leaf(const char* qualified) {
    const char* base = qualified;
    for (const char* p = qualified; *p != 0; p++)
        if (*p == '\\' || *p == '/' || *p == ':') base = p + 1;
    return base;
}

Pretended* find(const char* qualified) {
    const char* name = leaf(qualified);
    for (Pretended& p : pretended)
        if (p.name[0] != 0 && strcmp(p.name, name) == 0) return &p;
    return nullptr;
}

Pretended* add(const char* qualified) {
    if (Pretended* p = find(qualified)) return p;
    for (Pretended& p : pretended)
        if (p.name[0] == 0) {
            strncpy(p.name, leaf(qualified), name_room - 1);
            return &p;
        }
    return nullptr;
}

bool is_pretended(uint16_t handle) {
    return handle >= first_pretended && handle < first_pretended + pretended_max &&
           pretended[handle - first_pretended].open;
}

DosResult open_pretended(Pretended* p) {
    p->open = true;
    return {static_cast<uint16_t>(first_pretended + (p - pretended)), 0};
}

// A pretended file has one handle at a time, which the run's own use allows:
// it opens a source once more only after closing it.
DosResult r_open(const char* name, uint8_t access) {
    Pretended* p = find(name);
    if (p != nullptr && p->exists) return open_pretended(p);
    if (p != nullptr && p->allowed) return {0, dos_file_not_found};
    return posix_open_judged(name, access);
}

// The create of a file that exists opens it for reading and writing; of one
// that does not, makes it empty.
DosResult r_create(const char* name, uint16_t) {
    Pretended* p = find(name);
    if (p == nullptr || !p->exists) {
        if (p == nullptr || !p->allowed) {
            DosResult r = r_open(name, access_read_write);
            if (r.error != dos_file_not_found) return r;
            uint8_t e = posix_judge_create(name);
            if (e != 0) return {0, e};
        }
        p = add(name);
        if (p == nullptr) return {0, dos_too_many_open_files};
        p->exists = true;
    }
    return open_pretended(p);
}

uint8_t r_close(uint16_t handle) {
    if (!is_pretended(handle)) return real.close(handle);
    pretended[handle - first_pretended].open = false;
    return 0;
}

DosResult r_read(uint16_t handle, void* buf, uint16_t count) {
    if (is_pretended(handle)) return {0, 0};
    return real.read(handle, buf, count);
}

// Taken whole: a write of 0 bytes cuts nothing, the others store nothing.
DosResult r_write(uint16_t, const void*, uint16_t count) { return {count, 0}; }

// An empty file: every move gives the offset from its start, at 0 bytes.
DosPosition r_seek(uint16_t handle, uint8_t origin, int32_t offset) {
    if (!is_pretended(handle)) return real.seek(handle, origin, offset);
    return {static_cast<uint32_t>(origin == seek_from_start && offset > 0 ? offset : 0), 0};
}

DosResult r_device_info(uint16_t handle) {
    if (is_pretended(handle)) return {0x0002, 0};  // a file on drive C:
    return real.device_info(handle);
}

// A search for a pretended file finds it, alone: the run searches only for
// the one name it deletes.
uint8_t* record;
bool searching_pretended;

void r_set_transfer_address(uint8_t* record43) {
    record = record43;
    real.set_transfer_address(record43);
}

uint8_t r_find_first(const char* pattern, uint16_t attr) {
    Pretended* p = find(pattern);
    searching_pretended = p != nullptr && p->exists;
    if (!searching_pretended) return real.find_first(pattern, attr);
    memset(record, 0, search_record_size);
    record[0x15] = 0x20;
    strcpy(reinterpret_cast<char*>(record + search_record_name), p->name);
    return 0;
}

uint8_t r_find_next() {
    if (!searching_pretended) return real.find_next();
    searching_pretended = false;
    return dos_no_more_files;
}

uint8_t r_remove(const char* name) {
    Pretended* p = find(name);
    if (p != nullptr && p->exists) {
        p->exists = false;
        return 0;
    }
    return posix_judge_remove(name);
}

}  // namespace

void write_nothing(SystemServices& t) {
    posix_read_only_run();
    t.open = r_open;
    t.create = r_create;
    t.close = r_close;
    t.read = r_read;
    t.write = r_write;
    t.seek = r_seek;
    t.device_info = r_device_info;
    t.set_transfer_address = r_set_transfer_address;
    t.find_first = r_find_first;
    t.find_next = r_find_next;
    t.remove = r_remove;
}

void read_only_pass_over(const char* name) {
    if (Pretended* p = add(name)) p->allowed = true;
}
