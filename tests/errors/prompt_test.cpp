// The ending on a terminal when closing fails too: the program's own code on
// the fault backend, run as the foreground of a pseudo-terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "errors/errors.h"
#include "runner.h"
#include "slots/slots.h"

namespace {

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Terminal {
    pid_t pid = -1;
    int master = -1;
    std::string screen;

    // Reads the screen until `done` holds or the time is up.
    template <typename Done>
    bool read_until(Done done, double seconds = 10) {
        double end = now() + seconds;
        while (!done()) {
            int left = static_cast<int>((end - now()) * 1000);
            if (left <= 0) return false;
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, left < 10 ? left : 10) > 0) {
                char buf[4096];
                ssize_t n = read(master, buf, sizeof buf);
                if (n <= 0) return done();  // the other side is gone
                screen.append(buf, static_cast<size_t>(n));
            }
        }
        return true;
    }

    bool in_key_wait() const {
        termios t;
        return tcgetattr(master, &t) == 0 && !(t.c_lflag & ICANON);
    }

    int wait_for_exit(double seconds = 10) {
        double end = now() + seconds;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -2;
            }
            read_until([] { return false; }, 0.01);
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ~Terminal() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0) close(master);
    }
};

// A failed read leaves the target open; the exit's close then meets a full
// disk. Both reports name the failed read's place, and the one prompt comes
// after the second.
TEST(Prompt, ShownOnceAfterTheLastReport) {
    TempDir dir;
    std::string lines;
    for (int i = 0; i < 60; i++) lines += "line number " + std::to_string(i) + "\r\n";
    write_file(dir / "141.2SA", lines);

    Terminal term;
    fflush(stdout);
    term.pid = forkpty(&term.master, nullptr, nullptr, nullptr);
    ASSERT_GE(term.pid, 0);
    if (term.pid == 0) {
        termios t;
        tcgetattr(0, &t);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the bytes as written
        tcsetattr(0, TCSANOW, &t);
        if (chdir(dir.path().c_str()) != 0) _exit(120);
        fault_plan = plan_at_hour(14);
        fault_plan.faults[fault_plan.count++] = fail_call(Service::read, 3, 5, 5);
        // the first write-out after the cut
        fault_plan.faults[fault_plan.count++] = short_write(2, 100);
        prepare_process();
        run_slots();
        _exit(0);
    }

    const std::string prompt = "\r\nHit any key to return to system";
    ASSERT_TRUE(term.read_until([&] { return term.screen.find(prompt) != std::string::npos; }))
        << term.screen;
    ASSERT_TRUE(term.read_until([&] { return term.in_key_wait(); })) << term.screen;
    ASSERT_EQ(write(term.master, "q", 1), 1);
    EXPECT_EQ(term.wait_for_exit(), 255);

    std::string first = report_prefix("Path/File access error"),
                second = report_prefix("Disk full");
    ASSERT_EQ(term.screen.rfind(first, 0), 0u) << term.screen;
    ASSERT_GE(term.screen.size(), first.size() + 11);
    std::string address = term.screen.substr(first.size(), 9);
    EXPECT_EQ(term.screen, first + address + "\r\n" + second + address + "\r\n" + prompt + "\r\n");
    EXPECT_EQ(read_file(dir / "TAVRIN1.SYS"), lines.substr(0, 100));
}

// The run is on the console when its output is a device with the console
// output bit and its input one with the console input bit, each by its own
// bit (device_info 1 is the output's, 2 the input's); a character device
// without them (NUL, a printer) is a redirection.
TEST(Prompt, ConsoleIsToldByEachHandlesOwnBit) {
    struct Case {
        uint16_t output, input;
        bool prompt;
    } cases[] = {
        {device_is_character | device_console_output, device_is_character | device_console_input,
         true},
        {device_is_character | device_console_output, device_is_character, false},
        {device_is_character, device_is_character | device_console_input, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        mkdir((dir / "141.2SA").c_str(), 0777);  // the run fails at its first step
        FaultPlan plan = plan_at_hour(14);
        plan.faults[plan.count++] = answer(Service::device_info, 1, c.output);
        plan.faults[plan.count++] = answer(Service::device_info, 2, c.input);
        RunResult r = run_program(dir.path(), plan);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out.find("Hit any key to return to system") != std::string::npos, c.prompt)
            << std::hex << c.output << " " << c.input << ": " << r.out;
    }
}

}  // namespace
