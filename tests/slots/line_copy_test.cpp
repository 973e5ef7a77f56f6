// The text-line rules, seen from the files: what a slot source becomes in
// its slot target, and how the copy meets the 512-byte blocks.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runner.h"

namespace {

const std::string A = "A", B = "B", CR = "\r", LF = "\n", NUL = std::string(1, '\0'), Z = "\x1a";

struct Row {
    std::string name;
    std::string source;
    std::string target;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string install(const std::string& source, RunResult* result = nullptr) {
    TempDir dir;
    write_file(dir / "141.2SA", source);
    RunResult r = run_program(dir.path(), plan_at_hour(14));
    if (result) *result = r;
    EXPECT_EQ(read_file(dir / "141.2SA"), source) << "a copied source stays as it was";
    return read_file(dir / "TAVRIN1.SYS");
}

class LineRules : public ::testing::TestWithParam<Row> {};

TEST_P(LineRules, TargetHoldsTheLinesWithCrLf) {
    RunResult r;
    EXPECT_EQ(install(GetParam().source, &r), GetParam().target);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

// The cases of tests/data/line_rules.txt (its head says how they are
// written), which the fuzz seeds and the DOSBox suite read too.
std::string bytes_of(const std::string& side) {
    const std::pair<std::string, std::string> named[] = {{"CR", CR}, {"LF", LF},    {"NUL", NUL},
                                                         {"Z", Z},   {"TAB", "\t"}, {"SP", " "}};
    std::istringstream words(side);
    std::string out, word;
    while (words >> word) {
        std::string bytes = word;
        for (const auto& [name, value] : named)
            if (word == name) bytes = value;
        if (word.size() == 3 && word[0] == 'x')
            bytes = std::string(1, static_cast<char>(std::stoi(word.substr(1), nullptr, 16)));
        out += bytes;
    }
    return out;
}

std::vector<Row> line_rule_rows() {
    std::ifstream file(KUTAVRIN_LINE_RULES);
    std::vector<Row> rows;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t colon = line.find(':'), arrow = line.find("->");
        if (colon == std::string::npos || arrow == std::string::npos) continue;
        rows.push_back(Row{line.substr(0, colon),
                           bytes_of(line.substr(colon + 1, arrow - colon - 1)),
                           bytes_of(line.substr(arrow + 2))});
    }
    if (rows.empty()) rows.push_back(Row{"NoCasesRead", "the file", "its cases"});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, LineRules, ::testing::ValuesIn(line_rule_rows()),
                         [](const auto& info) { return info.param.name; });

// Lines that meet the edge of a 512-byte block.
TEST(LineCopy, BlockBoundaries) {
    std::string a511(511, 'a');
    struct Case {
        const char* what;
        std::string source, target;
    } cases[] = {
        {"CR last of a block, LF first of the next", a511 + CR + LF + B,
         a511 + CR + LF + B + CR + LF},
        {"CR last of a block, then a byte", a511 + CR + B, a511 + CR + LF + B + CR + LF},
        {"CR last of the file at 512", a511 + CR, a511 + CR + LF},
        {"LF last of a block, CR first of the next", a511 + LF + CR + B + CR,
         a511 + LF + CR + B + CR + LF},
        {"Ctrl-Z first of the second block", std::string(512, 'b') + Z + A,
         std::string(512, 'b') + CR + LF},
        {"CR, then Ctrl-Z first of the next", a511 + CR + Z + A, a511 + CR + LF},
        {"NUL at the end of a block", a511 + NUL + B + CR, a511 + B + CR + LF},
        {"line spanning three blocks", std::string(1300, 'c') + CR + LF + A,
         std::string(1300, 'c') + CR + LF + A + CR + LF},
        // A plain block of lines whose last byte is a lone CR, and a next
        // block plain after its first byte: that byte begins the next line.
        {"lines, a lone CR last of a block, then a plain block",
         std::string(100, 'a') + CR + LF + std::string(200, 'b') + CR + LF + std::string(207, 'e') +
             CR + "x" + std::string(509, 'c') + CR + LF + "d" + CR + LF,
         std::string(100, 'a') + CR + LF + std::string(200, 'b') + CR + LF + std::string(207, 'e') +
             CR + LF + "x" + std::string(509, 'c') + CR + LF + "d" + CR + LF},
    };
    for (const Case& c : cases) EXPECT_EQ(install(c.source), c.target) << c.what;
}

// The longest line, in no more memory than the DOS program sets aside for
// the run (heap_need): the line store stops growing at the longest line.
TEST(LineCopy, LongestLineIsCopiedInTheStatedHeap) {
    std::string line(32766, 'x');
    TempDir dir;
    write_file(dir / "141.2SA", line);
    FaultPlan plan = plan_at_hour(14);
    plan.heap = heap_need;
    RunResult r = run_program(dir.path(), plan);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(dir / "TAVRIN1.SYS"), line + CR + LF);
}

TEST(LineCopy, NulsDoNotCountTowardsTheLimit) {
    std::string line = std::string(20000, 'x') + NUL + NUL + std::string(12766, 'y');
    EXPECT_EQ(install(line + CR), std::string(20000, 'x') + std::string(12766, 'y') + CR + LF);
}

TEST(LineCopy, OverlongLineStopsWithEarlierLinesInTarget) {
    TempDir dir;
    std::string earlier;
    for (int i = 0; i < 40; i++) earlier += "line " + std::to_string(i) + CR + LF;
    write_file(dir / "141.2SA", earlier + std::string(32767, 'x') + CR + LF + "after" + CR + LF);
    write_file(dir / "142.2SA", "not reached");
    RunResult r = run_program(dir.path(), plan_at_hour(14));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.rfind(report_prefix("Illegal function call"), 0), 0u) << r.out;
    EXPECT_EQ(read_file(dir / "TAVRIN1.SYS"), earlier);
    EXPECT_FALSE(file_exists(dir / "TAVRIN2.SYS"));
}

