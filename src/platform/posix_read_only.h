// The backend that reads the real files and writes nothing: the POSIX
// backend beneath, every call that would change a file answered as the
// POSIX backend would answer it, judged and not made. --dry-run and --check
// run the real slot run and line copy over it.
#ifndef KUTAVRIN_POSIX_READ_ONLY_H
#define KUTAVRIN_POSIX_READ_ONLY_H

#include "platform/platform.h"

// Puts the services that write nothing into `table`, over the POSIX
// backend's, and has the folder lock taken shared.
void write_nothing(SystemServices& table);

// From now on the source `name` (a DOS name without drive) counts as
// absent, and its creation as allowed: --check judges each slot on its own,
// so a slot judged already must not stop the run before the next.
void read_only_pass_over(const char* name);

#endif
