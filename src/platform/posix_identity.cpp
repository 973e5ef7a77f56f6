// The identity a run takes (see posix_identity.h).
//
// A run as root in a folder that another user owns would spend root's rights
// for that user: it would create slot files that the user cannot write
// afterwards, use root's reserved blocks past the user's quota, and open
// what the user could not. The run therefore becomes the owner: the files it
// creates are the owner's, counted in the owner's quota, and the kernel
// judges every open as it would judge the owner's.
//
// The fine points:
// - The folder is the one the run was started in, after every -C: the
//   folders on the way are entered as root, so that root may name a folder
//   below one that the owner cannot enter.
// - The owner's groups are those of the user database (initgroups with the
//   user's own group), not the folder's group: a folder that root gave to
//   a group does not make its owner a member.
// - An owner with no entry in the user database: no groups can be known,
//   and a guess (the folder's group, or no group) would be either more or
//   less than that user has. The run is refused, with nothing touched; the
//   way out is to run as that user (User= in the unit, or setpriv).
// - A failed step (no right to change identity, as under the shipped
//   unit's empty capability set, or a process limit) ends the process,
//   never the run as root.
#include "platform/posix_identity.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

RunIdentity taken;
bool took;

}  // namespace

RunIdentity identity_for_folder(int folder, uid_t euid) {
    RunIdentity id = {};
    if (euid != 0) return id;
    struct stat st;
    int asked;
    do asked = fstat(folder, &st);
    while (asked != 0 && errno == EINTR);
    if (asked != 0) {
        id.unknown = errno;
        return id;
    }
    if (st.st_uid == 0) return id;
    static char buffer[16384];
    passwd entry, *found = nullptr;
    int e = getpwuid_r(st.st_uid, &entry, buffer, sizeof buffer, &found);
    if (e != 0 || found == nullptr || strlen(entry.pw_name) >= sizeof id.user) {
        id.uid = st.st_uid;
        id.refused = e != 0 ? "the user database cannot be read"
                            : "the folder's owner has no entry in the user database";
        return id;
    }
    id.change = true;
    id.uid = st.st_uid;
    id.gid = entry.pw_gid;
    strcpy(id.user, entry.pw_name);
    return id;
}

bool take_identity(const RunIdentity& id, const char** step) {
    if (!id.change) return true;
    *step = "initgroups";
    if (initgroups(id.user, id.gid) != 0) return false;
    *step = "setgid";
    if (setgid(id.gid) != 0) return false;
    *step = "setuid";
    if (setuid(id.uid) != 0) return false;
    // Every one of real, effective and saved ids is the owner's, and root's
    // cannot be had back.
    *step = "check";
    uid_t r, e, s;
    gid_t gr, ge, gs;
    if (getresuid(&r, &e, &s) != 0 || getresgid(&gr, &ge, &gs) != 0) return false;
    if (r != id.uid || e != id.uid || s != id.uid || gr != id.gid || ge != id.gid || gs != id.gid ||
        setuid(0) == 0) {
        errno = EPERM;
        return false;
    }
    taken = id;
    took = true;
    return true;
}

const RunIdentity* identity_taken() { return took ? &taken : nullptr; }

const char* identity_hint(int folder, const char* path, char* out, unsigned size) {
    if (!took || path == nullptr || path[0] == 0) return nullptr;
    struct stat st;
    if (fstatat(folder, path, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == taken.uid)
        return nullptr;
    snprintf(out, size,
             "%s belongs to uid %u, but runs as root in this folder now take its owner's "
             "identity (%s); hand it back with: chown %s %s",
             path, static_cast<unsigned>(st.st_uid), taken.user, taken.user, path);
    return out;
}
