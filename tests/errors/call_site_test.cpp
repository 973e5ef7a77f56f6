// The address in the report: every place in the slot run and the line copy
// that calls a fallible operation has its own, and the same place gives the
// same address however it is reached (another slot, a later pass of the copy
// loop, a critical error instead of an error code).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "runner.h"

namespace {

const std::string short_text = "one\r\ntwo\r\n";
// A first line longer than a block: read_line reads on, and write_line fills
// the target's buffer.
const std::string long_line = std::string(600, 'a') + "\r\ntwo\r\n";
// Lines of exactly one block: each pass of the copy loop starts with at_end
// reading the next block.
std::string block_lines() {
    std::string s;
    for (int i = 0; i < 6; i++) s += std::string(510, static_cast<char>('a' + i)) + "\r\n";
    return s;
}

struct Row {
    const char* place;  // rows naming one place must give one address
    const char* how;
    const char* source;  // slot 1's source, nullptr when absent
    Fault fault;
    const char* message;
};

// Calls on slot 1's source S and target T. An absent S: open 1 fails by
// itself, create 1 and close 1 make the file, open 2 is the probe, seek 1
// its append positioning, seeks 2 to 4 the first length, close 2 the
// close_all before the delete. A present S: open 1 is the probe, seeks 1
// and 2 and read 1 its append scan, seeks 3 to 5 the first length, close 1
// the probe's close, open 2 the input, seeks 6 to 8 the copy's length,
// read 2 the copy's first block, seeks 9 to 11 the second length and close 2
// the final close_all. T is absent, so create 1 and close 1 make it, and
// open 1 opens it; write 1 is its cut, close 2 its close.
const char* const S = "141.2SA";
const char* const T = "TAVRIN1.SYS";

const Row rows[] = {
    {"probe open", "", nullptr, fail_call(Service::open, S, 1, 3), "Path not found"},
    {"first length", "", nullptr, fail_call(Service::seek, S, 2, 1), "Bad record number"},
    {"close of the probe", "", "text", fail_call(Service::close, S, 1, 6),
     "Path/File access error"},
    {"input open", "", "text", fail_call(Service::open, S, 2, 3), "Path not found"},
    {"target open", "", "text", fail_call(Service::open, T, 1, 3), "Path not found"},
    {"copy's length", "", "text", fail_call(Service::seek, S, 6, 1), "Bad record number"},
    {"at_end", "first pass", "text", fail_call(Service::read, S, 2, 5), "Path/File access error"},
    {"at_end", "fifth pass", "blocks", fail_call(Service::read, S, 6, 5), "Path/File access error"},
    {"at_end", "critical error", "text", critical_call(Service::read, S, 2, critical_not_ready),
     "Disk not ready"},
    {"read_line", "", "long", fail_call(Service::read, S, 3, 5), "Path/File access error"},
    {"write_line", "", "long", fail_call(Service::write, T, 1, 5), "Path/File access error"},
    {"close of the target", "", "text", fail_call(Service::close, T, 2, 6),
     "Path/File access error"},
    {"close of the target", "critical error", "text",
     critical_call(Service::close, T, 2, critical_write_fault), "Device fault"},
    {"second length", "", "text", fail_call(Service::seek, S, 9, 1), "Bad record number"},
    {"close_all before delete", "", nullptr, fail_call(Service::close, S, 2, 6),
     "Path/File access error"},
    {"delete", "slot 1", nullptr, fail_call(Service::remove, S, 1, 5), "Path/File access error"},
    {"delete", "slot 3", nullptr, fail_call(Service::remove, "143.2SA", 1, 5),
     "Path/File access error"},
    {"final close_all", "", "text", fail_call(Service::close, S, 2, 6), "Path/File access error"},
};

std::string source_for(const std::string& kind) {
    if (kind == "text") return short_text;
    if (kind == "long") return long_line;
    return block_lines();
}

// The address of a report that is the whole output, or "" when the output is
// not one report of `message`.
std::string reported_address(const std::string& out, const std::string& message) {
    std::string prefix = report_prefix(message);
    if (out.size() != prefix.size() + 11 || out.rfind(prefix, 0) != 0 ||
        out.compare(out.size() - 2, 2, "\r\n") != 0)
        return "";
    std::string address = out.substr(prefix.size(), 9);
    for (size_t i = 0; i < address.size(); i++) {
        char c = address[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        if (i == 4 ? c != ':' : !hex) return "";
    }
    return address;
}

TEST(CallSite, OneAddressForEachCallingPlace) {
    std::map<std::string, std::string> address_of_place;
    std::map<std::string, std::string> place_of_address;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.place) + " " + row.how);
        TempDir dir;
        if (row.source != nullptr) write_file(dir / "141.2SA", source_for(row.source));
        FaultPlan plan = plan_at_hour(14);
        plan.faults[plan.count++] = row.fault;
        RunResult r = run_program(dir.path(), plan);
        EXPECT_EQ(r.status, 255);
        std::string address = reported_address(r.out, row.message);
        ASSERT_NE(address, "") << r.out;
        auto [known, first_time] = address_of_place.emplace(row.place, address);
        EXPECT_EQ(known->second, address) << "the same place gave another address";
        auto [other, fresh] = place_of_address.emplace(address, row.place);
        EXPECT_EQ(other->second, row.place) << "two places share " << address;
    }
    EXPECT_EQ(place_of_address.size(), address_of_place.size());
}

}  // namespace
