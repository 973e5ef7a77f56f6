// The block scans against each other on the same bytes: each width of the
// vector scan that the processor running the test has, called directly, must
// give the scalar scan's answers on crafted blocks from every start offset.
// A width that the processor lacks is skipped, with the reason.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "slots/block_scans.h"

namespace {

constexpr unsigned block_size = 512;
using Block = std::vector<uint8_t>;

struct Scan {
    unsigned width;
    const char* feature;  // what __builtin_cpu_supports must say, or nullptr
    unsigned (*find_special)(const uint8_t*, unsigned, unsigned);
    bool (*plain_lines)(const uint8_t*, unsigned, unsigned*, unsigned*);
};

const Scan scans[] = {
    {16, nullptr, scan16::find_special, scan16::plain_lines},
    {32, "avx2", scan32::find_special, scan32::plain_lines},
    {64, "avx512bw", scan64::find_special, scan64::plain_lines},
};

extern "C" decltype(&scan16::plain_lines) kutavrin_resolve_plain_lines();
extern "C" decltype(&scan16::find_special) kutavrin_resolve_find_special();

void PrintTo(const Scan& s, std::ostream* os) { *os << s.width << "-byte scan"; }

bool processor_has(const char* feature) {
    __builtin_cpu_init();
    if (feature == nullptr) return true;
    if (strcmp(feature, "avx2") == 0) return __builtin_cpu_supports("avx2");
    return __builtin_cpu_supports("avx512bw");
}

// Lines of every length from 0 to 33 bytes, CR LF each, so that line ends
// fall on every lane of every group; `fill` gives the ordinary bytes.
Block lines_block(uint8_t (*fill)(unsigned)) {
    Block b;
    for (unsigned len = 0; b.size() < block_size; len = (len + 1) % 34) {
        for (unsigned i = 0; i < len && b.size() < block_size; i++)
            b.push_back(fill(unsigned(b.size())));
        if (b.size() < block_size) b.push_back('\r');
        if (b.size() < block_size) b.push_back('\n');
    }
    return b;
}

uint8_t letters(unsigned at) { return uint8_t('a' + at % 26); }
uint8_t high(unsigned at) { return uint8_t(0x80 + at % 128); }

// The blocks the scans start from: ordinary bytes only, lines of every
// length, lines of high bytes, lines whose block ends in a CR (its LF first
// in the next block), and the next block that begins with that LF.
std::vector<Block> bases() {
    std::vector<Block> out;
    out.push_back(Block(block_size, 'x'));
    out.push_back(lines_block(letters));
    out.push_back(lines_block(high));
    Block cr_last = lines_block(letters);
    cr_last[block_size - 2] = 'q';
    cr_last[block_size - 1] = '\r';
    // the byte before it must not be a CR without its LF
    if (cr_last[block_size - 3] == '\r') cr_last[block_size - 3] = 'q';
    out.push_back(cr_last);
    Block lf_first = lines_block(letters);
    lf_first[0] = '\n';
    out.push_back(lf_first);
    return out;
}

// The bytes put at each position of each base: the four that the scans look
// for, their neighbours, and high bytes whose low seven bits are theirs.
const uint8_t specials[] = {'\r', '\n', 0x00, 0x1A, 0x09, 0x0B, 0x0C, 0x0E, 0x19,
                            0x1B, 0x8D, 0x8A, 0x80, 0x9A, 0xFF, 0x7F, ' '};

struct Mismatch {
    std::string what;
};

std::string show(const char* base, unsigned at, int byte, unsigned from) {
    char text[96];
    snprintf(text, sizeof text, "base %s, byte 0x%02x at %u, from %u", base, byte, at, from);
    return text;
}

class BlockScans : public ::testing::TestWithParam<Scan> {
   protected:
    void SetUp() override {
        const Scan& s = GetParam();
        if (!processor_has(s.feature))
            GTEST_SKIP() << "the processor running the test has no " << s.feature << ": the "
                         << s.width << "-byte scan is not compared here";
    }

