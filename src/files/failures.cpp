// Which failure of the operating system becomes which ErrorCode, wherever
// the answer depends on what the system said: the DOS error code of a file
// service, the extended error that explains an access refusal, the DOS
// version, the critical errors of interrupt 24h, and whether the file is a
// device.
//
// A failure whose report is the same whatever the system said is decided
// beside its call, with the one code it always gives:
// - channels.cpp: a failed pointer move is Bad record number; no memory for
//   a channel entry, Out of memory; a device that refuses raw mode, Device
//   I/O error; a delete whose search finds nothing (whatever the search's
//   error), File not found; and an append open refused for reading and
//   writing but allowed for writing alone, Path/File access error (the file
//   is there, and read-only to the program).
// - qualify.cpp: a drive that the free-space or the directory query
//   refuses, Device unavailable.
// - line_rules.cpp: no memory for a longer line, Out of string space.
// The other codes that those files raise come from the program's own rules
// (names, channel numbers, the line limit, a read past the end of the
// data), not from a failure of the system.
#include "files/failures.h"

#include "platform/platform.h"

// Read once at start: before DOS 3.0 there are no extended errors, and a
// refusal is taken at face value.
static uint8_t dos_major;

void read_dos_version() { dos_major = system_services.version(); }

static bool extended_errors() { return dos_major >= 3; }

static bool sharing_or_lock(uint16_t extended) {
    return extended == dos_ext_sharing_violation || extended == dos_ext_lock_violation;
}

ErrorCode access_denied_error() {
    if (extended_errors() && sharing_or_lock(system_services.extended_error()))
        return error_permission_denied;
    return error_path_file_access;
}

ErrorCode refused_transfer_error(const ChannelEntry* entry) {
    if (entry->flags & flag_character_device) return error_device_io;
    return access_denied_error();
}

ErrorCode short_write_error(const ChannelEntry* entry) {
    return (entry->flags & flag_character_device) ? error_device_io : error_disk_full;
}

// An open that failed with a code that no other rule names.
ErrorCode other_open_error(OpenMode mode, uint8_t dos_error) {
    if (mode == mode_input || dos_error == dos_file_not_found) return error_file_not_found;
    return mode == mode_output ? error_too_many_files : error_path_file_access;
}

ErrorCode open_error(OpenMode mode, uint8_t dos_error) {
    if (dos_error == dos_path_not_found) return error_path_not_found;
    if (dos_error == dos_too_many_open_files) return error_too_many_files;
    if (dos_error == dos_access_denied) return access_denied_error();
    return other_open_error(mode, dos_error);
}

// A directory that can take no further entry shows as access denied with the
// extended error 82; without extended errors that is the only likely reason.
ErrorCode create_error(OpenMode mode, uint8_t dos_error) {
    if (dos_error != dos_access_denied) return other_open_error(mode, dos_error);
    if (!extended_errors() || system_services.extended_error() == dos_ext_cannot_make_entry)
        return error_too_many_files;
    return error_path_file_access;
}

ErrorCode delete_error(uint8_t dos_error) {
    return dos_error == dos_access_denied ? error_path_file_access : error_file_not_found;
}

// The extended error is read here, after the disk reset that a
// write-protected disk gets, as the critical-error table has it.
ErrorCode critical_error_code(CriticalError e) {
    if (extended_errors() && sharing_or_lock(system_services.extended_error()))
        return error_permission_denied;
    switch (e.code) {
        case critical_write_protected: return error_permission_denied;
        case critical_unknown_unit: return error_device_unavailable;
        case critical_out_of_paper: return error_out_of_paper;
        case critical_write_fault: return error_device_fault;
    }
    if (e.on_disk) {
        if (e.code == critical_not_ready) return error_disk_not_ready;
        if (e.code == critical_unknown_media) return error_disk_media;
        return error_device_io;
    }
    return e.code == critical_not_ready ? error_device_timeout : error_device_io;
}
