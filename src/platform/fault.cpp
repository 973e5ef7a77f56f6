// The fault-injecting backend. Every service is the POSIX backend's unless a
// fault of the plan falls due on it; an injected close failure still closes
// the real descriptor, so a long run of faults does not run out of them.
#include "platform/fault.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "platform/posix.h"

FaultPlan fault_plan;

namespace {

const SystemServices& real = posix_services;
unsigned calls[sizeof fault_plan.faults / sizeof fault_plan.faults[0]];
CriticalHandler handler;
bool injected_extended;
uint16_t extended_value;

// The pattern of the search under way: an 8.3 name, and a little room for
// a longer one to show. Which file a handle is, the POSIX backend knows.
constexpr size_t name_room = 16;
char search_name[name_room];

const char* last_part(const char* qualified) {
    const char* slash = strrchr(qualified, '\\');
    return slash != nullptr ? slash + 1 : qualified;
}

void remember(char* slot, const char* qualified) {
    snprintf(slot, name_room, "%s", last_part(qualified));
}

// The last part of the host path of the file open on the handle: the DOS
// name's, in whatever case the host file has it.
const char* handle_name(uint16_t handle) {
    const char* path = posix_handle_path(handle);
    if (path == nullptr) return "";
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Counts the call for every fault that it matches; gives the one that falls
// due. `name` is the file the call is about, null for calls on none.
const Fault* due(Service s, const char* name = nullptr) {
    const Fault* hit = nullptr;
    for (int i = 0; i < fault_plan.count; i++) {
        const Fault& f = fault_plan.faults[i];
        if (f.service != s || f.on_call == 0) continue;
        if (f.name != nullptr && (name == nullptr || strcasecmp(f.name, name) != 0)) continue;
        unsigned n = ++calls[i];
        if (hit == nullptr && (n == f.on_call || (f.persistent && n > f.on_call))) hit = &f;
    }
    return hit;
}

// Gives the error code to return, or reports a critical error and does not
// come back.
uint8_t inject(const Fault* f) {
    injected_extended = true;
    extended_value = f->extended;
    if (f->critical && handler != nullptr) handler(f->report);
    return f->dos_error;
}

void trace(const char* what, unsigned asked, unsigned got) {
    if (fault_plan.trace_fd < 0) return;
    char line[64];
    int n = snprintf(line, sizeof line, "%s %u %u\n", what, asked, got);
    if (write(fault_plan.trace_fd, line, static_cast<size_t>(n)) < 0) {
    }
}

template <typename R>
R real_call(R r) {
    injected_extended = false;
    return r;
}

uint8_t f_current_drive() { return real.current_drive(); }

uint16_t f_free_space(uint8_t drive) {
    if (const Fault* f = due(Service::free_space)) return f->answer;
    return real.free_space(drive);
}

uint8_t f_current_directory(uint8_t drive, char* path) {
    if (const Fault* f = due(Service::current_directory)) return inject(f);
    if (fault_plan.directory != nullptr) {
        snprintf(path, 64, "%s", fault_plan.directory);
        return 0;
    }
    return real_call(real.current_directory(drive, path));
}

DosResult f_open(const char* name, uint8_t access) {
    if (const Fault* f = due(Service::open, last_part(name))) return {0, inject(f)};
    return real_call(real.open(name, access));
}

DosResult f_create(const char* name, uint16_t attr) {
    if (const Fault* f = due(Service::create, last_part(name))) return {0, inject(f)};
    return real_call(real.create(name, attr));
}

uint8_t f_close(uint16_t handle) {
    const Fault* f = due(Service::close, handle_name(handle));
    uint8_t r = real.close(handle);
    return f != nullptr ? inject(f) : real_call(r);
}

// A file that someone else appends to while the program reads it, before the
// run's read number grow_before_read.
unsigned reads_seen;

void grow_file(uint16_t handle) {
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%u", handle);
    int fd = open(path, O_WRONLY | O_APPEND);
    if (fd < 0) return;
    if (write(fd, fault_plan.grow_bytes, strlen(fault_plan.grow_bytes)) < 0) {
    }
    close(fd);
}

DosResult f_read(uint16_t handle, void* buf, uint16_t count) {
    if (fault_plan.grow_bytes != nullptr && ++reads_seen == fault_plan.grow_before_read)
        grow_file(handle);
    if (const Fault* f = due(Service::read, handle_name(handle))) return {0, inject(f)};
    DosResult r = real_call(real.read(handle, buf, count));
    trace("read", count, r.error ? 0 : r.value);
    return r;
}

DosResult f_write(uint16_t handle, const void* buf, uint16_t count) {
    if (const Fault* f = due(Service::write, handle_name(handle))) {
        if (!f->short_write) return {0, inject(f)};
        uint16_t part = f->stored < count ? f->stored : count;
        DosResult r = real_call(part != 0 ? real.write(handle, buf, part) : DosResult{0, 0});
        trace("write", count, r.value);
        return r;
    }
    DosResult r = real_call(real.write(handle, buf, count));
    trace("write", count, r.error ? 0 : r.value);
    return r;
}

DosPosition f_seek(uint16_t handle, uint8_t origin, int32_t offset) {
    if (const Fault* f = due(Service::seek, handle_name(handle))) return {0, inject(f)};
    return real_call(real.seek(handle, origin, offset));
}

DosResult f_device_info(uint16_t handle) {
    if (const Fault* f = due(Service::device_info, handle_name(handle))) {
        if (f->answer != 0) return {f->answer, 0};
        return {0, inject(f)};
    }
    return real_call(real.device_info(handle));
}

uint8_t f_set_device_info(uint16_t handle, uint16_t info) {
    if (const Fault* f = due(Service::set_device_info, handle_name(handle))) return inject(f);
    return real_call(real.set_device_info(handle, info));
}

void f_set_transfer_address(uint8_t* record) { real.set_transfer_address(record); }

uint8_t f_find_first(const char* pattern, uint16_t attr) {
    remember(search_name, pattern);
    if (const Fault* f = due(Service::find_first, search_name)) return inject(f);
    return real_call(real.find_first(pattern, attr));
}

uint8_t f_find_next() {
    if (const Fault* f = due(Service::find_next, search_name)) return inject(f);
    return real_call(real.find_next());
}

uint8_t f_remove(const char* name) {
    if (const Fault* f = due(Service::remove, last_part(name))) return inject(f);
    return real_call(real.remove(name));
}

uint16_t f_extended_error() { return injected_extended ? extended_value : real.extended_error(); }
uint8_t f_version() { return fault_plan.version; }
void f_reset_disk() { real.reset_disk(); }
// A set clock may move on between readings, by whole seconds.
SystemTime f_time() {
    if (!fault_plan.set_time) return real.time();
    SystemTime now = fault_plan.time;
    SystemTime& t = fault_plan.time;
    unsigned seconds =
        ((t.hour * 60u + t.minute) * 60u + t.second + fault_plan.clock_step) % 86400u;
    t.hour = static_cast<uint8_t>(seconds / 3600);
    t.minute = static_cast<uint8_t>(seconds / 60 % 60);
    t.second = static_cast<uint8_t>(seconds % 60);
    return now;
}
void f_console_out(uint8_t c) { real.console_out(c); }
uint8_t f_get_break() { return real.get_break(); }
void f_set_break(uint8_t on) { real.set_break(on); }
void f_ignore_break() { real.ignore_break(); }
uint8_t f_flush_and_read_key() { return real.flush_and_read_key(); }
void f_flush_keys() { real.flush_keys(); }
void f_terminate(uint8_t status) { real.terminate(status); }

void f_install_critical_handler(CriticalHandler h) {
    handler = h;
    real.install_critical_handler(h);
}

void f_restore_critical_handler() {
    handler = nullptr;
    real.restore_critical_handler();
}

// With a heap size set, each block carries its size in front of it, so that
// the blocks held can be counted against the size as the DOS heap is.
constexpr size_t block_header = 16;
uint32_t heap_held;

void* f_allocate(uint16_t size) {
    if (due(Service::allocate)) return nullptr;
    if (fault_plan.heap == 0) return real.allocate(size);
    if (heap_held + size > fault_plan.heap || size > 0xFFFF - block_header) return nullptr;
    auto* block = static_cast<uint8_t*>(real.allocate(static_cast<uint16_t>(size + block_header)));
    if (block == nullptr) return nullptr;
    memcpy(block, &size, sizeof size);
    heap_held += size;
    return block + block_header;
}

void f_release(void* block) {
    if (fault_plan.heap == 0 || block == nullptr) return real.release(block);
    uint8_t* start = static_cast<uint8_t*>(block) - block_header;
    uint16_t size;
    memcpy(&size, start, sizeof size);
    heap_held -= size;
    real.release(start);
}
CallSite f_call_site(const void* ra) { return real.call_site(ra); }
void f_note(const RunNote& note) { real.note(note); }
void f_take_command_line(int argc, char** argv) { real.take_command_line(argc, argv); }

const SystemServices fault_services = {
    .current_drive = f_current_drive,
    .free_space = f_free_space,
    .current_directory = f_current_directory,
    .open = f_open,
    .create = f_create,
    .close = f_close,
    .read = f_read,
    .write = f_write,
    .seek = f_seek,
    .device_info = f_device_info,
    .set_device_info = f_set_device_info,
    .set_transfer_address = f_set_transfer_address,
    .find_first = f_find_first,
    .find_next = f_find_next,
    .remove = f_remove,
    .extended_error = f_extended_error,
    .version = f_version,
    .reset_disk = f_reset_disk,
    .time = f_time,
    .console_out = f_console_out,
    .get_break = f_get_break,
    .set_break = f_set_break,
    .ignore_break = f_ignore_break,
    .flush_and_read_key = f_flush_and_read_key,
    .flush_keys = f_flush_keys,
    .terminate = f_terminate,
    .install_critical_handler = f_install_critical_handler,
    .restore_critical_handler = f_restore_critical_handler,
    .allocate = f_allocate,
    .release = f_release,
    .call_site = f_call_site,
    .note = f_note,
    .take_command_line = f_take_command_line,
};

}  // namespace

const SystemServices& system_services = fault_services;
