// Name qualification: drive, absolute directory, upper case, the 8.3 form,
// and the names it refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "files/channels.h"
#include "runner.h"

namespace {

// One type serves both outcomes: an expected text that starts with "C:" is a name, and anything
// else is the message of a refusal.
struct Case {
    std::string name;
    std::string expected;  // the qualified name and "*" for a wildcard, or the report's message
};

// In the child: the qualified name, then "*" when the last part is a wildcard.
RunResult qualify(const std::string& name, const char* directory = nullptr, Fault fault = Fault{}) {
    TempDir dir;
    RunOptions options;
    // A null directory stands for the root, as the AtTheRoot cases show.
    options.plan.directory = directory;
    // Calls are counted from 1, so the default Fault with on_call 0 means that no fault is
    // planned.
    if (fault.on_call != 0) options.plan.faults[options.plan.count++] = fault;
    return run_child(dir.path(), options, [&] {
        prepare_process();
        QualifiedName q;
        qualify_name(name.c_str(), &q);
        std::string out = std::string(q.text) + (q.wildcard ? "*" : "");
        if (write(1, out.data(), out.size()) < 0) _exit(3);
    });
}

void expect_cases(const Case* begin, const Case* end, const char* directory) {
    for (const Case* c = begin; c != end; c++) {
        RunResult r = qualify(c->name, directory);
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        if (c->expected.rfind("C:", 0) == 0) {
            EXPECT_EQ(r.status, 0) << c->name;
            EXPECT_EQ(r.out, c->expected) << c->name;
        } else {
            EXPECT_EQ(r.status, 255) << c->name;
            EXPECT_EQ(r.out.rfind(report_prefix(c->expected), 0), 0u) << c->name << ": " << r.out;
        }
    }
}

TEST(QualifyName, AtTheRoot) {
    std::string deep(1, '\\');
    // 1 + 15 * 9 = 136 characters. Each part is a valid name of eight letters, so only the path as
    // a whole can be the ground for refusal.
    for (int i = 0; i < 15; i++) deep.append("ABCDEFGH\\");
    // A final "*" that the given name lacks is the wildcard flag: "a*.txt" gives "A*.TXT*", while
    // "*.2SA\\x" gets none because its last part is plain. Without a dot, the ninth letter starts
    // the extension; with a dot, a ninth letter before it is refused, but a long extension is cut
    // to three.
    const Case cases[] = {
        {"abz.txt", "C:\\ABZ.TXT"},
        {"ABCDEFGHIJK", "C:\\ABCDEFGH.IJK"},
        {"A.BCDE", "C:\\A.BCD"},
        {"a*.txt", "C:\\A*.TXT*"},
        {"ABCDEFGH?", "C:\\ABCDEFGH.?*"},
        {"c:\\x\\..\\y", "C:\\Y"},
        {"\\A\\.\\B", "C:\\A\\B"},
        {"A\\\\b", "C:\\A\\\\B"},
        {"A/b", "C:\\A/B"},
        {"dir\\", "C:\\DIR\\"},
        {"dir\\..", "C:\\"},
        {"sp ace.t x", "C:\\SP ACE.T X"},
        {"\x82\xe9.txt", "C:\\\x82\xe9.TXT"},
        {"*.2SA\\x", "C:\\*.2SA\\X"},
        {"ABCDEFGHI.TXT", "Bad file name"},
        {".X", "Bad file name"},
        {"...", "Bad file name"},
        {"A.B.C", "Bad file name"},
        {"A;B", "Bad file name"},
        {"A\x1f", "Bad file name"},
        {"AB:C", "Bad file name"},
        {"LPT1:", "Bad file name"},
        {"C:\\..\\Y", "Bad file name"},
        {deep, "Bad file name"},
        {"Q:X", "Device unavailable"},
        {"@:X", "Device unavailable"},
    };
    expect_cases(std::begin(cases), std::end(cases), nullptr);
}

TEST(QualifyName, InACurrentDirectory) {
    // One ".." climbs from WORK to the root; a second has nothing left to climb and is refused.
    const Case cases[] = {
        {"151.2sa", "C:\\WORK\\151.2SA"},
        {"c:151.2sa", "C:\\WORK\\151.2SA"},
        {"\\151.2sa", "C:\\151.2SA"},
        {"..\\x", "C:\\X"},
        {"", "C:\\WORK\\"},
        {"..\\..", "Bad file name"},
    };
    expect_cases(std::begin(cases), std::end(cases), "WORK");
}

TEST(QualifyName, UnreadableCurrentDirectoryIsAnUnavailableDevice) {
    // "x" has neither drive nor leading backslash, so qualifying it needs the current directory,
    // and the first request for it fails.
    RunResult r = qualify("x", nullptr, fail_call(Service::current_directory, 1, 15));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.rfind(report_prefix("Device unavailable"), 0), 0u) << r.out;
}

}  // namespace
