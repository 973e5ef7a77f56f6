// The channel table and the file operations on it.
//
// Divisions: the table itself; opening (with the append positioning);
// writing out; length; closing; deleting. Every failure raises an ErrorCode
// chosen in failures.cpp and does not return.
#include "files/channels.h"

#include "files/failures.h"
#include "platform/platform.h"

// ---------------------------------------------------------------------------
// The table: entries in ascending channel number, so that close_all takes
// them in a fixed order.

static ChannelEntry* table;

// What a critical error must close now: the entry that an open, an append
// scan or a close is working on, or a handle that an open holds before its
// entry exists (the creation's, the write-only retry's, the new one until it
// has its entry). At most one of the two is held.
static struct {
    ChannelEntry* entry;
    uint16_t handle;
    bool holds_handle;
} busy;

static void hold_entry(ChannelEntry* entry) { busy = {entry, 0, false}; }
static void hold_handle(uint16_t handle) { busy = {nullptr, handle, true}; }

ChannelEntry* find_channel(int number) {
    for (ChannelEntry* e = table; e != nullptr && e->number <= number; e = e->next)
        if (e->number == number) return e;
    return nullptr;
}

static void insert_entry(ChannelEntry* entry) {
    ChannelEntry** link = &table;
    while (*link != nullptr && (*link)->number < entry->number) link = &(*link)->next;
    entry->next = *link;
    *link = entry;
}

static void remove_entry(ChannelEntry* entry) {
    for (ChannelEntry** link = &table; *link != nullptr; link = &(*link)->next)
        if (*link == entry) {
            *link = entry->next;
            break;
        }
    if (busy.entry == entry) hold_entry(nullptr);
    system_services.release(entry->buffer);
    system_services.release(entry);
}

// Closes the handle and drops the entry, whatever the close says: the
// failure that brought us here is the one that gets reported.
static void discard_entry(ChannelEntry* entry) {
    hold_entry(nullptr);
    system_services.close(entry->handle);
    remove_entry(entry);
}

static void discard_busy_file() {
    if (busy.entry != nullptr) {
        discard_entry(busy.entry);
    } else if (busy.holds_handle) {
        uint16_t handle = busy.handle;
        hold_entry(nullptr);
        system_services.close(handle);
    }
}

// Closes a handle that the open does not keep; a critical error during the
// close still closes it.
static void close_held(uint16_t handle) {
    hold_handle(handle);
    system_services.close(handle);
    hold_entry(nullptr);
}

// ---------------------------------------------------------------------------
// Critical errors: the operation that met one does not go on. What it was
// holding is closed, and the critical-error table names the error.

// Set once a critical error has been taken up. The disk reset, the report
// and the closing at exit may meet the same failing disk again; such a
// later report is not taken up: the handler returns, and the call that met
// it fails with its own DOS error, which the ordinary rules decide.
static bool critical_taken;

static void on_critical_error(CriticalError report) {
    if (critical_taken) return;
    critical_taken = true;
    if (report.code == critical_write_protected) system_services.reset_disk();
    ErrorCode code = critical_error_code(report);
    discard_busy_file();
    raise_error(code);
}

void prepare_channels() {
    read_dos_version();
    system_services.install_critical_handler(on_critical_error);
}

static bool names_equal(const char* a, const char* b) {
    while (*a != 0 && *a == *b) a++, b++;
    return *a == *b;
}

// ---------------------------------------------------------------------------
// Opening.

