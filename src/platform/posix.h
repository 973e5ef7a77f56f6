// The POSIX backend's table, for the program's own link and for the
// fault-injecting backend that wraps it.
#ifndef KUTAVRIN_POSIX_H
#define KUTAVRIN_POSIX_H

#include "platform/platform.h"

extern const SystemServices posix_services;

#endif
