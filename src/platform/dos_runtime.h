// What a .COM file has no library for, made by the DOS backend itself: the
// memory of the table's allocate and release (here), and the library calls
// that the compiler may emit (memcpy, memmove, memset, the double
// arithmetic), which the program calls by their own names.
#ifndef KUTAVRIN_DOS_RUNTIME_H
#define KUTAVRIN_DOS_RUNTIME_H

#include <stdint.h>

void* dos_allocate(uint16_t size);
void dos_release(void* block);

#endif
