// The slot run: the hour's eight slot sources into the eight slot targets.
#include "errors/errors.h"
#include "files/channels.h"
#include "platform/platform.h"
#include "slots/slots.h"

// The clock is read once, and only its hour is used: the two digits of the
// time's text. Hundredths of 50 or more count as the next second, and that
// carry runs into the hour at HH:59:59.50; the hour is never wrapped: from
// 23:59:59.50 it reads 24. A clock that fails (the POSIX one can) is
// reported at this call: the same place in every run of a build.
KUTAVRIN_OPERATION static void clock_text(char out[2]) {
    NOTE_CALL_SITE();
    SystemTime t = system_services.time();
    unsigned hour = t.hour;
    if (t.hundredths >= 50 && t.second == 59 && t.minute == 59) ++hour;
    out[0] = static_cast<char>('0' + hour / 10);
    out[1] = static_cast<char>('0' + hour % 10);
}

static const char* const slot_targets[8] = {
    "TAVRIN1.SYS", "TAVRIN2.SYS", "TAVRIN3.SYS", "TAVRIN4.SYS",
    "TAVRIN5.SYS", "TAVRIN6.SYS", "TAVRIN7.SYS", "TAVRIN8.SYS",
};

// The probe opens for append because that creates a missing source, so one
// length query tells absent, empty and non-empty apart. The length is asked
// again afterwards, of whatever channel 1 now is: the input channel of a
// copied source (kept) or the append channel of an empty one (deleted, once
// nothing is open on it).
void run_slots() {
    char clock[2];
    clock_text(clock);
    char source[8] = {clock[0], clock[1], '0', '.', '2', 'S', 'A', 0};
    for (int n = 1; n <= 8; n++) {
        source[2] = static_cast<char>('0' + n);
        RunNote note = {
            note_slot_begins, static_cast<uint8_t>(n), source, slot_targets[n - 1], nullptr, 0};
        system_services.note(note);
        open_channel(source, 1, mode_append);
        if (channel_length(1) != 0) {
            close_channel(1);
            open_channel(source, 1, mode_input);
            open_channel(slot_targets[n - 1], 2, mode_output);
            note.lines = copy_lines();
            note.kind = note_source_copied;
            system_services.note(note);
        }
        if (channel_length(1) == 0) {
            close_all();
            delete_file(source);
            note.kind = note_source_deleted;
            system_services.note(note);
        }
        close_all();
    }
    end_program();
}
