// The guarded delete: a name is removed only when what it names is the file
// that the run measured. Nothing here speaks DOS; posix_files.cpp answers.
#ifndef KUTAVRIN_POSIX_DELETE_H
#define KUTAVRIN_POSIX_DELETE_H

#include <stdint.h>
#include <sys/types.h>

#include "platform/posix_names.h"

// Every private name of a delete begins so: a dot-file, which no DOS name
// can denote and no search shows.
constexpr char delete_prefix[] = ".kutavrin-del.";

// What the run knows of the file to be removed: the identity of the folder
// entry (the file itself, or a link to it), and for a file its size when
// last measured (-1: not known, as after a write of the run's own).
struct Measured {
    dev_t device;
    ino_t inode;
    bool link;
    int64_t size;
};

enum class Deleted : uint8_t {
    done,         // the measured file is gone, and only it
    gone,         // nothing had the name any more: nothing removed
    changed,      // another file (or a grown one) had the name: it is back there
    stranded,     // ... but the name was taken again meanwhile: it stays under
                  // its private name, which `reason` tells with the other
    failed,       // a host call failed (`error`); whatever was moved is back
    unsupported,  // the file system refuses RENAME_NOREPLACE: nothing removed
};

struct DeleteResult {
    Deleted how;
    int error;           // failed, unsupported: errno
    const char* reason;  // stranded: both names
};

// Removes `host` from `dir` if it is the file `measured`: the name is
// renamed aside to a private name (RENAME_NOREPLACE), what moved is looked
// at, and it is removed if it is the file measured, else put back
// (RENAME_NOREPLACE again). No unguarded unlink is ever made.
DeleteResult guarded_delete(const Place& dir, const char* host, const Measured& measured);

// What a run killed in the middle of a delete left in `dir`: a private name
// that holds an empty file is removed, one that holds anything else goes
// back to its name. done, or stranded when that name is taken, or failed.
DeleteResult recover_deletes(const Place& dir);

#endif
