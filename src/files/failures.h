// Which failure of the operating system becomes which ErrorCode. Only the
// file channels use this. The failures whose report does not depend on what
// the system said are decided beside their calls: failures.cpp lists them.
#ifndef KUTAVRIN_FAILURES_H
#define KUTAVRIN_FAILURES_H

#include "files/channels.h"
#include "platform/platform.h"

ErrorCode access_denied_error();
ErrorCode refused_transfer_error(const ChannelEntry* entry);
ErrorCode open_error(OpenMode mode, uint8_t dos_error);
ErrorCode other_open_error(OpenMode mode, uint8_t dos_error);
ErrorCode create_error(OpenMode mode, uint8_t dos_error);
ErrorCode delete_error(uint8_t dos_error);
ErrorCode short_write_error(const ChannelEntry* entry);
ErrorCode critical_error_code(CriticalError e);

// Start-up: the DOS version decides whether extended errors exist.
void read_dos_version();

#endif
