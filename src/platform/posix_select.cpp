// Links the program with the POSIX backend, whose file services are watched
// with --verbose.
#include "platform/posix_note.h"

const SystemServices& system_services = linux_services;
