// Links the program with the table that the Linux program runs on
// (linux_services.cpp): the POSIX backend, as its command line changed it.
#include "platform/posix.h"

const SystemServices& system_services = linux_services;
