// Failure reporting and termination.
//
// Start-up records what the ending needs; `raise_error` writes the one-line
// report; `leave_process` closes every channel, asks for a key when the run
// is on the console, puts the settings back and exits.
#include "errors/errors.h"

#include "files/channels.h"
#include "platform/platform.h"

const void* call_site_address;
double line_under_way;

static uint8_t reported_error;
static uint8_t exit_status;
static bool input_redirected;
static bool output_redirected;
static uint8_t saved_break_setting;

static const struct {
    ErrorCode code;
    const char* text;
} messages[] = {
    {error_illegal_function_call, "Illegal function call"},
    {error_out_of_memory, "Out of memory"},
    {error_out_of_string_space, "Out of string space"},
    {error_device_timeout, "Device timeout"},
    {error_device_fault, "Device fault"},
    {error_out_of_paper, "Out of paper"},
    {error_bad_file_name_or_number, "Bad file name or number"},
    {error_file_not_found, "File not found"},
    {error_file_already_open, "File already open"},
    {error_device_io, "Device I/O error"},
    {error_disk_full, "Disk full"},
    {error_input_past_end, "Input past end of file"},
    {error_bad_record_number, "Bad record number"},
    {error_bad_file_name, "Bad file name"},
    {error_too_many_files, "Too many files"},
    {error_device_unavailable, "Device unavailable"},
    {error_permission_denied, "Permission denied"},
    {error_disk_not_ready, "Disk not ready"},
    {error_disk_media, "Disk-media error"},
    {error_path_file_access, "Path/File access error"},
    {error_path_not_found, "Path not found"},
};

const char* error_message(uint8_t code) {
    for (const auto& m : messages)
        if (m.code == code) return m.text;
    return "Unprintable error";
}

// A handle counts as the console only when it is a character device that is
// the console's input or output; files, NUL, printers and serial ports don't.
static bool redirected(uint16_t handle) {
    DosResult info = system_services.device_info(handle);
    if (info.error != 0) return true;
    if (!(info.value & device_is_character)) return true;
    return !(info.value & (device_console_input | device_console_output));
}

void prepare_process() {
    system_services.ignore_break();
    prepare_channels();
    output_redirected = redirected(1);
    input_redirected = redirected(0);
    saved_break_setting = system_services.get_break();
    system_services.set_break(0);
}

// The console service reports nothing back, so the report cannot fail.
static void put_text(const char* s) {
    while (*s) system_services.console_out(static_cast<uint8_t>(*s++));
}

static void put_hex4(uint16_t value) {
    static const char digits[] = "0123456789ABCDEF";
    for (int shift = 12; shift >= 0; shift -= 4)
        system_services.console_out(static_cast<uint8_t>(digits[(value >> shift) & 0xF]));
}

static void write_report() {
    CallSite site = system_services.call_site(call_site_address);
    put_text("\r\n");
    put_text(error_message(reported_error));
    put_text(" in ");
    put_text("module ");
    put_text("KUTAVRIN");
    put_text(" at address ");
    put_hex4(site.segment);
    put_text(":");
    put_hex4(site.offset);
    put_text("\r\n");
}

void raise_error(ErrorCode code) {
    reported_error = code;
    exit_status = 255;
    system_services.note({note_error, 0, nullptr, nullptr, error_message(code), line_under_way});
    write_report();
    leave_process();
}

// The pause before the key wait is a count, not a time; the empty asm keeps
// the compiler from removing or folding the loop.
static void pause_before_prompt() {
    for (uint16_t pass = 200; pass != 0; pass--)
        for (uint16_t step = 1000; step != 0; step--) __asm__ volatile("" : "+r"(step));
}

static void prompt_for_key() {
    put_text("\r\n");
    put_text("Hit any key to return to system");
    pause_before_prompt();
    system_services.flush_and_read_key();
    system_services.flush_keys();
    put_text("\r\n");
}

// A failure while closing comes back here through raise_error, which has
// already written its report; the channel that failed is gone by then, so
// the next close_all goes on with the ones that are left. The call site is
// left alone, so that a second report names the same place as the first.
void leave_process() {
    close_all_keeping_call_site();
    if (reported_error != 0 && !input_redirected && !output_redirected) prompt_for_key();
    system_services.set_break(saved_break_setting);
    system_services.restore_critical_handler();
    system_services.terminate(exit_status);
    __builtin_unreachable();
}

KUTAVRIN_OPERATION void end_program() {
    NOTE_CALL_SITE();
    reported_error = 0;
    leave_process();
}
