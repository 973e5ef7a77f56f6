// The fault-injecting backend: the POSIX backend, with chosen calls made to
// fail the way DOS would report it. Tests fill `fault_plan` before the run.
//
// A fault names the service, optionally the file, and which of those calls
// fails: {Service::write, "TAVRIN1.SYS", 2} is the second write to
// TAVRIN1.SYS, whatever else the run does meanwhile. Calls on a handle
// belong to the file that the open or create gave it for; a search belongs
// to its pattern. Without a name, every call of the service counts.
#ifndef KUTAVRIN_FAULT_H
#define KUTAVRIN_FAULT_H

#include "platform/platform.h"

enum class Service : uint8_t {
    open,
    create,
    close,
    read,
    write,
    seek,
    device_info,
    set_device_info,
    find_first,
    find_next,
    remove,
    current_directory,
    free_space,
    allocate,
    count
};

struct Fault {
    Service service;
    const char* name;      // the last part of the file's DOS name; null: any file
    uint16_t on_call;      // the first call that fails, counting from 1; 0: none
    bool persistent;       // every later call fails too
    uint8_t dos_error;     // the DOS error code returned
    uint16_t extended;     // what the extended error says afterwards
    bool critical;         // report through the critical-error handler instead
    CriticalError report;  // ... with this
    bool short_write;      // a write that stores only `stored` bytes
    uint16_t stored;
    uint16_t answer;  // free space, device information: given instead of an error
};

struct FaultPlan {
    Fault faults[4]{};
    int count = 0;
    uint8_t version = 5;  // below 3: no extended errors
    bool set_time = false;
    SystemTime time{};
    int trace_fd = -1;              // each read and write as "read 512 512\n"
    uint16_t clock_step = 0;        // seconds the set clock moves on after each reading
    uint16_t grow_before_read = 0;  // that read (from 1) finds its file longer, by:
    const char* grow_bytes = nullptr;
    const char* directory = nullptr;  // the current directory of C:, when set
    uint32_t heap = 0;  // bytes of blocks the run may hold at once, as in DOS; 0: no limit
};

extern FaultPlan fault_plan;

#endif
