// The line copy's fast paths against its rules alone: each input is copied
// twice, in memory, once by the line copy with the fast paths (namespace
// fast, line_copy_fast.cpp) and once by the one without (namespace plain,
// line_copy_plain.cpp), both linked here beside the rest of the program's
// own code, and the two runs must leave the same target, raise the same
// error at the same place and make the same reads, writes and moves, with
// the same sizes.
//
// Input: two bytes of plan, then the source. The first byte's low three
// bits, when not 0, make the source grow before that read (counting from 1)
// by 2,048 times one more than its high half bytes of empty lines: lone CRs,
// or CR LF pairs when its bit 3 is set, which the fast path copies whole
// blocks of; so that the pass bound is what stops the copy, and any miscount
// of passes before shows. The second, when its low seven bits are not 0,
// makes that call fail: a read refused (bit 7 clear) or a write that stores
// only part of its bytes (bit 7 set).
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "errors/errors.h"
#include "files/channels.h"
#include "platform/platform.h"
#include "slots/slots.h"

namespace fast {
double copy_lines();
}
namespace plain {
double copy_lines();
}

namespace {

// The copy that runs: call sites are counted from its start.
double (*copy_lines)() = fast::copy_lines;

enum : uint16_t { source_handle = 5, target_handle = 6 };

struct Plan {
    unsigned grow_before_read;
    unsigned grow_by;
    bool grow_crlf;
    unsigned fail_call;
    bool fail_write;
};

struct World {
    std::vector<uint8_t> file[2];
    uint32_t position[2];
    bool open[2];
    unsigned reads, writes;
    std::string log;  // every transfer and move, and the report
};

World world;
Plan plan;
jmp_buf ended;
int exit_status;
uint16_t extended;

int slot(uint16_t handle) { return handle == source_handle ? 0 : handle == target_handle ? 1 : -1; }

void note(const char* what, unsigned a, unsigned b) {
    char line[48];
    snprintf(line, sizeof line, "%s %u %u\n", what, a, b);
    world.log += line;
}

uint8_t m_current_drive() { return 2; }
uint16_t m_free_space(uint8_t) { return 1000; }
uint8_t m_current_directory(uint8_t, char* path) {
    path[0] = 0;
    return 0;
}

DosResult m_open(const char* name, uint8_t) {
    int s = strstr(name, "SOURCE") != nullptr ? 0 : 1;
    world.open[s] = true;
    world.position[s] = 0;
    note("open", static_cast<unsigned>(s), 0);
    return {static_cast<uint16_t>(s == 0 ? source_handle : target_handle), 0};
}

DosResult m_create(const char*, uint16_t) { return {0, dos_access_denied}; }

uint8_t m_close(uint16_t handle) {
    int s = slot(handle);
    if (s < 0 || !world.open[s]) abort();
    world.open[s] = false;
    note("close", static_cast<unsigned>(s), 0);
    return 0;
}

DosResult m_read(uint16_t handle, void* buf, uint16_t count) {
    int s = slot(handle);
    if (s < 0 || !world.open[s]) abort();
    world.reads++;
    if (plan.grow_before_read == world.reads)
        for (unsigned i = 0; i < plan.grow_by; i++)
            world.file[0].push_back(plan.grow_crlf && i % 2 == 1 ? '\n' : '\r');
    if (!plan.fail_write && plan.fail_call == world.reads) {
        extended = dos_ext_access_denied;
        note("read-refused", count, 0);
        return {0, dos_access_denied};
    }
    std::vector<uint8_t>& f = world.file[s];
    uint32_t at = world.position[s];
    uint32_t n = at < f.size() ? static_cast<uint32_t>(f.size()) - at : 0;
    if (n > count) n = count;
    if (n != 0) memcpy(buf, f.data() + at, n);
    world.position[s] = at + n;
    note("read", count, n);
    return {static_cast<uint16_t>(n), 0};
}

DosResult m_write(uint16_t handle, const void* buf, uint16_t count) {
    int s = slot(handle);
    if (s < 0 || !world.open[s]) abort();
    world.writes++;
    uint16_t n = count;
    if (plan.fail_write && plan.fail_call == world.writes) n = count / 2;
    std::vector<uint8_t>& f = world.file[s];
    uint32_t at = world.position[s];
    if (count == 0) {
        f.resize(at);  // a write of nothing sets the file's length
    } else {
        if (f.size() < at + n) f.resize(at + n);
        memcpy(f.data() + at, buf, n);
    }
    world.position[s] = at + n;
    note("write", count, n);
    return {n, 0};
}

DosPosition m_seek(uint16_t handle, uint8_t origin, int32_t offset) {
    int s = slot(handle);
    if (s < 0 || !world.open[s]) abort();
    int64_t base = origin == seek_from_start     ? 0
                   : origin == seek_from_current ? world.position[s]
                                                 : static_cast<int64_t>(world.file[s].size());
    world.position[s] = static_cast<uint32_t>(base + offset);
    note("seek", origin, world.position[s]);
    return {world.position[s], 0};
}

DosResult m_device_info(uint16_t) { return {0, 0}; }
uint8_t m_set_device_info(uint16_t, uint16_t) { return 0; }
void m_set_transfer_address(uint8_t*) {}
uint8_t m_find_first(const char*, uint16_t) { return dos_file_not_found; }
uint8_t m_find_next() { return dos_file_not_found; }
uint8_t m_remove(const char*) { return dos_access_denied; }
uint16_t m_extended_error() { return extended; }
uint8_t m_version() { return 5; }
void m_reset_disk() {}
SystemTime m_time() { return {14, 30, 0, 0}; }
void m_console_out(uint8_t c) { world.log += static_cast<char>(c); }
uint8_t m_get_break() { return 0; }
void m_set_break(uint8_t) {}
void m_ignore_break() {}
uint8_t m_flush_and_read_key() { return 0; }
void m_flush_keys() {}
[[noreturn]] void m_terminate(uint8_t status) {
    exit_status = status;
    longjmp(ended, 1);
}
void m_install_critical_handler(CriticalHandler) {}
void m_restore_critical_handler() {}
void* m_allocate(uint16_t size) { return malloc(size); }
void m_release(void* block) { free(block); }
void m_note(const RunNote&) {}
CallSite m_call_site(const void* ra) {
    auto linear = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ra) -
                                        reinterpret_cast<uintptr_t>(copy_lines));
    return {static_cast<uint16_t>(linear >> 16), static_cast<uint16_t>(linear)};
}

