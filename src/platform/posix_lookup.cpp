// The slot folder held and DOS names found on it: the POSIX backend's way
// from a qualified DOS name to the host object it denotes, by the rules of
// posix_names.cpp, and what the permission bits say of writing it.
#include <string.h>
#include <unistd.h>

#include "platform/posix_backend.h"
#include "platform/posix_delete.h"
#include "platform/posix_errors.h"
#include "platform/posix_lock.h"

// ---------------------------------------------------------------------------
// Names and lookup (posix_names.cpp does the walking and the rules).

namespace {

int root_fd = -1;
Place folder;  // lends root_fd, with what the folder was when the run took it

// What an earlier run's delete left that this run could not put right: every
// file service then fails, the files named, until an operator has looked.
DeleteResult leftover{Deleted::done, 0, nullptr};

// What DOS reports for a region that another program keeps locked: a lock
// held past the longest wait, or a lock file that cannot be trusted.
void folder_lock_failed(const FolderHold& h) {
    note_failure("lock", lock_file_name, h.error, h.reason, 0);
    last_extended = dos_ext_lock_violation;
    if (critical_handler != nullptr) critical_handler({critical_general_failure, true});
}

// The folder is held (posix_lock.cpp) from the reading of the clock, or
// from its first use where no clock was read, to the end of the run; a
// lock that could not be had is reported at that first use. Once it is
// held, what an earlier run's delete left there is put right.
// Set for the backend that writes nothing (posix_read_only_run): what an
// earlier run's delete left is left for a run to put right; and while an
// open is judged (posix_open_judged).
bool read_only_run;

}  // namespace

bool judging;

int root() {
    if (root_fd < 0) {
        const FolderHold& h = hold_folder();
        if (h.folder < 0) {
            errno = h.error;
            return -1;
        }
        struct statx st;
        if (stat_fd(h.folder, &st) != 0) return -1;
        root_fd = h.folder;
        folder.fd = root_fd;
        folder.st = st;
        if (h.outcome == Hold::busy || h.outcome == Hold::refused)
            folder_lock_failed(h);
        else if (!read_only_run)
            leftover = recover_deletes(folder);
    }
    return root_fd;
}

namespace {

// Whether this process runs as root, asked once: the user does not change
// during the run.
int as_root = -1;

}  // namespace

bool is_root() {
    if (as_root < 0) as_root = geteuid() == 0;
    return as_root != 0;
}

// Joins a folder path ("" or ending in '/') and a name; false when the
// result would not fit.
bool join(char* out, const char* folder_path, const char* name) {
    size_t a = strlen(folder_path), b = strlen(name);
    if (a + b + 1 > static_cast<size_t>(posix_name_max)) {
        out[0] = 0;  // a failure note may still name it
        return false;
    }
    memcpy(out, folder_path, a);
    memcpy(out + a, name, b);
    out[a + b] = 0;
    return true;
}

bool is_link(const struct statx& st) { return S_ISLNK(st.stx_mode); }

// A lookup that failed. An ENOENT here is never "no such file": it came from
// a listing, or from a name the listing has just shown, or from a descriptor
// the run holds; the errno table would make it "file not found", which the
// probe takes for an absent source. Picked by hand: the disk has failed.
uint8_t lookup_failure(const char* service, const char* name, const Looked& l, uint8_t access) {
    if (l.error != ENOENT) return host_failure(service, name, l.error, access);
    note_failure(service, name, ENOENT, l.reason, access);
    const ErrnoRow& row = errno_row(EIO);
    last_extended = row.extended;
    if (critical_handler != nullptr) critical_handler({row.critical_code, true});
    return row.dos_error;
}

