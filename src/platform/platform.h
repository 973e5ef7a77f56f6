// The operating-system services that kutavrin uses, with their DOS meaning.
//
// The program's own code (slots, files, errors) reaches the system only
// through the table below. Every entry keeps the contract of the DOS service
// it stands for: handles are 16-bit DOS handles, a failure is a DOS error
// code (the carry flag set, the code in AX), device information carries the
// DOS bits, and device-level failures arrive through the critical-error
// handler (see CriticalHandler for which services call it, and when).
//
// Backends, picked at link time by the definition of `system_services`;
// each keeps the services apart from what the host lacks:
//   posix.cpp   Linux and other POSIX hosts: the table, its services in
//               the posix_*.cpp beside it (posix_select.cpp picks it)
//   dos.cpp     real DOS, through interrupt 21h (dos_runtime.cpp: the
//               runtime below, which a .COM file has no library for)
//   fault.cpp   the POSIX backend with injected failures, for the tests
//   posix_read_only.cpp  the POSIX backend reading the real files and
//               writing nothing, for the Linux program's --check and
//               --dry-run
//
// Besides the table, the program's own code relies on a small runtime:
// memcpy, memmove and memset (the compiler may call them for any copy or
// clear), and on DOS the software double arithmetic (__floatsidf, __adddf3,
// __subdf3, __negdf2 and the comparisons __eqdf2 ... __unorddf2) for the
// line copy's pass counter. On POSIX the C
// library gives them. tools/check-freestanding holds the list and fails the
// build of the program's own code on any other outside symbol.
//
// This header is freestanding: the DOS build includes it too.
#ifndef KUTAVRIN_PLATFORM_H
#define KUTAVRIN_PLATFORM_H

#include <stdint.h>

// DOS error codes (the value of AX when a service sets the carry flag).
enum : uint8_t {
    dos_invalid_function = 1,
    dos_file_not_found = 2,
    dos_path_not_found = 3,
    dos_too_many_open_files = 4,
    dos_access_denied = 5,
    dos_invalid_handle = 6,
    dos_insufficient_memory = 8,
    dos_invalid_access = 12,
    dos_invalid_drive = 15,
    dos_no_more_files = 18,
    dos_general_failure = 31,
    dos_fail_on_critical = 83,  // fail on interrupt 24h
};

// Extended error codes (service 59h) that the file channels look at.
enum : uint16_t {
    dos_ext_invalid_function = 1,
    dos_ext_file_not_found = 2,
    dos_ext_path_not_found = 3,
    dos_ext_too_many_open_files = 4,
    dos_ext_access_denied = 5,
    dos_ext_invalid_handle = 6,
    dos_ext_insufficient_memory = 8,
    dos_ext_write_protected = 19,
    dos_ext_unknown_unit = 20,
    dos_ext_not_ready = 21,
    dos_ext_unknown_media = 26,
    dos_ext_general_failure = 31,
    dos_ext_sharing_violation = 32,
    dos_ext_lock_violation = 33,
    dos_ext_cannot_make_entry = 82,
};

// Critical-error codes (the low byte of DI in interrupt 24h).
enum : uint8_t {
    critical_write_protected = 0,
    critical_unknown_unit = 1,
    critical_not_ready = 2,
    critical_unknown_media = 7,
    critical_out_of_paper = 9,
    critical_write_fault = 0x0A,
    critical_general_failure = 0x0C,
};

// Device information bits (service 44h/00h).
enum : uint16_t {
    device_console_input = 0x0001,
    device_console_output = 0x0002,
    device_raw = 0x0020,
    device_is_character = 0x0080,
};

// Open access codes (service 3Dh), always with sharing mode 0.
enum : uint8_t { access_read = 0, access_write = 1, access_read_write = 2 };

// Origins for move file pointer (service 42h).
enum : uint8_t { seek_from_start = 0, seek_from_current = 1, seek_from_end = 2 };

// A 16-bit result: `error` is 0 when the carry flag was clear, else the DOS
// error code and `value` means nothing.
struct DosResult {
    uint16_t value;
    uint8_t error;
};

// A 32-bit result (move file pointer: DX:AX).
struct DosPosition {
    uint32_t value;
    uint8_t error;
};

struct SystemTime {
    uint8_t hour, minute, second, hundredths;
};

// What interrupt 24h reports: the critical-error code and whether the failing
// device counts as a disk (a block device, or a character device whose
// header attribute has bit 7 set).
struct CriticalError {
    uint8_t code;
    bool on_disk;
};

// Called by a backend for a critical error that a file or drive service met
// (free_space, current_directory, and open to remove in the table but for
// set_transfer_address), after the system has been answered and the call
// is back, before the service returns. The clock, the console, the keyboard
// and the disk reset answer a critical error so that the call returns, and
// report nothing; the one exception is a POSIX clock that cannot give the
// local time, which reports a general failure of the clock device (code 0Ch,
// not on a disk), since a made-up hour would install another hour's files.
// The handler raises an ErrorCode and does not return the first time;
// should it return (it takes up one critical error a run), the service
// gives the failure of the call itself, a DOS error code.
using CriticalHandler = void (*)(CriticalError);

