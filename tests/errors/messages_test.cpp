// The message for each number that the tool raises, and the fallback for a
// number without one. The numbers are written out, not taken from the enum,
// so that a wrong enumerator value shows up as a wrong message.
#include <gtest/gtest.h>

#include "errors/errors.h"

namespace {

struct Row {
    int code;
    const char* text;
};

const Row rows[] = {
    {5, "Illegal function call"},
    {7, "Out of memory"},
    {14, "Out of string space"},
    {24, "Device timeout"},
    {25, "Device fault"},
    {27, "Out of paper"},
    {52, "Bad file name or number"},
    {53, "File not found"},
    {55, "File already open"},
    {57, "Device I/O error"},
    {61, "Disk full"},
    {62, "Input past end of file"},
    {63, "Bad record number"},
    {64, "Bad file name"},
    {67, "Too many files"},
    {68, "Device unavailable"},
    {70, "Permission denied"},
    {71, "Disk not ready"},
    {72, "Disk-media error"},
    {75, "Path/File access error"},
    {76, "Path not found"},
};

TEST(Messages, EveryRaisedNumberHasItsText) {
    for (const Row& r : rows)
        EXPECT_STREQ(error_message(static_cast<uint8_t>(r.code)), r.text) << r.code;
}

TEST(Messages, NumbersWithoutARowAreUnprintable) {
    for (int code : {0, 1, 6, 26, 54, 65, 73, 77, 255})
        EXPECT_STREQ(error_message(static_cast<uint8_t>(code)), "Unprintable error") << code;
}

}  // namespace
