// Which failure of the system becomes which error: each row makes one
// service call of a slot run fail the way DOS reports it, and names the
// message that the run must end with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner.h"

namespace {

enum class Source { absent, text, with_nul };

struct Row {
    const char* what;
    Source source;
    std::vector<Fault> faults;
    const char* message;
    uint8_t version = 5;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

Fault answer(Service s, uint16_t on_call, uint16_t value) {
    Fault f{};
    f.service = s;
    f.on_call = on_call;
    f.answer = value;
    return f;
}

Fault short_write(uint16_t on_call, uint16_t stored) {
    Fault f{};
    f.service = Service::write;
    f.on_call = on_call;
    f.short_write = true;
    f.stored = stored;
    return f;
}

Fault critical_with(Service s, uint16_t on_call, uint8_t code, bool on_disk, uint16_t extended) {
    Fault f = critical_call(s, on_call, code, on_disk);
    f.extended = extended;
    return f;
}

// Service calls, counted from the start of the run. Slot 1's probe is open
// call 1 (append); with the source absent, create call 1 and open call 2
// follow. With a source present: open 2 is the input, open 3 the target;
// read 1 is the append scan, read 2 the first block of the copy; write 1 is
// the target's cut, write 2 its data at close; device_info 1 and 2 are the
// console test, 3 the probe's; close 1 is of the handle that a creation gives.
const Row rows[] = {
    {"open: path not found", Source::absent, {fail_call(Service::open, 1, 3)}, "Path not found"},
    {"open: too many open files",
     Source::absent,
     {fail_call(Service::open, 1, 4)},
     "Too many files"},
    {"append: only write access",
     Source::text,
     {fail_call(Service::open, 1, 5, 5)},
     "Path/File access error"},
    {"append: sharing violation",
     Source::text,
     {fail_call(Service::open, 1, 5, 32), fail_call(Service::open, 2, 5, 32)},
     "Permission denied"},
    {"append: lock violation",
     Source::text,
     {fail_call(Service::open, 1, 5, 33), fail_call(Service::open, 2, 5, 33)},
     "Permission denied"},
    {"append: sharing violation before DOS 3",
     Source::text,
     {fail_call(Service::open, 1, 5, 32), fail_call(Service::open, 2, 5, 32)},
     "Path/File access error",
     2},
    {"append: unlisted code",
     Source::text,
     {fail_call(Service::open, 1, 8)},
     "Path/File access error"},
    {"append: retry finds no path",
     Source::text,
     {fail_call(Service::open, 1, 5, 5), fail_call(Service::open, 2, 3)},
     "Path not found"},
    {"create: directory full",
     Source::absent,
     {fail_call(Service::create, 1, 5, 82)},
     "Too many files"},
    {"create: refused",
     Source::absent,
     {fail_call(Service::create, 1, 5, 5)},
     "Path/File access error"},
    {"create: refused before DOS 3",
     Source::absent,
     {fail_call(Service::create, 1, 5, 5)},
     "Too many files",
     2},
    {"create: file not found",
     Source::absent,
     {fail_call(Service::create, 1, 2)},
     "File not found"},
    {"create: other code, append",
     Source::absent,
     {fail_call(Service::create, 1, 3)},
     "Path/File access error"},
    {"open after create: refused",
     Source::absent,
     {fail_call(Service::open, 2, 5, 5), fail_call(Service::open, 3, 5, 5)},
     "Path/File access error"},
    {"input: file not found", Source::text, {fail_call(Service::open, 2, 2)}, "File not found"},
    {"input: unlisted code", Source::text, {fail_call(Service::open, 2, 8)}, "File not found"},
    {"input: lock violation",
     Source::text,
     {fail_call(Service::open, 2, 5, 33)},
     "Permission denied"},
    {"output: unlisted code", Source::text, {fail_call(Service::open, 3, 8)}, "Too many files"},
    {"output: create file not found",
     Source::text,
     {fail_call(Service::create, 1, 2)},
     "File not found"},
    {"no memory for an entry",
     Source::absent,
     {fail_call(Service::allocate, 1, 0)},
     "Out of memory"},
    {"no memory for line text",
     Source::with_nul,
     {fail_call(Service::allocate, 4, 0)},
     "Out of string space"},
    {"drive missing",
     Source::absent,
     {answer(Service::free_space, 1, 0xFFFF)},
     "Device unavailable"},
    {"raw mode refused",
     Source::absent,
     {answer(Service::device_info, 3, 0x0080), fail_call(Service::set_device_info, 1, 5)},
     "Device I/O error"},
    {"pointer move fails", Source::absent, {fail_call(Service::seek, 1, 1)}, "Bad record number"},
    {"append scan read fails",
     Source::text,
     {fail_call(Service::read, 1, 5, 5)},
     "Path/File access error"},
    {"copy read refused",
     Source::text,
     {fail_call(Service::read, 2, 5, 5)},
     "Path/File access error"},
    {"copy read: sharing violation",
     Source::text,
     {fail_call(Service::read, 2, 5, 32)},
     "Permission denied"},
    {"target cut refused",
     Source::text,
     {fail_call(Service::write, 1, 5, 5)},
     "Path/File access error"},
    {"target write: lock violation",
     Source::text,
     {fail_call(Service::write, 2, 5, 33)},
     "Permission denied"},
    {"target write short", Source::text, {short_write(2, 3)}, "Disk full"},
    {"close refused",
     Source::absent,
     {fail_call(Service::close, 2, 5, 5)},
     "Path/File access error"},
    {"delete refused",
     Source::absent,
     {fail_call(Service::remove, 1, 5, 5)},
     "Path/File access error"},
    {"delete fails otherwise",
     Source::absent,
     {fail_call(Service::remove, 1, 2)},
     "File not found"},
    {"search fails", Source::absent, {fail_call(Service::find_first, 1, 3)}, "File not found"},
    // Critical errors, here during the copy's first read.
    {"critical: sharing violation",
     Source::text,
     {critical_with(Service::read, 2, 2, true, 32)},
     "Permission denied"},
    {"critical: sharing violation before DOS 3",
     Source::text,
     {critical_with(Service::read, 2, 2, true, 32)},
     "Disk not ready",
     2},
    {"critical: write protected",
     Source::text,
     {critical_call(Service::read, 2, 0)},
     "Permission denied"},
    {"critical: unknown unit",
     Source::text,
     {critical_call(Service::read, 2, 1)},
     "Device unavailable"},
    {"critical: out of paper",
     Source::text,
     {critical_call(Service::read, 2, 9, false)},
     "Out of paper"},
    {"critical: write fault",
     Source::text,
     {critical_call(Service::write, 2, 0x0A)},
     "Device fault"},
    {"critical: disk not ready",
     Source::text,
     {critical_call(Service::read, 2, 2)},
     "Disk not ready"},
    {"critical: unknown media",
     Source::text,
     {critical_call(Service::read, 2, 7)},
     "Disk-media error"},
    {"critical: other, disk",
     Source::text,
     {critical_call(Service::read, 2, 0x0C)},
     "Device I/O error"},
    {"critical: device not ready",
     Source::text,
     {critical_call(Service::read, 2, 2, false)},
     "Device timeout"},
    {"critical: other, device",
     Source::text,
     {critical_call(Service::read, 2, 0x0C, false)},
     "Device I/O error"},
    {"critical during the probe's open",
     Source::absent,
     {critical_call(Service::open, 1, 2)},
     "Disk not ready"},
    {"critical during a close",
     Source::absent,
     {critical_call(Service::close, 2, 0x0C)},
     "Device I/O error"},
};

class Failures : public ::testing::TestWithParam<Row> {};

TEST_P(Failures, EndTheRunWithTheirError) {
    const Row& row = GetParam();
    TempDir dir;
    if (row.source == Source::text) write_file(dir / "141.2SA", "one\r\ntwo\r\n");
    if (row.source == Source::with_nul) write_file(dir / "141.2SA", std::string("o\0ne\r\n\0", 7));
    FaultPlan plan = plan_at_hour(14);
    plan.version = row.version;
    for (const Fault& f : row.faults) plan.faults[plan.count++] = f;
    RunResult r = run_program(dir.path(), plan);
    EXPECT_EQ(r.status, 255);
    // One report, and nothing after it: the table leaves no channel whose
    // closing could fail again.
    std::string prefix = report_prefix(row.message);
    ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
    EXPECT_EQ(r.out.size(), prefix.size() + 11) << r.out;
    EXPECT_FALSE(file_exists(dir / "142.2SA"));
}

INSTANTIATE_TEST_SUITE_P(Table, Failures, ::testing::ValuesIn(rows));

// A failed read leaves the target open; if the disk then fills while the
// exit writes out what waits for it, a second report follows with the same
// address, and the target holds what reached it.
TEST(Failures, ClosingAtExitCanReportAgain) {
    TempDir dir;
    std::string lines;
    for (int i = 0; i < 60; i++) lines += "line number " + std::to_string(i) + "\r\n";
    write_file(dir / "141.2SA", lines);
    FaultPlan plan = plan_at_hour(14);
    plan.faults[plan.count++] = fail_call(Service::read, 3, 5, 5);  // the second block
    plan.faults[plan.count++] = short_write(2, 100);  // the first write-out, after the cut
    RunResult r = run_program(dir.path(), plan);
    EXPECT_EQ(r.status, 255);
    std::string first = report_prefix("Path/File access error"),
                second = report_prefix("Disk full");
    ASSERT_EQ(r.out.size(), first.size() + 11 + second.size() + 11) << r.out;
    ASSERT_EQ(r.out.rfind(first, 0), 0u) << r.out;
    std::string address = r.out.substr(first.size(), 9);
    EXPECT_EQ(r.out.substr(first.size() + 11), second + address + "\r\n");
    std::string target = read_file(dir / "TAVRIN1.SYS");
    EXPECT_EQ(target, lines.substr(0, 100));
}

// A run takes up one critical error. When the closing at exit meets another
// (the target's cut on the same failing disk), the handler does not run
// again: the refused write is reported by the rule for refused writes,
// after the first report, and the run still ends.
TEST(Failures, ASecondCriticalErrorIsNotTakenUp) {
    TempDir dir;
    write_file(dir / "141.2SA", "one\r\ntwo\r\n");
    FaultPlan plan = plan_at_hour(14);
    plan.faults[plan.count++] = critical_call(Service::read, 2, critical_not_ready);
    plan.faults[plan.count++] = critical_call(Service::write, 1, critical_write_protected);
    RunResult r = run_program(dir.path(), plan);
    EXPECT_EQ(r.status, 255);
    std::string first = report_prefix("Disk not ready"),
                second = report_prefix("Path/File access error");
    ASSERT_EQ(r.out.size(), first.size() + 11 + second.size() + 11) << r.out;
    EXPECT_EQ(r.out.rfind(first, 0), 0u) << r.out;
    EXPECT_EQ(r.out.find(second), first.size() + 11) << r.out;
}

}  // namespace