// Where the program's own code called a fallible operation: the paragraph of
// its code and the offset just after the call.
struct CallSite {
    uint16_t segment, offset;
};

// The 43-byte search record of find first/next (set transfer address 1Ah).
enum : uint8_t { search_record_size = 43, search_record_name = 0x1E };

// Where the run is, for a backend that tells the operator: the Linux
// program with --verbose does; the DOS backend keeps silent. Nothing the run
// does depends on it. `source` and `target` are the slot's DOS names; an
// error note comes just before the report, with its message. `lines` is,
// in a copied note, the lines copied; in an error note, the line of the copy
// under way (from 1), 0 outside a copy.
enum NoteKind : uint8_t { note_slot_begins, note_source_copied, note_source_deleted, note_error };
struct RunNote {
    NoteKind kind;
    uint8_t slot;  // 1 to 8; 0 in an error note
    const char* source;
    const char* target;
    const char* message;  // in an error note
    double lines;
};

struct SystemServices {
    // -- Files and drives (interrupt 21h) -----------------------------------
    // What the file channels rely on: read gives the bytes read, and 0 bytes
    // is the end of the file; write gives the bytes written, fewer when the
    // disk is full, and a write of 0 bytes writes nothing and cuts the file
    // at the current position.
    uint8_t (*current_drive)();             // 19h: 0 = A
    uint16_t (*free_space)(uint8_t drive);  // 36h: 1 = A; FFFFh = no drive
    // 47h: the drive's current directory (1 = A), without leading or trailing
    // backslash, into 64 bytes; 0 or a DOS error code.
    uint8_t (*current_directory)(uint8_t drive, char* path64);
    DosResult (*open)(const char* name, uint8_t access);                   // 3Dh: handle
    DosResult (*create)(const char* name, uint16_t attr);                  // 3Ch: handle
    uint8_t (*close)(uint16_t handle);                                     // 3Eh
    DosResult (*read)(uint16_t handle, void* buf, uint16_t count);         // 3Fh
    DosResult (*write)(uint16_t handle, const void* buf, uint16_t count);  // 40h
    DosPosition (*seek)(uint16_t handle, uint8_t origin, int32_t offset);  // 42h
    DosResult (*device_info)(uint16_t handle);                             // 4400h: DX
    uint8_t (*set_device_info)(uint16_t handle, uint16_t info);            // 4401h
    void (*set_transfer_address)(uint8_t* record43);                       // 1Ah
    uint8_t (*find_first)(const char* pattern, uint16_t attr);             // 4Eh
    uint8_t (*find_next)();                                                // 4Fh
    uint8_t (*remove)(const char* name);                                   // 41h
    uint16_t (*extended_error)();                                          // 59h: AX
    uint8_t (*version)();                                                  // 30h: major
    void (*reset_disk)();                                                  // 0Dh

    // -- Clock ---------------------------------------------------------------
    SystemTime (*time)();  // 2Ch: local time of day; cannot fail on DOS (see above)

    // -- Console and process -------------------------------------------------
    void (*console_out)(uint8_t c);     // 06h: to standard output, no check
    uint8_t (*get_break)();             // 33h/00h: 0 = off
    void (*set_break)(uint8_t on);      // 33h/01h
    void (*ignore_break)();             // 25h for 23h: a handler that returns
    uint8_t (*flush_and_read_key)();    // 0Ch/07h: no echo, no break check
    void (*flush_keys)();               // 0Ch/00h
    void (*terminate)(uint8_t status);  // 4Ch: does not return

    // -- Critical errors (interrupt 24h) -------------------------------------
    void (*install_critical_handler)(CriticalHandler handler);
    void (*restore_critical_handler)();

    // -- Memory for channel entries and line text ----------------------------
    void* (*allocate)(uint16_t size);  // null when none is left
    void (*release)(void* block);

    // The CallSite for the return address of a call into an operation.
    CallSite (*call_site)(const void* return_address);

    void (*note)(const RunNote& note);  // no DOS service: see RunNote

    // The command line as the process got it, before anything else. DOS:
    // ignored, as the program ignores its command tail. A host may read
    // options of its own there: change the current directory, turn notes
    // on, or end the process (help, a wrong option) before any file is
    // touched.
    void (*take_command_line)(int argc, char** argv);
};

// The most memory that the program's own code holds at once through
// `allocate`, in bytes asked for (a backend adds its own bookkeeping). The
// program's own code states it (line_copy.cpp), for a backend that sizes or
// reports a heap of its own.
extern const uint16_t heap_need;

// The backend that this program was linked with.
extern const SystemServices& system_services;

#endif
