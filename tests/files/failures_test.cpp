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

Fault critical_with(Service s, const char* name, uint16_t nth, uint8_t code, bool on_disk,
                    uint16_t extended) {
    Fault f = critical_call(s, name, nth, code, on_disk);
    f.extended = extended;
    return f;
}

// Slot 1 at 14 o'clock: the source and the target, and the calls on each.
// The source's open 1 is the probe (append); an append refused with access
// denied is tried again as open 2. An absent source is created (create 1,
// whose handle is close 1) and opened again (open 2). A present source is
// opened for input as open 2; read 1 is the append scan, read 2 the first
// block of the copy; device_info 1 is the probe's. The target's write 1 is
// its cut, write 2 its data at close.
const char* const source = "141.2SA";
const char* const target = "TAVRIN1.SYS";

const Row rows[] = {
    {"open: path not found",
     Source::absent,
     {fail_call(Service::open, source, 1, 3)},
     "Path not found"},
    {"open: too many open files",
     Source::absent,
     {fail_call(Service::open, source, 1, 4)},
     "Too many files"},
    {"append: only write access",
     Source::text,
     {fail_call(Service::open, source, 1, 5, 5)},
     "Path/File access error"},
    {"append: sharing violation",
     Source::text,
     {fail_call(Service::open, source, 1, 5, 32), fail_call(Service::open, source, 2, 5, 32)},
     "Permission denied"},
    {"append: lock violation",
     Source::text,
     {fail_call(Service::open, source, 1, 5, 33), fail_call(Service::open, source, 2, 5, 33)},
     "Permission denied"},
    {"append: sharing violation in DOS 3.0",
     Source::text,
     {fail_call(Service::open, source, 1, 5, 32), fail_call(Service::open, source, 2, 5, 32)},
     "Permission denied",
     3},
    {"append: sharing violation before DOS 3",
     Source::text,
     {fail_call(Service::open, source, 1, 5, 32), fail_call(Service::open, source, 2, 5, 32)},
     "Path/File access error",
     2},
    {"append: unlisted code",
     Source::text,
     {fail_call(Service::open, source, 1, 8)},
     "Path/File access error"},
    {"append: retry finds no path",
     Source::text,
     {fail_call(Service::open, source, 1, 5, 5), fail_call(Service::open, source, 2, 3)},
     "Path not found"},
    {"create: directory full",
     Source::absent,
     {fail_call(Service::create, source, 1, 5, 82)},
     "Too many files"},
    {"create: refused",
     Source::absent,
     {fail_call(Service::create, source, 1, 5, 5)},
     "Path/File access error"},
    {"create: refused before DOS 3",
     Source::absent,
     {fail_call(Service::create, source, 1, 5, 5)},
     "Too many files",
     2},
    {"create: file not found",
     Source::absent,
     {fail_call(Service::create, source, 1, 2)},
     "File not found"},
    {"create: other code, append",
     Source::absent,
     {fail_call(Service::create, source, 1, 3)},
     "Path/File access error"},
    {"open after create: refused",
     Source::absent,
     {fail_call(Service::open, source, 2, 5, 5), fail_call(Service::open, source, 3, 5, 5)},
     "Path/File access error"},
    {"input: file not found",
     Source::text,
     {fail_call(Service::open, source, 2, 2)},
     "File not found"},
    {"input: unlisted code",
     Source::text,
     {fail_call(Service::open, source, 2, 8)},
     "File not found"},
    {"input: lock violation",
     Source::text,
     {fail_call(Service::open, source, 2, 5, 33)},
     "Permission denied"},
    {"output: unlisted code",
     Source::text,
     {fail_call(Service::open, target, 1, 8)},
     "Too many files"},
    {"output: create file not found",
     Source::text,
     {fail_call(Service::create, target, 1, 2)},
     "File not found"},
    {"no memory for an entry",
     Source::absent,
     {fail_call(Service::allocate, 1, 0)},
     "Out of memory"},
    {"no memory for an entry's buffer",
     Source::absent,
     {fail_call(Service::allocate, 2, 0)},
     "Out of memory"},
    {"no memory for line text",
     Source::with_nul,
     {fail_call(Service::allocate, 7, 0)},
     "Out of string space"},
    {"drive missing",
     Source::absent,
     {answer(Service::free_space, 1, 0xFFFF)},
     "Device unavailable"},
    {"raw mode refused",
     Source::absent,
     {answer(Service::device_info, source, 1, 0x0080),
      fail_call(Service::set_device_info, source, 1, 5)},
     "Device I/O error"},
    {"pointer move fails",
     Source::absent,
     {fail_call(Service::seek, source, 1, 1)},
     "Bad record number"},
    {"append scan read fails",
     Source::text,
     {fail_call(Service::read, source, 1, 5, 5)},
     "Path/File access error"},
    {"copy read refused",
     Source::text,
     {fail_call(Service::read, source, 2, 5, 5)},
     "Path/File access error"},
    {"copy read: sharing violation",
     Source::text,
     {fail_call(Service::read, source, 2, 5, 32)},
     "Permission denied"},
    {"target cut refused",
     Source::text,
     {fail_call(Service::write, target, 1, 5, 5)},
     "Path/File access error"},
    {"target write: lock violation",
     Source::text,
     {fail_call(Service::write, target, 2, 5, 33)},
     "Permission denied"},
    {"target write one byte short", Source::text, {short_write(target, 2, 9)}, "Disk full"},
    {"device target write short",
     Source::text,
     {answer(Service::device_info, target, 1, 0x0080), short_write(target, 1, 0)},
     "Device I/O error"},
    {"close refused",
     Source::absent,
     {fail_call(Service::close, source, 2, 5, 5)},
     "Path/File access error"},
    {"delete refused",
     Source::absent,
     {fail_call(Service::remove, source, 1, 5, 5)},
     "Path/File access error"},
    {"delete fails otherwise",
     Source::absent,
     {fail_call(Service::remove, source, 1, 2)},
     "File not found"},
    {"search fails",
     Source::absent,
     {fail_call(Service::find_first, source, 1, 3)},
     "File not found"},
    // Critical errors, here during the copy's first read.
    {"critical: sharing violation",
     Source::text,
     {critical_with(Service::read, source, 2, 2, true, 32)},
     "Permission denied"},
    {"critical: sharing violation before DOS 3",
     Source::text,
     {critical_with(Service::read, source, 2, 2, true, 32)},
     "Disk not ready",
     2},
    {"critical: write protected",
     Source::text,
     {critical_call(Service::read, source, 2, 0)},
     "Permission denied"},
    {"critical: unknown unit",
     Source::text,
     {critical_call(Service::read, source, 2, 1)},
     "Device unavailable"},
    {"critical: out of paper",
     Source::text,
     {critical_call(Service::read, source, 2, 9, false)},
     "Out of paper"},
    {"critical: write fault",
     Source::text,
     {critical_call(Service::write, target, 2, 0x0A)},
     "Device fault"},
    {"critical: disk not ready",
     Source::text,
     {critical_call(Service::read, source, 2, 2)},
     "Disk not ready"},
    {"critical: unknown media",
     Source::text,
     {critical_call(Service::read, source, 2, 7)},
     "Disk-media error"},
    {"critical: other, disk",
     Source::text,
     {critical_call(Service::read, source, 2, 0x0C)},
     "Device I/O error"},
    {"critical: device not ready",
     Source::text,
     {critical_call(Service::read, source, 2, 2, false)},
     "Device timeout"},
    {"critical: other, device",
     Source::text,
     {critical_call(Service::read, source, 2, 0x0C, false)},
     "Device I/O error"},
    {"critical during the probe's open",
     Source::absent,
     {critical_call(Service::open, source, 1, 2)},
     "Disk not ready"},
    {"critical during a close",
     Source::absent,
     {critical_call(Service::close, source, 2, 0x0C)},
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
    // Slot 2 would delete its empty source: the run never gets there.
    write_file(dir / "142.2SA", "");
    RunResult r = run_program(dir.path(), plan);
    EXPECT_EQ(r.status, 255);
    // One report, and nothing after it: the table leaves no channel whose
    // closing could fail again.
    std::string prefix = report_prefix(row.message);
    ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
    EXPECT_EQ(r.out.size(), prefix.size() + 11) << r.out;
    EXPECT_TRUE(file_exists(dir / "142.2SA"));
}

INSTANTIATE_TEST_SUITE_P(Table, Failures, ::testing::ValuesIn(rows));

// A fault that names a file counts only the calls on that file: slot 1's
// reads go by untouched, and slot 2's copy fails at its first block.
TEST(Failures, NamedFileIsTheOneThatFails) {
    TempDir dir;
    write_file(dir / "141.2SA", "one\r\n");
    write_file(dir / "142.2SA", "two\r\n");
    FaultPlan plan = plan_at_hour(14);
    plan.faults[plan.count++] = fail_call(Service::read, "142.2SA", 2, 5, 5);
    RunResult r = run_program(dir.path(), plan);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.rfind(report_prefix("Path/File access error"), 0), 0u) << r.out;
    EXPECT_EQ(read_file(dir / "TAVRIN1.SYS"), "one\r\n");
    EXPECT_EQ(read_file(dir / "TAVRIN2.SYS"), "");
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
