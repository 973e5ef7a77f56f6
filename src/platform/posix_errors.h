// errno to DOS codes: the table of the POSIX backend, for its own use and
// for the tests that check it row by row (posix_errors.cpp says which
// errnos the backend decides elsewhere, and why).
#ifndef KUTAVRIN_POSIX_ERRORS_H
#define KUTAVRIN_POSIX_ERRORS_H

#include <stdint.h>

// What DOS would have said for one errno. A `critical` row is a device
// failure, which DOS reports through interrupt 24h (with `critical_code`)
// rather than as an error code; the service then answers general failure.
struct ErrnoRow {
    int number;
    uint8_t dos_error;
    uint16_t extended;
    bool critical;
    uint8_t critical_code;
};

// The row for `number`; an errno that the table does not name is taken as a
// failure of the disk itself.
const ErrnoRow& errno_row(int number);

#endif
