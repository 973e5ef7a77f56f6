// Name lookup and the safety rules of the POSIX backend: every object a run
// reaches is reached one path component at a time, on O_PATH descriptors,
// and checked there; what is opened for reading or writing is opened from
// the descriptor of the object checked, never by a path looked up again.
//
// Nothing here speaks DOS: a lookup says what it found, or why it refused,
// or which host call failed with which errno; the backend's services give
// the DOS answer (posix_lookup.cpp, posix_files.cpp, posix_search.cpp).
#ifndef KUTAVRIN_POSIX_NAMES_H
#define KUTAVRIN_POSIX_NAMES_H

#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>

// What the backend asks of every object: its type and mode for the checks,
// its owners for the transition rule and the attribute, its identity and
// size for the delete, its link count for the hard-link rule. The immutable
// flag comes with every answer.
constexpr unsigned name_stat_mask =
    STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE | STATX_NLINK;

// The object itself, without following it: statx on the descriptor.
int stat_fd(int fd, struct statx* st);

// An object reached: an O_PATH descriptor (-1 for none) and what it was
// when reached. `owned`: this place closes the descriptor; the folder's own
// descriptor is lent, never closed.
struct Place {
    int fd = -1;
    bool owned = false;
    struct statx st {};
    Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();
    void reset();            // closes an owned descriptor; then no place
    void take(Place* from);  // moves `from` here
};

// Closes what places still hold: at the end of the process, after a
// failure that did not come back to let them go.
void close_places();

enum class Outcome : uint8_t {
    found,
    missing,  // nothing under the name (a link: nothing where it leads)
    refused,  // a safety rule: `reason`
    failed,   // a host call failed: `error` (an ENOENT here is no missing file)
};

struct Looked {
    Outcome outcome;
    int error = 0;
    const char* reason = nullptr;
};

// The unsafe-transition rule, as systemd's chase() applies it in its safe
// mode: a step from an object (a folder, or a link being followed) owned by
// one user other than root into an object owned by another user, root
// included, is refused. Root's folders and links may lead anywhere.
bool unsafe_transition(uint32_t from_owner, uint32_t to_owner);

// Notes the file that a create of this run has just made at `fd`: the one
// object of another owner than the folder's that a step may reach in a
// user's folder (the run's own new file there).
void note_made(int fd);

// The entry of folder `dir` that the DOS name `dos` denotes: the exact name,
// else the first of its case variants in byte order, found by listing the
// folder. The entry is not followed. `host` receives its host name (room
// for a full name component, 256 bytes). A listing that fails is a failure
// whatever its errno; a listed name that then cannot be found is looked for
// in the listing once more: still listed, the lookup fails; gone, it is
// missing. Nothing else is tried again.
Looked find_entry(const Place& dir, const char* dos, char* host, Place* entry);

// Whether the folder lists `host` (exactly). Failed: errno.
Looked listed(const Place& dir, const char* host);

// Follows the link `link`, an entry of `dir`, to what it leads to, one
// component at a time with the transition rule at every step (the link
// itself is the owner the first step is taken from); links on the way are
// followed the same way, at most 40 of them.
Looked follow_link(const Place& dir, const Place& link, Place* reached);

// A host path as the command line gives it (-C), relative to the current
// folder or absolute, walked the same way; it must end in a folder.
Looked walk_to_folder(const char* path, Place* reached);

// The object that this process's descriptor `fd` holds (the object a walk
// checked, at its Place), reached through its entry in /proc/self/fd, so
// that the object checked is the object opened: opened with open(2)
// `flags`, or asked faccessat(2) `mode` as the effective user (AT_EACCESS).
// -1 with errno, ENOENT where /proc is not mounted.
int reopen_descriptor(int fd, int flags);
int access_descriptor(int fd, int mode);

// `value` in decimal at `at`, without a zero after it; gives the end.
char* put_decimal(char* at, unsigned long value);

// The hard-link rule, as systemd-tmpfiles has it: where the kernel's own
// protection (fs.protected_hardlinks) is off, a regular file or a symbolic
// link with more than one link whose owner is not the folder's owner may be another user's link
// to a file that user could not read or write: refused. Asked once a run.
bool foreign_hard_link(const struct statx& folder, const struct statx& file);

#endif
