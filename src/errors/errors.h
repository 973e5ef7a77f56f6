// Failure reporting and termination: the error codes, the start-up step, the
// error report, the key prompt and the process exit.
#ifndef KUTAVRIN_ERRORS_H
#define KUTAVRIN_ERRORS_H

#include <stdint.h>

enum ErrorCode : uint8_t {
    error_illegal_function_call = 5,
    error_out_of_memory = 7,
    error_out_of_string_space = 14,
    error_device_timeout = 24,
    error_device_fault = 25,
    error_out_of_paper = 27,
    error_bad_file_name_or_number = 52,
    error_file_not_found = 53,
    error_file_already_open = 55,
    error_device_io = 57,
    error_disk_full = 61,
    error_input_past_end = 62,
    error_bad_record_number = 63,
    error_bad_file_name = 64,
    error_too_many_files = 67,
    error_device_unavailable = 68,
    error_permission_denied = 70,
    error_disk_not_ready = 71,
    error_disk_media = 72,
    error_path_file_access = 75,
    error_path_not_found = 76,
};

// The return address of the latest call from the slot run or the line copy
// into a fallible operation. Each such operation notes it on entry, before it
// calls anything, and nothing else writes it (but the line copy's fast path,
// which for the passes it does notes the places that those operations noted
// before): calls inside an operation and critical errors during one leave it
// alone, so the report names the place in the program's own procedure.
extern const void* call_site_address;

inline void note_call_site(const void* return_address) { call_site_address = return_address; }

// Fallible operations begin with this. They must not be inlined, and the
// program's own code is built without sibling calls, so the return address is
// the point just after the call in the caller.
#define KUTAVRIN_OPERATION __attribute__((noinline))
#define NOTE_CALL_SITE() note_call_site(__builtin_return_address(0))

// The pass of the line copy under way, the line that it reads or writes,
// counting from 1; 0 outside a copy. The line copy sets it, and the error
// note hands it to a host that names the line where a run stopped.
extern double line_under_way;

const char* error_message(uint8_t code);

void prepare_process();
[[noreturn]] void raise_error(ErrorCode code);
[[noreturn]] void end_program();
[[noreturn]] void leave_process();

#endif
