// The channel operations on their own: open modes, the append position,
// length, closing, deleting, and the refusals.
#include "files/channels.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "runner.h"
#include "slots/slots.h"

namespace {

// Writes straight to descriptor 1, with no buffer of its own, so the text lands in the child's
// output in the order of the calls. A failed write leaves with status 3, which matches neither the
// 0 nor the 255 that these tests expect.
void say(const std::string& s) {
    if (write(1, s.data(), s.size()) < 0) _exit(3);
}

// The LineText only points into text, so text must outlive the call. Its length field has 16 bits:
// more than 65,535 bytes would be cut by the cast. The CR LF that ends the line comes from
// write_line, not from here.
void put(int channel, const std::string& text) {
    write_line(channel, LineText{reinterpret_cast<const uint8_t*>(text.data()),
                                 static_cast<uint16_t>(text.size())});
}

// Runs body between prepare_process and close_all, so a body may leave channels open and their
// files are still closed before the output and files are checked. When an operation is refused,
// the run ends inside body with status 255.
RunResult in_child(const TempDir& dir, const std::function<void()>& body, bool as_nobody = false) {
    RunOptions options;
    options.as_nobody = as_nobody;
    return run_child(dir.path(), options, [&] {
        prepare_process();
        body();
        close_all();
    });
}

// Looks for the report anywhere in the output, not only at its start, so a body may print before
// it is refused.
void expect_error(const RunResult& r, const char* message) {
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find(report_prefix(message)), std::string::npos) << r.out;
}

TEST(Channels, OpenModesAndLength) {
    TempDir dir;
    write_file(dir / "KEEP.TXT", "kept bytes");
    write_file(dir / "WIPE.TXT", "to be emptied");
    write_file(dir / "SUB.TXT", "\x1a");
    RunResult r = in_child(dir, [] {
        open_channel("NEW.TXT", 1, mode_append);
        say(std::to_string(channel_length(1)) + " ");
        close_channel(1);
        open_channel("keep.txt", 1, mode_append);
        say(std::to_string(channel_length(1)) + " ");
        close_all();
        // Nothing is written to channels 3 and 4: opening for output must by itself empty WIPE.TXT
        // and create MADE.TXT.
        open_channel("WIPE.TXT", 3, mode_output);
        open_channel("MADE.TXT", 4, mode_output);
        open_channel("SUB.TXT", 255, mode_input);
        say(std::to_string(channel_length(255)));
        // Channel 7 was never opened; the status of 0 below shows that closing it is no error.
        close_channel(7);
    });
    EXPECT_EQ(r.status, 0) << r.out;
    // A file just made by append has length 0. KEEP.TXT, found by its lower-case name, has 10. The
    // lone Ctrl-Z of SUB.TXT counts as 1 byte, although it marks the end of a text.
    EXPECT_EQ(r.out, "0 10 1");
    EXPECT_EQ(read_file(dir / "NEW.TXT"), "");
    EXPECT_EQ(read_file(dir / "KEEP.TXT"), "kept bytes");
    EXPECT_EQ(read_file(dir / "WIPE.TXT"), "");
    EXPECT_EQ(read_file(dir / "MADE.TXT"), "");
}