namespace {

std::string times(int n, const std::string& s) {
    std::string all;
    for (int i = 0; i < n; i++) all += s;
    return all;
}

struct GrowCase {
    const char* what;
    std::string source, target;
};

// Runs each source with `grown` appended to it just before the copy's
// second read.
void copy_while_growing(const std::string& grown, const GrowCase* cases, size_t count) {
    for (const GrowCase* c = cases; c != cases + count; c++) {
        TempDir dir;
        write_file(dir / "141.2SA", c->source);
        FaultPlan plan = plan_at_hour(14);
        plan.grow_before_read = 3;  // the probe's read, the copy's first, then this one
        plan.grow_bytes = grown.c_str();
        RunResult r = run_program(dir.path(), plan);
        EXPECT_EQ(r.status, 0) << c->what << r.out;
        EXPECT_EQ(read_file(dir / "TAVRIN1.SYS"), c->target) << c->what;
        EXPECT_EQ(read_file(dir / "141.2SA"), c->source + grown) << c->what;
    }
}

}  // namespace

// A source that grows while it is copied is copied no further than the
// number of passes its measured length allows: here 1,024 lone CRs (empty
// lines) are appended before the copy's second read, and the copy stops at
// 600 lines, the source's 600 bytes.
TEST(LineCopy, SourceGrowingDuringTheCopyStopsAtItsMeasuredLength) {
    const std::string grown(1024, '\r');
    const GrowCase cases[] = {
        {"600 empty lines", times(600, CR), times(600, CR + LF)},
        // its own 300 lines, then 300 of the grown ones
        {"300 CR LF lines", times(300, CR + LF), times(600, CR + LF)},
    };
    copy_while_growing(grown, cases, sizeof cases / sizeof cases[0]);
}