    // The scans' answers from `from`: plain_lines, and find_special with a
    // few ends of the data.
    void compare(const Block& b, unsigned from, unsigned at, const char* base, int byte) {
        const Scan& s = GetParam();
        unsigned want_lines = 7777, want_end = 7777, got_lines = 7777, got_end = 7777;
        bool want = scan_scalar::plain_lines(b.data(), from, &want_lines, &want_end);
        bool got = s.plain_lines(b.data(), from, &got_lines, &got_end);
        if (want != got || (want && (want_lines != got_lines || want_end != got_end))) {
            ADD_FAILURE() << "plain_lines, " << show(base, at, byte, from) << ": scalar " << want
                          << " lines " << want_lines << " end " << want_end << ", " << s.width
                          << "-byte " << got << " lines " << got_lines << " end " << got_end;
            failures++;
        }
        const unsigned helds[] = {block_size, block_size - 1, 300,      129, 128,   127, 17, 16,
                                  1,          from,           from + 1, at,  at + 1};
        for (unsigned held : helds) {
            if (held > block_size) continue;
            unsigned w = scan_scalar::find_special(b.data(), from, held);
            unsigned g = s.find_special(b.data(), from, held);
            if (w != g) {
                ADD_FAILURE() << "find_special, " << show(base, at, byte, from) << ", held " << held
                              << ": scalar " << w << ", " << s.width << "-byte " << g;
                failures++;
            }
        }
    }

    unsigned failures = 0;
};

// Every base from every offset.
TEST_P(BlockScans, EveryOffsetOfEachBase) {
    const char* names[] = {"ordinary", "lines", "high lines", "CR last", "LF first"};
    std::vector<Block> all = bases();
    for (size_t n = 0; n < all.size() && failures < 20; n++)
        for (unsigned from = 0; from < block_size; from++) compare(all[n], from, 0, names[n], -1);
}

// Each special byte at every position, so at every lane of every group of
// every width, from the offsets around it and at the edges of its groups;
// and at the positions where groups meet, from every offset.
TEST_P(BlockScans, EachSpecialByteAtEveryLane) {
    const char* names[] = {"ordinary", "lines", "high lines", "CR last", "LF first"};
    std::vector<Block> all = bases();
    const unsigned edges[] = {0, 1, 15, 16, 31, 32, 63, 64, 127, 128, 255, 256, 448, 510, 511};
    for (size_t n = 0; n < all.size() && failures < 20; n++)
        for (uint8_t byte : specials)
            for (unsigned at = 0; at < block_size; at++) {
                Block b = all[n];
                b[at] = byte;
                bool edge = false;
                for (unsigned e : edges) edge |= e == at;
                if (edge) {
                    for (unsigned from = 0; from < block_size; from++)
                        compare(b, from, at, names[n], byte);
                    continue;
                }
                const unsigned froms[] = {0,
                                          1,
                                          at - 1,
                                          at,
                                          at + 1,
                                          at & ~15u,
                                          at & ~31u,
                                          at & ~63u,
                                          (at & ~15u) + 15,
                                          block_size - 1};
                for (unsigned from : froms)
                    if (from < block_size) compare(b, from, at, names[n], byte);
            }
}

// A CR LF pair, and an LF CR pair, at every position of ordinary bytes and
// of lines: the line count and the last line end across every lane.
TEST_P(BlockScans, LineEndsAtEveryLane) {
    std::vector<Block> all = bases();
    const char* pairs[] = {"\r\n", "\n\r", "\r\r", "\n\n"};
    for (const char* pair : pairs)
        for (size_t n = 0; n < 2; n++)
            for (unsigned at = 0; at + 1 < block_size && failures < 20; at++) {
                Block b = all[n];
                b[at] = uint8_t(pair[0]);
                b[at + 1] = uint8_t(pair[1]);
                const unsigned froms[] = {0,      1,         at,        at + 1,
                                          at + 2, at & ~15u, at & ~31u, at & ~63u};
                for (unsigned from : froms)
                    if (from < block_size)
                        compare(b, from, at, n == 0 ? "ordinary" : "lines", pair[0]);
            }
}

INSTANTIATE_TEST_SUITE_P(Widths, BlockScans, ::testing::ValuesIn(scans), [](const auto& info) {
    return "Width" + std::to_string(info.param.width);
});

// The program's own question to the processor against the compiler's: the
// scan that the program runs is the widest the compiler's runtime says the
// processor and the system have.
TEST(BlockScanChoice, IsTheWidestTheProcessorHas) {
    const Scan* widest = &scans[0];
    for (const Scan& s : scans)
        if (processor_has(s.feature)) widest = &s;
    EXPECT_EQ(kutavrin_resolve_plain_lines(), widest->plain_lines) << widest->width;
    EXPECT_EQ(kutavrin_resolve_find_special(), widest->find_special) << widest->width;
}

}  // namespace
