// The fault-injecting backend. Every service is the POSIX backend's unless a
// fault of the plan falls due on it; an injected close failure still closes
// the real descriptor, so a long run of faults does not run out of them.
#include "platform/fault.h"

#include <stdio.h>
#include <unistd.h>

#include "platform/posix.h"

FaultPlan fault_plan;

namespace {

const SystemServices& real = posix_services;
unsigned calls[static_cast<int>(Service::count)];
CriticalHandler handler;
bool injected_extended;
uint16_t extended_value;

const Fault* due(Service s) {
    unsigned n = ++calls[static_cast<int>(s)];
    for (int i = 0; i < fault_plan.count; i++) {
        const Fault& f = fault_plan.faults[i];
        if (f.service == s && f.on_call != 0 && (n == f.on_call || (f.persistent && n > f.on_call)))
            return &f;
    }
    return nullptr;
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
    if (const Fault* f = due(Service::open)) return {0, inject(f)};
    return real_call(real.open(name, access));
}

DosResult f_create(const char* name, uint16_t attr) {
    if (const Fault* f = due(Service::create)) return {0, inject(f)};
    return real_call(real.create(name, attr));
}

uint8_t f_close(uint16_t handle) {
    if (const Fault* f = due(Service::close)) {
        real.close(handle);
        return inject(f);
    }
    return real_call(real.close(handle));
}

DosResult f_read(uint16_t handle, void* buf, uint16_t count) {
    if (const Fault* f = due(Service::read)) return {0, inject(f)};
    DosResult r = real_call(real.read(handle, buf, count));
    trace("read", count, r.error ? 0 : r.value);
    return r;
}

DosResult f_write(uint16_t handle, const void* buf, uint16_t count) {
    if (const Fault* f = due(Service::write)) {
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
    if (const Fault* f = due(Service::seek)) return {0, inject(f)};
    return real_call(real.seek(handle, origin, offset));
}

DosResult f_device_info(uint16_t handle) {
    if (const Fault* f = due(Service::device_info)) {
        if (f->answer != 0) return {f->answer, 0};
        return {0, inject(f)};
    }
    return real_call(real.device_info(handle));
}

uint8_t f_set_device_info(uint16_t handle, uint16_t info) {
    if (const Fault* f = due(Service::set_device_info)) return inject(f);
    return real_call(real.set_device_info(handle, info));
}

void f_set_transfer_address(uint8_t* record) { real.set_transfer_address(record); }

uint8_t f_find_first(const char* pattern, uint16_t attr) {
    if (const Fault* f = due(Service::find_first)) return inject(f);
    return real_call(real.find_first(pattern, attr));
}

uint8_t f_find_next() {
    if (const Fault* f = due(Service::find_next)) return inject(f);
    return real_call(real.find_next());
}

uint8_t f_remove(const char* name) {
    if (const Fault* f = due(Service::remove)) return inject(f);
    return real_call(real.remove(name));
}

uint16_t f_extended_error() { return injected_extended ? extended_value : real.extended_error(); }
uint8_t f_version() { return fault_plan.version; }
void f_reset_disk() { real.reset_disk(); }
SystemTime f_time() { return fault_plan.set_time ? fault_plan.time : real.time(); }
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

void* f_allocate(uint16_t size) {
    if (due(Service::allocate)) return nullptr;
    return real.allocate(size);
}

void f_release(void* block) { real.release(block); }
CallSite f_call_site(const void* ra) { return real.call_site(ra); }

const SystemServices fault_services = {
    f_current_drive,
    f_free_space,
    f_current_directory,
    f_open,
    f_create,
    f_close,
    f_read,
    f_write,
    f_seek,
    f_device_info,
    f_set_device_info,
    f_set_transfer_address,
    f_find_first,
    f_find_next,
    f_remove,
    f_extended_error,
    f_version,
    f_reset_disk,
    f_time,
    f_console_out,
    f_get_break,
    f_set_break,
    f_ignore_break,
    f_flush_and_read_key,
    f_flush_keys,
    f_terminate,
    f_install_critical_handler,
    f_restore_critical_handler,
    f_allocate,
    f_release,
    f_call_site,
};

}  // namespace

const SystemServices& system_services = fault_services;
