// The table that the Linux program runs on (posix_select.cpp links the
// program to it). It starts as the POSIX backend's; before the run, the
// command line (posix_command_line.cpp) may change it: -v watches its file
// services (posix_watch.cpp), --dry-run and --check put beneath them the
// backend that reads the real files and writes nothing (posix_read_only.cpp).
#include "platform/posix.h"

SystemServices linux_services = posix_services;
