// The POSIX backend's one answer to EINTR: a host call that a signal
// interrupts is made again, so that a signal arriving during the call never
// becomes a failure of the service (the stop signals are caught, and the
// run acts on them only once the slot file is closed).
#ifndef KUTAVRIN_POSIX_AGAIN_H
#define KUTAVRIN_POSIX_AGAIN_H

#include <errno.h>

template <typename Call>
auto again(Call call) {
    decltype(call()) r;
    do r = call();
    while (r < 0 && errno == EINTR);
    return r;
}

#endif
