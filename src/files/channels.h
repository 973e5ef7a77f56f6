// File channels: numbered open files with their 512-byte buffers, and name
// qualification. Which failure of the operating system becomes which
// ErrorCode is failures.cpp's (it lists the few fixed ones decided here).
#ifndef KUTAVRIN_CHANNELS_H
#define KUTAVRIN_CHANNELS_H

#include <stdint.h>

#include "errors/errors.h"

using Channel = uint8_t;

enum OpenMode : uint8_t {
    mode_input = 1,
    mode_output = 2,
    mode_append = 8,
};

enum : uint8_t {
    flag_data_ended = 0x01,
    flag_truncate_pending = 0x02,
    flag_character_device = 0x04,
};

enum : uint16_t { channel_buffer_size = 512 };
enum : uint8_t { qualified_name_max = 129 };

struct ChannelEntry {
    ChannelEntry* next;  // table order: ascending channel number
    Channel number;
    uint8_t mode;
    uint16_t handle;
    uint8_t flags;
    uint16_t buffer_size;
    uint16_t held;
    uint16_t index;
    // A block of its own, which the entry releases with itself. The line
    // copy may exchange the buffers of its two channels (line_fast.cpp):
    // each channel still reads and writes through one buffer of its own.
    uint8_t* buffer;
    char name[qualified_name_max + 1];
};

// Output and append both write out their buffer.
inline bool channel_writes(const ChannelEntry* entry) {
    return (entry->mode & (mode_output | mode_append)) != 0;
}

struct QualifiedName {
    char text[qualified_name_max + 1];
    bool wildcard;
};

// Operations that the slot run calls; each notes its call site.
void open_channel(const char* name, int number, OpenMode mode);
int32_t channel_length(int number);
void close_channel(int number);
void close_all();
void delete_file(const char* name);

// For the line copy and the process end; these note no call site.
ChannelEntry* find_channel(int number);
void flush_channel(ChannelEntry* entry);
// flush_channel of an output channel whose buffer holds a whole block and
// whose first write-out has been made: the line copy writes block after
// block, and the tests of a first write-out are not needed for each.
void write_block(ChannelEntry* entry);
uint16_t fill_channel(ChannelEntry* entry);
void write_direct(ChannelEntry* entry, const uint8_t* bytes, uint16_t count);
void close_all_keeping_call_site();

// Start-up, from prepare_process: reads the DOS version that the failure
// rules depend on, and installs the critical-error handler.
void prepare_channels();

void qualify_name(const char* name, QualifiedName* result);

#endif
