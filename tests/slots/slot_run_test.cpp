// The slot run: which sources are read for which hour, what each slot's
// source and target look like afterwards, and where a failure stops it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "runner.h"

namespace {

// One run covers absent, empty and non-empty sources side by side. A source name is the two-digit
// hour, the slot number and .2SA, so at hour 14 slot 2 takes 142.2SA into TAVRIN2.SYS, while
// 131.2SA and 151.2SA belong to hours 13 and 15 and must survive, even the empty one.
TEST(SlotRun, OutcomeOfEachKindOfSlot) {
    TempDir dir;
    write_file(dir / "142.2SA", "");  // empty: deleted, target untouched
    write_file(dir / "TAVRIN2.SYS", "old two");
    write_file(dir / "143.2SA", "x");  // one byte counts as non-empty
    write_file(dir / "TAVRIN3.SYS", "old three");
    // 0x1A is the DOS end-of-text mark, so reading ends before a first line although the file
    // holds a byte.
    write_file(dir / "144.2SA", "\x1a");  // non-empty, no line: empty target
    write_file(dir / "TAVRIN4.SYS", "old four");
    write_file(dir / "TAVRIN1.SYS", "old one");  // source absent: untouched
    write_file(dir / "131.2SA", "other hour");
    write_file(dir / "151.2SA", "");

    RunResult r = run_program(dir.path(), plan_at_hour(14));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(file_exists(dir / "141.2SA")) << "probe's creation is removed again";
    EXPECT_EQ(read_file(dir / "TAVRIN1.SYS"), "old one");
    EXPECT_FALSE(file_exists(dir / "142.2SA"));
    EXPECT_EQ(read_file(dir / "TAVRIN2.SYS"), "old two");
    EXPECT_EQ(read_file(dir / "143.2SA"), "x");
    // The source has no line ending, but the copy gains one: the line is written out with CR LF.
    EXPECT_EQ(read_file(dir / "TAVRIN3.SYS"), "x\r\n");
    EXPECT_EQ(read_file(dir / "144.2SA"), "\x1a");
    EXPECT_EQ(read_file(dir / "TAVRIN4.SYS"), "");
    EXPECT_EQ(read_file(dir / "131.2SA"), "other hour");
    EXPECT_TRUE(file_exists(dir / "151.2SA"));
    for (int n = 5; n <= 8; n++) {
        EXPECT_FALSE(file_exists(dir / ("14" + std::to_string(n) + ".2SA")));
        EXPECT_FALSE(file_exists(dir / ("TAVRIN" + std::to_string(n) + ".SYS")));
    }
}

TEST(SlotRun, CopiedSourceKeepsItsModificationTime) {
    TempDir dir;
    write_file(dir / "141.2SA", "line\r\n");
    // Access and modification time both go to a second far in the past, so a run that rewrote or
    // touched the source would show a current time.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "141.2SA").c_str(), times, 0), 0);
    ASSERT_EQ(run_program(dir.path(), plan_at_hour(14)).status, 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "141.2SA").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(read_file(dir / "TAVRIN1.SYS"), "line\r\n");
}

TEST(SlotRun, SourceNameMatchesWithoutRegardToCase) {
    TempDir dir;
    write_file(dir / "141.2sa", "lower\r\n");
    write_file(dir / "tavrin1.sys", "old");
    ASSERT_EQ(run_program(dir.path(), plan_at_hour(14)).status, 0);
    // The existing target is reused under its lower-case name; the next check would catch a
    // second, upper-case file made beside it on a case-sensitive file system.
    EXPECT_EQ(read_file(dir / "tavrin1.sys"), "lower\r\n");
    EXPECT_FALSE(file_exists(dir / "TAVRIN1.SYS"));
}

struct ClockCase {
    uint8_t hour, minute, second, hundredths;
    const char* prefix;
};

// The clock is rounded to the nearest second before the hour is taken: 14:59:59.50 becomes
// 15:00:00 and gives 15, while 14:59:30.70 becomes 14:59:31 and stays at 14. At the end of the day
// 23:59:59.50 gives 24, not 00.
TEST(SlotRun, HourPrefixRoundsHalfSecondsUp) {
    const ClockCase cases[] = {
        {0, 0, 0, 0, "00"},     {0, 59, 59, 49, "00"},  {14, 59, 59, 50, "15"},
        {9, 59, 59, 40, "09"},  {23, 59, 59, 49, "23"}, {23, 59, 59, 50, "24"},
        {23, 59, 59, 99, "24"}, {12, 0, 0, 0, "12"},    {14, 59, 30, 70, "14"},
        {14, 30, 59, 70, "14"},
    };
    for (const ClockCase& c : cases) {
        TempDir dir;
        // Each candidate source holds its own prefix as text, so the copied line tells which hour
        // the run chose.
        for (const char* p : {"00", "09", "12", "14", "15", "23", "24"})
            write_file(dir / (std::string(p) + "1.2SA"), std::string(p) + "\r\n");
        FaultPlan plan;
        plan.set_time = true;
        plan.time = {c.hour, c.minute, c.second, c.hundredths};
        ASSERT_EQ(run_program(dir.path(), plan).status, 0);
        EXPECT_EQ(read_file(dir / "TAVRIN1.SYS"), std::string(c.prefix) + "\r\n")
            << int(c.hour) << ":" << int(c.minute) << ":" << int(c.second) << "."
            << int(c.hundredths);
    }
}

// A run that spans the turn of the hour still takes all eight slots from the
// hour it read at its start: the clock here moves on by an hour at every
// reading.
TEST(SlotRun, ClockIsReadOncePerRun) {
    TempDir dir;
    for (int n = 1; n <= 8; n++) {
        write_file(dir / ("14" + std::to_string(n) + ".2SA"), "fourteen\r\n");
        write_file(dir / ("15" + std::to_string(n) + ".2SA"), "fifteen\r\n");
    }
    FaultPlan plan = plan_at_hour(14);
    // The step is in seconds: a second reading would give 15:30 and lead to the sources that hold
    // "fifteen".
    plan.clock_step = 3600;
    ASSERT_EQ(run_program(dir.path(), plan).status, 0);
    for (int n = 1; n <= 8; n++)
        EXPECT_EQ(read_file(dir / ("TAVRIN" + std::to_string(n) + ".SYS")), "fourteen\r\n") << n;
}

// Permissions only bind a process that is not root.
class AsNobody : public ::testing::Test {
   protected:
    RunOptions options;
    void SetUp() override {
        options.plan = plan_at_hour(14);
        // This takes effect only when the tests run as root; another user is bound by permissions
        // already.
        options.as_nobody = true;
    }
};

TEST_F(AsNobody, ReadOnlySourceStopsTheRunAtItsSlot) {
    // An empty source would be deleted and a filled one copied; the refusal has to come before
    // either.
    for (const char* content : {"", "text\r\n"}) {
        TempDir dir;
        write_file(dir / "142.2SA", content);
        chmod((dir / "142.2SA").c_str(), 0444);
        write_file(dir / "143.2SA", "later\r\n");
        RunResult r = run_program(dir.path(), options);
        EXPECT_EQ(r.status, 255);
        // Searching backwards from position 0 is a starts-with test; the address after the prefix
        // is left open.
        EXPECT_EQ(r.out.rfind(report_prefix("Path/File access error"), 0), 0u) << r.out;
        EXPECT_EQ(read_file(dir / "142.2SA"), content);
        EXPECT_FALSE(file_exists(dir / "TAVRIN2.SYS"));
        EXPECT_FALSE(file_exists(dir / "TAVRIN3.SYS")) << "later slots are not processed";
    }
}

TEST_F(AsNobody, ReadOnlyTargetStopsTheRunOnlyWhenItsSourceHasData) {
    TempDir dir;
    write_file(dir / "TAVRIN1.SYS", "kept");
    chmod((dir / "TAVRIN1.SYS").c_str(), 0444);
    EXPECT_EQ(run_program(dir.path(), options).status, 0) << "no source: target not opened";
    write_file(dir / "141.2SA", "new\r\n");
    // Writable for everyone, so that the unprivileged child can open the source and only the
    // read-only target can stop the run.
    chmod((dir / "141.2SA").c_str(), 0666);
    RunResult r = run_program(dir.path(), options);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.rfind(report_prefix("Path/File access error"), 0), 0u) << r.out;
    EXPECT_EQ(read_file(dir / "TAVRIN1.SYS"), "kept");
}

// Slot 1 has no source, so the probe has to create 141.2SA and is refused; the data of slot 2 is
// then not reached.
TEST_F(AsNobody, FolderThatTakesNoNewFileStopsAtSlotOne) {
    TempDir dir;
    write_file(dir / "142.2SA", "two\r\n");
    chmod(dir.path().c_str(), 0555);
    RunResult r = run_program(dir.path(), options);
    // Write permission must be back before the TempDir destructor runs: without root it could not
    // remove the contents, and it ignores the error.
    chmod(dir.path().c_str(), 0777);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.rfind(report_prefix("Path/File access error"), 0), 0u) << r.out;
    EXPECT_FALSE(file_exists(dir / "TAVRIN2.SYS"));
}

TEST_F(AsNobody, SourceThatIsAFolderStopsTheRun) {
    TempDir dir;
    mkdir((dir / "141.2SA").c_str(), 0777);
    RunResult r = run_program(dir.path(), options);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.rfind(report_prefix("Path/File access error"), 0), 0u) << r.out;
}

}  // namespace