static bool is_device_name(const char* name) {
    static const char devices[][5] = {"KYBD", "SCRN", "CONS", "COM1", "COM2",
                                      "LPT1", "LPT2", "LPT3", "PIPE"};
    for (int i = 0; i < 5; i++)
        if (name[i] == 0) return false;
    if (name[4] != ':') return false;
    for (const char* d : devices) {
        int i = 0;
        for (; i < 4; i++) {
            char c = name[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            if (c != d[i]) break;
        }
        if (i == 4) return true;
    }
    return false;
}

static uint8_t access_for(OpenMode mode) {
    if (mode == mode_input) return access_read;
    return mode == mode_output ? access_write : access_read_write;
}

// Opens the file itself: the open, the creation of a missing file for output
// or append, and the second attempt of an append open with write access only,
// which tells a read-only file from one that can't be opened at all.
static uint16_t open_file(const char* name, OpenMode mode) {
    DosResult r = system_services.open(name, access_for(mode));
    if (r.error == 0) return r.value;
    if (mode == mode_input) raise_error(open_error(mode, r.error));

    if (r.error == dos_file_not_found) {
        DosResult c = system_services.create(name, 0);
        if (c.error != 0) raise_error(create_error(mode, c.error));
        close_held(c.value);
        r = system_services.open(name, access_for(mode));
        if (r.error == 0) return r.value;
        if (r.error != dos_access_denied) raise_error(other_open_error(mode, r.error));
    }
    if (r.error == dos_access_denied && mode == mode_append) {
        DosResult w = system_services.open(name, access_write);
        if (w.error == 0) {
            close_held(w.value);
            raise_error(error_path_file_access);
        }
        raise_error(open_error(mode, w.error));
    }
    raise_error(open_error(mode, r.error));
}

static DosPosition seek_or_fail(uint16_t handle, uint8_t origin, int32_t offset) {
    DosPosition p = system_services.seek(handle, origin, offset);
    if (p.error != 0) raise_error(error_bad_record_number);
    return p;
}

// An append open writes over a Ctrl-Z that ends the data, so that the text
// goes on where a reader would stop. Only the last 128 bytes are looked at.
static void position_for_append(ChannelEntry* e) {
    uint32_t size = seek_or_fail(e->handle, seek_from_end, 0).value;
    if (size == 0) return;
    uint32_t start = size > 128 ? size - 128 : 0;
    seek_or_fail(e->handle, seek_from_start, static_cast<int32_t>(start));
    uint32_t at = start;
    while (at < size) {
        DosResult r = system_services.read(e->handle, e->buffer, channel_buffer_size);
        if (r.error != 0) {
            ErrorCode code = refused_transfer_error(e);
            discard_entry(e);
            raise_error(code);
        }
        if (r.value == 0) break;
        for (uint16_t i = 0; i < r.value; i++)
            if (e->buffer[i] == 0x1A) {
                seek_or_fail(e->handle, seek_from_start, static_cast<int32_t>(at + i));
                return;
            }
        at += r.value;
    }
}

KUTAVRIN_OPERATION void open_channel(const char* name, int number, OpenMode mode) {
    NOTE_CALL_SITE();
    if (number < 0 || number > 255 || name[0] == 0) raise_error(error_bad_file_name_or_number);
    // No device channels exist here, and no name the tool forms has this form.
    if (is_device_name(name)) raise_error(error_device_unavailable);

    QualifiedName q;
    qualify_name(name, &q);
    if (q.wildcard) raise_error(error_bad_file_name);
    if (number == 0) raise_error(error_bad_file_name_or_number);
    if (find_channel(number) != nullptr) raise_error(error_file_already_open);
    for (ChannelEntry* e = table; e != nullptr; e = e->next)
        if ((mode != mode_input || channel_writes(e)) && names_equal(e->name, q.text))
            raise_error(error_file_already_open);

    uint16_t handle = open_file(q.text, mode);
    hold_handle(handle);

    auto* e = static_cast<ChannelEntry*>(system_services.allocate(sizeof(ChannelEntry)));
    uint8_t* buffer = nullptr;
    if (e != nullptr) buffer = static_cast<uint8_t*>(system_services.allocate(channel_buffer_size));
    if (buffer == nullptr) {
        if (e != nullptr) system_services.release(e);
        discard_busy_file();
        raise_error(error_out_of_memory);
    }
    __builtin_memset(e, 0, sizeof *e);
    // The line copy scans whole words of the buffer past the bytes held, so
    // none of it may be left undefined.
    __builtin_memset(buffer, 0, channel_buffer_size);
    e->buffer = buffer;
    e->number = static_cast<uint8_t>(number);
    e->mode = mode;
    e->handle = handle;
    e->buffer_size = channel_buffer_size;
    for (int i = 0; (e->name[i] = q.text[i]) != 0; i++) {
    }
    insert_entry(e);
    hold_entry(e);

    DosResult info = system_services.device_info(handle);
    if (info.error == 0 && (info.value & device_is_character)) {
        e->flags |= flag_character_device;
        uint16_t raw = static_cast<uint16_t>((info.value | device_raw) & 0x00FF);
        if (system_services.set_device_info(handle, raw) != 0) {
            discard_entry(e);
            raise_error(error_device_io);
        }
        e->buffer_size = 1;
        if (mode == mode_append) e->mode = mode_output;
    } else {
        if (mode == mode_output) e->flags |= flag_truncate_pending;
        if (mode == mode_append) position_for_append(e);
    }
    hold_entry(nullptr);
}

// ---------------------------------------------------------------------------
// Writing out.

static void check_write(ChannelEntry* e, DosResult r, uint16_t asked, bool closing) {
    if (r.error != 0) {
        ErrorCode code = refused_transfer_error(e);
        if (closing) discard_entry(e);
        raise_error(code);
    }
    if (r.value < asked) {
        ErrorCode code = short_write_error(e);
        discard_entry(e);
        raise_error(code);
    }
}

static void write_out(ChannelEntry* e, bool closing) {
    if (!channel_writes(e)) return;
    if (e->flags & flag_truncate_pending) {
        e->flags &= static_cast<uint8_t>(~flag_truncate_pending);
        check_write(e, system_services.write(e->handle, e->buffer, 0), 0, closing);
    }
    uint16_t waiting = e->index;
    e->index = 0;
    if (waiting != 0)
        check_write(e, system_services.write(e->handle, e->buffer, waiting), waiting, closing);
}

void flush_channel(ChannelEntry* entry) { write_out(entry, false); }

void write_block(ChannelEntry* entry) {
    entry->index = 0;
    DosResult r = system_services.write(entry->handle, entry->buffer, channel_buffer_size);
    check_write(entry, r, channel_buffer_size, false);
}

void write_direct(ChannelEntry* entry, const uint8_t* bytes, uint16_t count) {
    check_write(entry, system_services.write(entry->handle, bytes, count), count, false);
}

uint16_t fill_channel(ChannelEntry* entry) {
    DosResult r = system_services.read(entry->handle, entry->buffer, entry->buffer_size);
    if (r.error != 0) raise_error(refused_transfer_error(entry));
    return r.value;
}

// ---------------------------------------------------------------------------
// Length: three pointer moves, so that the position is kept.

KUTAVRIN_OPERATION int32_t channel_length(int number) {
    NOTE_CALL_SITE();
    ChannelEntry* e = find_channel(number);
    if (e == nullptr) raise_error(error_bad_file_name_or_number);
    flush_channel(e);
    uint32_t position = seek_or_fail(e->handle, seek_from_current, 0).value;
    uint32_t size = seek_or_fail(e->handle, seek_from_end, 0).value;
    seek_or_fail(e->handle, seek_from_start, static_cast<int32_t>(position));
    return static_cast<int32_t>(size);
}

// ---------------------------------------------------------------------------
// Closing.

// A device channel writes out too: its one-byte buffer may still hold the
// last byte written to it.
static void close_entry(ChannelEntry* e) {
    hold_entry(e);
    write_out(e, true);
    if (system_services.close(e->handle) != 0) {
        ErrorCode code = refused_transfer_error(e);
        remove_entry(e);
        raise_error(code);
    }
    remove_entry(e);
}

KUTAVRIN_OPERATION void close_channel(int number) {
    NOTE_CALL_SITE();
    ChannelEntry* e = find_channel(number);
    if (e != nullptr) close_entry(e);
}

void close_all_keeping_call_site() {
    while (table != nullptr) close_entry(table);
}

KUTAVRIN_OPERATION void close_all() {
    NOTE_CALL_SITE();
    close_all_keeping_call_site();
}

// ---------------------------------------------------------------------------
// Deleting: by search, so that a wildcard deletes every ordinary file it
// matches and hidden or system files are left alone.

static uint8_t search_record[search_record_size];

KUTAVRIN_OPERATION void delete_file(const char* name) {
    NOTE_CALL_SITE();
    QualifiedName q;
    qualify_name(name, &q);
    uint8_t dir_length = 0;
    for (uint8_t i = 0; q.text[i] != 0; i++)
        if (q.text[i] == '\\' || q.text[i] == '/') dir_length = static_cast<uint8_t>(i + 1);

    system_services.set_transfer_address(search_record);
    if (system_services.find_first(q.text, 0) != 0) raise_error(error_file_not_found);
    do {
        char path[qualified_name_max + 1];
        uint8_t n = 0;
        for (; n < dir_length; n++) path[n] = q.text[n];
        for (const uint8_t* f = search_record + search_record_name; *f != 0; f++) {
            if (n >= qualified_name_max) raise_error(error_bad_file_name);
            path[n++] = static_cast<char>(*f);
        }
        path[n] = 0;
        for (ChannelEntry* e = table; e != nullptr; e = e->next)
            if (names_equal(e->name, path)) raise_error(error_file_already_open);
        uint8_t err = system_services.remove(path);
        if (err != 0) raise_error(delete_error(err));
    } while (system_services.find_next() == 0);
}
