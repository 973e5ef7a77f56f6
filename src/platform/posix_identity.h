// The identity a run takes. Started as root in a folder that root does not
// own, the run is the folder owner's: it takes that user's groups, group and
// user before the first file of the folder is touched, as mail delivery and
// log rotation do. Root's own folders, and every run not started as root,
// keep the identity they were started with.
#ifndef KUTAVRIN_POSIX_IDENTITY_H
#define KUTAVRIN_POSIX_IDENTITY_H

#include <sys/types.h>

struct RunIdentity {
    bool change;          // the run takes the identity below
    uid_t uid;            // the folder's owner, when `change`
    gid_t gid;            // that user's group from the user database
    char user[64];        // that user's name, for initgroups and the notes
    const char* refused;  // set when the run must not go ahead at all
    int unknown;          // errno when the folder could not be asked: the run
                          // must fail at its first look at the folder
};

// Which identity a run in the folder `folder` (an open descriptor of it)
// would take, as a process whose effective user is `euid`. Changes nothing;
// a check or a dry run may ask it too. Refused: a folder whose owner has no
// entry in the user database (no groups can be known for it).
RunIdentity identity_for_folder(int folder, uid_t euid);

// Takes the identity: initgroups, setgid, setuid, each checked, and then
// checks that root's rights are gone for good. False, with `step` naming the
// call and errno set, when any of them failed; the process must then not
// go on.
bool take_identity(const RunIdentity& identity, const char** step);

// The identity that this process took, if any (for the notes).
const RunIdentity* identity_taken();

// For a failure note of `-v`: when the run took the folder owner's identity
// and the file `path` (relative to the folder `folder`) that a call was
// refused on belongs to someone else, a sentence that names the cause and
// the way to hand it back; else null. `out` holds the text.
const char* identity_hint(int folder, const char* path, char* out, unsigned size);

#endif
