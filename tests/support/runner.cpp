/*
 * Forks a child for each run, sends its standard output and its trace into two pipes, and turns
 * what comes back, together with the wait status, into a RunResult. The fault plan travels through
 * the global fault_plan, set only after the fork, so a run leaves the test process's own plan
 * alone. The file helpers work in the parent, before and after a run. The fault builders all start
 * from the fail_call that takes a name and then set the fields of their own kind.
 */
#include "runner.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "errors/errors.h"
#include "slots/slots.h"

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kutavrin-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    // mkdtemp creates the folder with mode 0700, which would shut out a child that has given up
    // root.
    chmod(path_.c_str(), 0777);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A marker instead of an empty string, so that a comparison with "" fails when the file is
    // absent.
    if (!f) return "<missing>";
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

FaultPlan plan_at_hour(int hour) {
    FaultPlan plan;
    plan.set_time = true;
    plan.time = {static_cast<uint8_t>(hour), 30, 0, 0};
    return plan;
}

static std::string drain(int fd) {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
}

// Far more than any run takes, even sanitized on a loaded machine; less
// than the TIMEOUT of the CTest entries, so that the case says which run.
static const unsigned child_seconds = 30;

RunResult run_child(const std::string& dir, const RunOptions& options,
                    const std::function<void()>& body) {
    int out[2], trace[2];
    if (pipe(out) != 0 || pipe(trace) != 0) throw std::runtime_error("pipe");
    // Text still buffered here would be copied into the child and could turn up in its captured
    // output.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        close(out[0]);
        close(trace[0]);
        if (chdir(dir.c_str()) != 0) _exit(120);
        // The group goes first, since setgid is no longer permitted once setuid has given up root.
        // Codes 120 and 121 mark a failed setup.
        if (options.as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(121);
        fault_plan = options.plan;
        // Set after the plan is copied, which would overwrite it.
        fault_plan.trace_fd = trace[1];
        // A body that never ends (a fault that makes a loop spin, say) is
        // ended by the alarm's default action, so that the case fails with
        // status -1 instead of holding the test binary until CTest's own
        // timeout.
        alarm(child_seconds);
        body();
        // A body that returns counts as status 0. _exit skips the exit handlers and static
        // destructors inherited from the test binary.
        _exit(0);
    }
    // While the parent held its own write ends, drain would wait forever.
    close(out[1]);
    close(trace[1]);
    RunResult r;
    // The trace is small; read the output first, the child ends with both.
    r.out = drain(out[0]);
    r.trace = drain(trace[0]);
    close(out[0]);
    close(trace[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

RunResult run_program(const std::string& dir, const RunOptions& options) {
    return run_child(dir, options, [] {
        prepare_process();
        run_slots();
    });
}

RunResult run_program(const std::string& dir, const FaultPlan& plan) {
    RunOptions options;
    options.plan = plan;
    return run_program(dir, options);
}

std::string report_prefix(const std::string& message) {
    return "\r\n" + message + " in module KUTAVRIN at address ";
}

Fault fail_call(Service s, const char* name, uint16_t nth, uint8_t dos_error, uint16_t extended) {
    // Value-initialised, so the builders below need to set only what differs from a plain failure.
    Fault f{};
    f.service = s;
    f.name = name;
    f.on_call = nth;
    f.dos_error = dos_error;
    f.extended = extended;
    return f;
}

Fault fail_call(Service s, uint16_t on_call, uint8_t dos_error, uint16_t extended) {
    return fail_call(s, nullptr, on_call, dos_error, extended);
}

Fault critical_call(Service s, const char* name, uint16_t nth, uint8_t code, bool on_disk) {
    Fault f = fail_call(s, name, nth, 31);
    f.critical = true;
    // The critical code goes into the report, apart from the DOS error, which is 31 whatever the
    // code.
    f.report = {code, on_disk};
    return f;
}

Fault critical_call(Service s, uint16_t on_call, uint8_t code, bool on_disk) {
    return critical_call(s, nullptr, on_call, code, on_disk);
}

Fault short_write(const char* name, uint16_t nth, uint16_t stored) {
    // The DOS error stays 0; the flag and the count carry the fault. With stored at 3, a write of
    // 10 bytes stores 3.
    Fault f = fail_call(Service::write, name, nth, 0);
    f.short_write = true;
    f.stored = stored;
    return f;
}

Fault short_write(uint16_t on_call, uint16_t stored) {
    return short_write(nullptr, on_call, stored);
}

Fault answer(Service s, const char* name, uint16_t nth, uint16_t value) {
    Fault f = fail_call(s, name, nth, 0);
    f.answer = value;
    return f;
}

Fault answer(Service s, uint16_t on_call, uint16_t value) {
    return answer(s, nullptr, on_call, value);
}