TEST(Channels, AppendWritesOverTheFirstCtrlZOfTheLast128Bytes) {
    TempDir dir;
    std::string big(300, 'b'), small(100, 's'), edge(300, 'g');
    // In 300 bytes the last 128 start at 172, so both marks are in reach and the one at 250 must
    // win over the one at 280.
    big[250] = big[280] = '\x1a';
    small[10] = '\x1a';
    edge[172] = '\x1a';  // the first of the last 128 bytes
    write_file(dir / "BIG.TXT", big);
    write_file(dir / "SMALL.TXT", small);
    // 201 bytes in all: the last 128 start at 73, so the Ctrl-Z at 0 is out of reach and the line
    // goes to the end.
    write_file(dir / "EARLY.TXT", "\x1a" + std::string(200, 'e'));
    write_file(dir / "EDGE.TXT", edge);
    RunResult r = in_child(dir, [] {
        for (const char* name : {"BIG.TXT", "SMALL.TXT", "EARLY.TXT", "EDGE.TXT"}) {
            open_channel(name, 1, mode_append);
            put(1, "XY");
            // The length is asked for before the close and must already count the new line:
            // EARLY.TXT gives 201 + 4 = 205. The others are written over inside their old length
            // and keep it.
            say(std::to_string(channel_length(1)) + " ");
            close_channel(1);
        }
    });
    EXPECT_EQ(r.out, "300 100 205 300 ");
    // The four bytes of the line replace bytes 250 to 253. The rest stays, with the second Ctrl-Z
    // at 280: append does not cut the file after what it writes.
    EXPECT_EQ(read_file(dir / "BIG.TXT"), big.substr(0, 250) + "XY\r\n" + big.substr(254));
    EXPECT_EQ(read_file(dir / "SMALL.TXT"), small.substr(0, 10) + "XY\r\n" + small.substr(14));
    EXPECT_EQ(read_file(dir / "EDGE.TXT"), edge.substr(0, 172) + "XY\r\n" + edge.substr(176));
    // A Ctrl-Z before the last 128 bytes is not looked for.
    EXPECT_EQ(read_file(dir / "EARLY.TXT"), "\x1a" + std::string(200, 'e') + "XY\r\n");
}

TEST(Channels, RefusedOpens) {
    struct Case {
        const char* what;
        std::function<void()> body;
        const char* message;
    } cases[] = {
        {"channel open twice",
         [] {
             // B does not exist, yet the message is not "File not found": the busy channel is
             // noticed before the file is looked for.
             open_channel("A", 1, mode_input);
             open_channel("B", 1, mode_input);
         },
         "File already open"},
        {"output on a file open for input",
         [] {
             open_channel("A", 1, mode_input);
             // The lower-case name must be recognised as the file already open as A.
             open_channel("a", 2, mode_output);
         },
         "File already open"},
        {"input on a file open for append",
         [] {
             open_channel("A", 1, mode_append);
             open_channel("A", 2, mode_input);
         },
         "File already open"},
        {"channel 0", [] { open_channel("A", 0, mode_input); }, "Bad file name or number"},
        {"channel 256", [] { open_channel("A", 256, mode_input); }, "Bad file name or number"},
        {"empty name", [] { open_channel("", 1, mode_input); }, "Bad file name or number"},
        {"wildcard", [] { open_channel("A*.TXT", 1, mode_input); }, "Bad file name"},
        {"missing input", [] { open_channel("NONE", 1, mode_input); }, "File not found"},
        {"missing folder", [] { open_channel("NODIR\\A", 1, mode_append); }, "Path not found"},
        {"missing folder, input", [] { open_channel("NODIR\\A", 1, mode_input); },
         "Path not found"},
        {"no such drive", [] { open_channel("Q:A", 1, mode_append); }, "Device unavailable"},
        {"device name", [] { open_channel("LPT1:", 1, mode_output); }, "Device unavailable"},
        {"length of a closed channel", [] { channel_length(1); }, "Bad file name or number"},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh folder holding only A, so no case sees what an earlier one opened
        // or created.
        TempDir dir;
        write_file(dir / "A", "a");
        SCOPED_TRACE(c.what);
        expect_error(in_child(dir, c.body), c.message);
    }
    TempDir dir;
    write_file(dir / "A", "a");
    // The counterpart of the sharing refusals above. It stands outside the table because it has to
    // succeed.
    RunResult r = in_child(dir, [] {
        open_channel("A", 1, mode_input);
        open_channel("A", 2, mode_input);
    });
    EXPECT_EQ(r.status, 0) << "two input channels may share a file: " << r.out;
}

// A character device takes its bytes one at a time through a one-byte
// buffer, so the last byte of a line still waits there when the channel is
// closed; the close must write it out too. A piece of 512 bytes or more
// that meets the full buffer goes in one write, as on a disk. Reading takes
// one byte a time as well. The files are made to look like devices.
Fault device_file(const char* name) {
    // Changes the answer to the first device_info call on that file. The bytes still go to an
    // ordinary file, so the test can read them back.
    return answer(Service::device_info, name, 1, device_is_character);
}

