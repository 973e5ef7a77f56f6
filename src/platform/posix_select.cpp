// Links the program with the POSIX backend.
#include "platform/posix.h"

const SystemServices& system_services = posix_services;
