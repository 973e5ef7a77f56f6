// Links the program with the POSIX backend, watched for --verbose.
#include "platform/posix_note.h"

const SystemServices& system_services = verbose_services;