// The same while the fast path copies whole blocks of lines grown into the
// source: a line of two bytes and 381 empty ones (766 bytes) grow by 2,048
// empty lines before the copy's second read. Every line ends at an odd
// offset, so each block holds 256 lines and the third ends with pass 767,
// one past the bound: that block's lines are the rules', and so are those
// after the first of them, which the fast path would take on again.
TEST(LineCopy, SourceGrowingDuringAPlainCopyStopsAtItsMeasuredLength) {
    const std::string grown = times(2048, CR + LF);
    const GrowCase cases[] = {
        {"a line of two bytes, then empty lines", "xy" + CR + LF + times(381, CR + LF),
         "xy" + CR + LF + times(765, CR + LF)},
        {"empty lines", times(1000, CR + LF), times(2000, CR + LF)},
    };
    copy_while_growing(grown, cases, sizeof cases / sizeof cases[0]);
}

std::vector<unsigned> write_sizes(const std::string& trace) {
    std::istringstream lines(trace);
    std::string op;
    unsigned asked, got;
    std::vector<unsigned> writes;
    while (lines >> op >> asked >> got)
        if (op == "write") writes.push_back(asked);
    return writes;
}

// A piece meets a full buffer: from 512 bytes left on it goes in one write
// of its own, below that through the buffer.
TEST(LineCopy, DirectWriteFromFiveHundredTwelveBytes) {
    const std::string full = std::string(510, 'a') + CR + LF;  // exactly one buffer
    struct Case {
        const char* what;
        std::string source;
        std::vector<unsigned> writes;  // the cut, then the blocks
    } cases[] = {
        {"513 bytes after a full buffer", full + std::string(513, 'b'), {0, 512, 513, 2}},
        {"511 bytes after a full buffer", full + std::string(511, 'b'), {0, 512, 512, 1}},
        {"1,000 bytes into an empty buffer", std::string(1000, 'b'), {0, 512, 490}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "141.2SA", c.source);
        RunResult r = run_program(dir.path(), plan_at_hour(14));
        ASSERT_EQ(r.status, 0) << c.what << r.out;
        EXPECT_EQ(read_file(dir / "TAVRIN1.SYS"), c.source + CR + LF) << c.what;
        EXPECT_EQ(write_sizes(r.trace), c.writes) << c.what;
    }
}

// One read per 512 bytes of source; the target in 512-byte writes, except a
// piece of 512 bytes or more that meets a full buffer, which goes in one.
TEST(LineCopy, ReadsAndWritesInBlocks) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 100; i++) text += "a line of some length " + std::to_string(i) + CR + LF;
    std::string big(5000, 'q');
    write_file(dir / "141.2SA", text + big + CR + LF);
    RunResult r = run_program(dir.path(), plan_at_hour(14));
    ASSERT_EQ(r.status, 0) << r.out;
    std::string target = read_file(dir / "TAVRIN1.SYS");
    ASSERT_EQ(target, text + big + CR + LF);

    std::istringstream lines(r.trace);
    std::string op;
    unsigned asked, got;
    std::vector<unsigned> reads, writes;
    while (lines >> op >> asked >> got) (op == "read" ? reads : writes).push_back(asked);
    // The probe reads the last 128 bytes; the copy then reads block by block
    // and ends on a read that finds nothing.
    size_t source_size = text.size() + big.size() + 2;
    ASSERT_EQ(reads.size(), 1 + (source_size + 511) / 512 + 1) << r.trace;
    for (size_t i = 1; i < reads.size(); i++) EXPECT_EQ(reads[i], 512u);
    // The cut, then full blocks, one direct write for the rest of the long
    // piece, then the remainder at close.
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes.front(), 0u);
    size_t direct = 0;
    for (size_t i = 1; i + 1 < writes.size(); i++)
        if (writes[i] != 512) {
            EXPECT_GT(writes[i], 512u);
            direct++;
        }
    EXPECT_EQ(direct, 1u) << r.trace;
}

}  // namespace