uint8_t resolve(const char* service, const char* dos, HostName* h, uint8_t access) {
    h->folder_path[0] = 0;
    h->leaf[0] = 0;
    if ((dos[0] != 'C' && dos[0] != 'c') || dos[1] != ':' || (dos[2] != '\\' && dos[2] != '/'))
        return refusal(service, dos, dos_path_not_found, "not on drive C:");
    if (root() < 0) return host_failure(service, dos, errno);
    // Picked by hand: a file left aside that cannot go back is access denied.
    if (leftover.how == Deleted::stranded)
        return refusal(service, dos, dos_access_denied, leftover.reason, access);
    if (leftover.how != Deleted::done)
        return lookup_failure(service, dos, {Outcome::failed, leftover.error, nullptr}, access);
    h->dir.fd = folder.fd;  // lent
    h->dir.st = folder.st;
    const char* p = dos + 3;
    for (;;) {
        const char* end = p;
        while (*end != 0 && *end != '\\' && *end != '/') end++;
        size_t length = static_cast<size_t>(end - p);
        if (length >= static_cast<size_t>(posix_name_max))
            return refusal(service, dos, dos_path_not_found, "name too long");
        char part[posix_name_max];
        memcpy(part, p, length);
        part[length] = 0;
        if (*end == 0) {
            strcpy(h->leaf, part);
            return 0;
        }
        if (length == 0) return refusal(service, dos, dos_path_not_found, "empty folder name");
        char host[256], path[posix_name_max];
        Place entry;
        Looked l = find_entry(h->dir, part, host, &entry);
        if (!join(path, h->folder_path, host))
            return refusal(service, dos, dos_path_not_found, "name too long");
        if (l.outcome == Outcome::failed) return lookup_failure(service, path, l);
        if (l.outcome == Outcome::missing)
            return refusal(service, dos, dos_path_not_found, "no such folder");
        if (l.outcome == Outcome::refused)
            return refusal(service, path, dos_access_denied, l.reason);
        if (is_link(entry.st)) {
            Place to;
            l = follow_link(h->dir, entry, &to);
            if (l.outcome == Outcome::failed) return lookup_failure(service, path, l);
            if (l.outcome == Outcome::missing)
                return refusal(service, path, dos_path_not_found, "link to nothing");
            if (l.outcome == Outcome::refused)
                return refusal(service, path, dos_access_denied, l.reason);
            entry.take(&to);
        }
        if (!S_ISDIR(entry.st.stx_mode))
            return refusal(service, path, dos_path_not_found, "not a folder");
        size_t n = strlen(path);
        if (n + 2 > static_cast<size_t>(posix_name_max))
            return refusal(service, dos, dos_path_not_found, "name too long");
        path[n] = '/';
        path[n + 1] = 0;
        strcpy(h->folder_path, path);
        h->dir.take(&entry);
        p = end + 1;
    }
}

// The entry that the DOS name h->leaf denotes in h->dir, and what it leads
// to (itself when it is no link): `path` names it for the notes. Gives 0,
// or the DOS answer; `*missing` when nothing has the name, which is no
// failure yet.
uint8_t find_object(const char* service, HostName& h, char* path, Place* entry, Place* object,
                    bool* missing, uint8_t access) {
    *missing = false;
    char host[256];
    Looked l = find_entry(h.dir, h.leaf, host, entry);
    if (!join(path, h.folder_path, host))
        return refusal(service, h.leaf, dos_path_not_found, "name too long", access);
    if (l.outcome == Outcome::failed) return lookup_failure(service, path, l, access);
    if (l.outcome == Outcome::missing) {
        *missing = true;
        return dos_file_not_found;
    }
    if (l.outcome == Outcome::refused)
        return refusal(service, path, dos_access_denied, l.reason, access);
    if (!is_link(entry->st)) {
        object->fd = entry->fd;  // lent
        object->st = entry->st;
        return 0;
    }
    l = follow_link(h.dir, *entry, object);
    if (l.outcome == Outcome::failed) return lookup_failure(service, path, l, access);
    // An open must not end in a creation elsewhere.
    if (l.outcome == Outcome::missing)
        return refusal(service, path, dos_access_denied, "link to nothing", access);
    if (l.outcome == Outcome::refused)
        return refusal(service, path, dos_access_denied, l.reason, access);
    return 0;
}
// The read-only attribute. A file that nobody may write, or one marked
// immutable, is read-only for every user, root included: that is how an
// operator locks a slot, and root must honour it as DOS would.
bool nobody_writes(const struct statx& st) {
    if ((st.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
    return (st.stx_attributes_mask & STATX_ATTR_IMMUTABLE) &&
           (st.stx_attributes & STATX_ATTR_IMMUTABLE);
}

namespace {

// What the permission bits say of this process writing the file; the
// search record's attribute is all it serves, so groups beyond the first
// and access lists are not asked.
uid_t user;
gid_t group;

}  // namespace

bool bits_allow_write(const struct statx& st) {
    if (is_root()) return true;
    if (user == 0 && group == 0) user = geteuid(), group = getegid();
    if (st.stx_uid == user) return st.stx_mode & S_IWUSR;
    if (st.stx_gid == group) return st.stx_mode & S_IWGRP;
    return st.stx_mode & S_IWOTH;
}

void posix_read_only_run() {
    read_only_run = true;
    share_folder_lock();
}
