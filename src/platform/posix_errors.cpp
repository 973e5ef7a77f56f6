// errno to DOS codes: what a failed host call of the POSIX backend answers
// DOS, by its errno alone. The backend decides a few errnos where the call
// is made instead, because the answer depends on more than the number:
// - EINTR is no failure: the call is made again (posix_again.h; a close that it
//   interrupts has closed the descriptor all the same);
// - a write that fails for want of room (ENOSPC, EDQUOT, EFBIG), or after
//   part of it was written, stores fewer bytes, as DOS answers a disk that
//   is full, instead of failing (posix_files.cpp);
// - a create that finds the file there after all (EEXIST) opens it as it
//   is, and a delete's write-permission test counts only when it says
//   EACCES: any other failure of the test leaves the answer to the delete
//   itself (posix_files.cpp);
// - the name walk (posix_names.cpp) follows links itself, under the safety
//   rules, and refuses FIFOs and sockets before any open, so no open meets
//   a link or waits on a FIFO; a step that is missing (ENOENT) is a missing
//   name, which the service then answers as DOS would;
// - the folder lock (posix_lock.cpp): a lock that another run still holds
//   after the longest wait, or a lock file that cannot be trusted, is a
//   lock violation whatever the errno; a folder where no lock file can be
//   made (ENOSPC, EROFS, EACCES and the like) or a file system that cannot
//   lock lets the run go on unlocked;
// - the backend's own refusals (a folder, a FIFO, a link by another user, a
//   read-only file) carry their DOS code with no errno at all.
#include "platform/posix_errors.h"

#include <errno.h>

#include "platform/platform.h"

namespace {

constexpr ErrnoRow refusal(int number, uint8_t dos_error, uint16_t extended) {
    return {number, dos_error, extended, false, 0};
}

constexpr ErrnoRow device_failure(int number, uint16_t extended, uint8_t critical_code) {
    return {number, dos_general_failure, extended, true, critical_code};
}

const ErrnoRow errno_table[] = {
    refusal(ENOENT, dos_file_not_found, dos_ext_file_not_found),
    refusal(ENOTDIR, dos_path_not_found, dos_ext_path_not_found),
    refusal(ELOOP, dos_path_not_found, dos_ext_path_not_found),
    refusal(ENAMETOOLONG, dos_path_not_found, dos_ext_path_not_found),
    refusal(EMFILE, dos_too_many_open_files, dos_ext_too_many_open_files),
    refusal(ENFILE, dos_too_many_open_files, dos_ext_too_many_open_files),
    refusal(EACCES, dos_access_denied, dos_ext_access_denied),
    refusal(EPERM, dos_access_denied, dos_ext_access_denied),
    refusal(EISDIR, dos_access_denied, dos_ext_access_denied),
    refusal(ETXTBSY, dos_access_denied, dos_ext_sharing_violation),
    refusal(EBUSY, dos_access_denied, dos_ext_sharing_violation),
    refusal(EAGAIN, dos_access_denied, dos_ext_lock_violation),
    refusal(ENOSPC, dos_access_denied, dos_ext_cannot_make_entry),
    refusal(EDQUOT, dos_access_denied, dos_ext_cannot_make_entry),
    refusal(EMLINK, dos_access_denied, dos_ext_cannot_make_entry),
    refusal(EFBIG, dos_access_denied, dos_ext_access_denied),
    refusal(ENOMEM, dos_insufficient_memory, dos_ext_insufficient_memory),
    refusal(EBADF, dos_invalid_handle, dos_ext_invalid_handle),
    refusal(EINVAL, dos_invalid_function, dos_ext_invalid_function),
    refusal(EOVERFLOW, dos_invalid_function, dos_ext_invalid_function),
    // A pipe or terminal has no file pointer: the move fails as DOS's does
    // on a handle that cannot seek, not as a broken disk.
    refusal(ESPIPE, dos_invalid_function, dos_ext_invalid_function),
    device_failure(EROFS, dos_ext_write_protected, critical_write_protected),
    device_failure(ENXIO, dos_ext_unknown_unit, critical_unknown_unit),
    device_failure(ENODEV, dos_ext_unknown_unit, critical_unknown_unit),
    device_failure(ENOMEDIUM, dos_ext_not_ready, critical_not_ready),
    device_failure(EMEDIUMTYPE, dos_ext_unknown_media, critical_unknown_media),
    device_failure(EIO, dos_ext_general_failure, critical_general_failure),
};

constexpr ErrnoRow unknown_errno =
    device_failure(0, dos_ext_general_failure, critical_general_failure);

}  // namespace

const ErrnoRow& errno_row(int number) {
    for (const ErrnoRow& row : errno_table)
        if (row.number == number) return row;
    return unknown_errno;
}