const SystemServices memory_services = {
    .current_drive = m_current_drive,
    .free_space = m_free_space,
    .current_directory = m_current_directory,
    .open = m_open,
    .create = m_create,
    .close = m_close,
    .read = m_read,
    .write = m_write,
    .seek = m_seek,
    .device_info = m_device_info,
    .set_device_info = m_set_device_info,
    .set_transfer_address = m_set_transfer_address,
    .find_first = m_find_first,
    .find_next = m_find_next,
    .remove = m_remove,
    .extended_error = m_extended_error,
    .version = m_version,
    .reset_disk = m_reset_disk,
    .time = m_time,
    .console_out = m_console_out,
    .get_break = m_get_break,
    .set_break = m_set_break,
    .ignore_break = m_ignore_break,
    .flush_and_read_key = m_flush_and_read_key,
    .flush_keys = m_flush_keys,
    .terminate = m_terminate,
    .install_critical_handler = m_install_critical_handler,
    .restore_critical_handler = m_restore_critical_handler,
    .allocate = m_allocate,
    .release = m_release,
    .call_site = m_call_site,
    .note = m_note,
};

struct Outcome {
    std::vector<uint8_t> target;
    std::string log;
    int status;
    double lines;  // what the copy says it copied, when it ended
};

// What the slot run does around one copy: open both, copy, close all.
Outcome copy_once(const std::vector<uint8_t>& source, bool fast) {
    world = World{};
    world.file[0] = source;
    world.file[1] = {'o', 'l', 'd'};
    copy_lines = fast ? fast::copy_lines : plain::copy_lines;
    exit_status = -1;
    volatile double lines = -1;  // set between setjmp and a longjmp
    if (setjmp(ended) == 0) {
        open_channel("SOURCE.2SA", 1, mode_input);
        open_channel("TARGET.SYS", 2, mode_output);
        lines = copy_lines();
        close_all();
        exit_status = 0;
    }
    for (bool o : world.open)
        if (o) abort();  // every way out closes every file
    return {world.file[1], world.log, exit_status, lines};
}

}  // namespace

const SystemServices& system_services = memory_services;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool prepared = false;
    if (!prepared) {
        prepare_process();
        prepared = true;
    }
    if (size < 2 || size > 70000) return 0;
    plan = {data[0] & 0x07u, 2048u * ((data[0] >> 4) + 1u), (data[0] & 0x08) != 0, data[1] & 0x7Fu,
            (data[1] & 0x80) != 0};
    std::vector<uint8_t> source(data + 2, data + size);
    Outcome fast = copy_once(source, true);
    Outcome rules = copy_once(source, false);
    if (fast.status != rules.status || fast.target != rules.target || fast.log != rules.log ||
        fast.lines != rules.lines) {
        fprintf(stderr, "the fast paths differ from the rules\n--- fast (%d)\n%s--- rules (%d)\n%s",
                fast.status, fast.log.c_str(), rules.status, rules.log.c_str());
        abort();
    }
    return 0;
}
