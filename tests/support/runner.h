// Runs the program's own code in a child process on the fault-injecting
// backend, in a folder of its own, and gives back what a user would see.
#ifndef KUTAVRIN_TEST_RUNNER_H
#define KUTAVRIN_TEST_RUNNER_H

#include <functional>
#include <string>

#include "platform/fault.h"

struct RunResult {
    int status = -1;    // exit status, or -1 when the child did not exit (a signal, the timeout)
    std::string out;    // everything written to standard output
    std::string trace;  // reads and writes, one "read 512 512" line each
};

struct RunOptions {
    FaultPlan plan;
    bool as_nobody = false;  // drop root first, so permissions count
};

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
   public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

   private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// The plan's clock reads 14:30:00.00 unless the test sets another time.
FaultPlan plan_at_hour(int hour);

// `body` runs in the child in `dir`; standard input is /dev/null. A child
// still running after 30 seconds is ended by SIGALRM (status -1).
RunResult run_child(const std::string& dir, const RunOptions& options,
                    const std::function<void()>& body);

// The whole program: prepare_process, then the slot run.
RunResult run_program(const std::string& dir, const RunOptions& options);
RunResult run_program(const std::string& dir, const FaultPlan& plan);

// The report line for a code, without its address: "Disk full in module
// KUTAVRIN at address ".
std::string report_prefix(const std::string& message);

// Fault shorthands. With a name they pick the calls on that file (the last
// part of its DOS name, "TAVRIN1.SYS") and count only those; without one,
// every call of the service from the start of the run.
Fault fail_call(Service s, uint16_t on_call, uint8_t dos_error, uint16_t extended = 0);
Fault fail_call(Service s, const char* name, uint16_t nth, uint8_t dos_error,
                uint16_t extended = 0);
Fault critical_call(Service s, uint16_t on_call, uint8_t code, bool on_disk = true);
Fault critical_call(Service s, const char* name, uint16_t nth, uint8_t code, bool on_disk = true);
// A write that stores only `stored` bytes of what it is given.
Fault short_write(uint16_t on_call, uint16_t stored);
Fault short_write(const char* name, uint16_t nth, uint16_t stored);
// Free space or device information that answers `value` instead.
Fault answer(Service s, uint16_t on_call, uint16_t value);
Fault answer(Service s, const char* name, uint16_t nth, uint16_t value);

#endif