TEST(Channels, DeviceChannelsMoveOneByteAtATime) {
    TempDir dir;
    write_file(dir / "IN.TXT", "ab\r\ncd");
    // in_child takes no fault plan, so this test calls run_child itself and ends its body with
    // end_program.
    RunOptions options;
    options.plan.faults[options.plan.count++] = device_file("OUT.TXT");
    options.plan.faults[options.plan.count++] = device_file("IN.TXT");
    RunResult r = run_child(dir.path(), options, [] {
        prepare_process();
        open_channel("OUT.TXT", 2, mode_output);
        put(2, "ab");
        put(2, std::string(512, 'c'));
        close_channel(2);
        open_channel("IN.TXT", 1, mode_input);
        LineText line = read_line(1);
        say(std::string(reinterpret_cast<const char*>(line.bytes), line.length));
        close_channel(1);
        end_program();
    });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "ab");
    EXPECT_EQ(read_file(dir / "OUT.TXT"), "ab\r\n" + std::string(512, 'c') + "\r\n");
    std::string one = "write 1 1\n";
    // Each new byte pushes out the one before it. "ab" CR LF makes three writes and leaves LF
    // waiting; the piece of 512 first sends that LF, then goes whole. Its CR is pushed out by its
    // LF, and the close writes the LF. The four reads take "ab" CR LF and leave "cd" unread.
    EXPECT_EQ(r.trace, one + one + one + one + "write 512 512\n" + one + one +
                           "read 1 1\nread 1 1\nread 1 1\nread 1 1\n");
}

TEST(Channels, ReadOnlyFile) {
    TempDir dir;
    write_file(dir / "RO.TXT", "read only");
    // The children run as nobody because root is not held back by a file's mode bits.
    chmod((dir / "RO.TXT").c_str(), 0444);
    EXPECT_EQ(in_child(
                  dir, [] { open_channel("RO.TXT", 1, mode_input); }, true)
                  .status,
              0);
    expect_error(in_child(
                     dir, [] { open_channel("RO.TXT", 1, mode_output); }, true),
                 "Path/File access error");
    expect_error(in_child(
                     dir, [] { open_channel("RO.TXT", 1, mode_append); }, true),
                 "Path/File access error");
    expect_error(in_child(
                     dir, [] { delete_file("RO.TXT"); }, true),
                 "Path/File access error");
    // The refused open for output must not have emptied the file first.
    EXPECT_EQ(read_file(dir / "RO.TXT"), "read only");
}

TEST(Channels, DeleteByPattern) {
    TempDir dir;
    // LONGNAMEFILE.2SA fits the pattern but not the 8.3 form, so it must stay. 142.2sa must go in
    // spite of its lower case.
    for (const char* name : {"141.2SA", "142.2sa", "X.2SA", "KEEP.TXT", "LONGNAMEFILE.2SA"})
        write_file(dir / name, "x");
    mkdir((dir / "D.2SA").c_str(), 0777);
    mkfifo((dir / "P.2SA").c_str(), 0666);
    RunResult r = in_child(dir, [] { delete_file("*.2SA"); });
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* gone : {"141.2SA", "142.2sa", "X.2SA"})
        EXPECT_FALSE(file_exists(dir / gone)) << gone;
    for (const char* kept : {"KEEP.TXT", "LONGNAMEFILE.2SA", "D.2SA", "P.2SA"})
        EXPECT_TRUE(file_exists(dir / kept)) << kept;

    // These cases share the folder left by the deletion above: D.2SA and P.2SA are now the only
    // entries of their names, and KEEP.TXT is still there to be opened.
    struct Case {
        const char* what;
        std::function<void()> body;
        const char* message;
    } cases[] = {
        {"no match", [] { delete_file("NONE.*"); }, "File not found"},
        {"only a folder matches", [] { delete_file("D.2SA"); }, "File not found"},
        {"only a FIFO matches", [] { delete_file("P.2SA"); }, "File not found"},
        {"missing folder", [] { delete_file("NODIR\\X"); }, "File not found"},
        {"device form", [] { delete_file("LPT1:"); }, "Bad file name"},
        {"file open on a channel",
         [] {
             open_channel("KEEP.TXT", 1, mode_input);
             // Being open for input is enough to refuse the deletion, and the check after the loop
             // makes sure that the file survived.
             delete_file("KEEP.TXT");
         },
         "File already open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_error(in_child(dir, c.body), c.message);
    }
    EXPECT_TRUE(file_exists(dir / "KEEP.TXT"));
}

}  // namespace
