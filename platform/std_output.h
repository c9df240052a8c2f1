// Standard output of a CGI answer, with the text mode this OS does not have.
//
// The answer starts in text mode: every line feed written goes out as CR LF.
// After `stdout_set_raw_mode` bytes go out unchanged, which a GIF needs. The
// switch is one way, for the life of the process. Writes are not buffered here:
// each call hands its bytes to the system before it returns, so an exit right
// after a write loses nothing and nothing else ever shares this stream.
// C stdio's `stdout` must not be used beside these functions.
//
// Installed with the form input library, whose HTML writers go out through it,
// for the programs that write their answers beside them: C as well as C++,
// with C linkage, and nothing here throws.
#pragma once

#include <stddef.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Writes `size` bytes (translated in text mode); 0 when all went out, -1 when a
// write failed (the rest is then dropped).
int stdout_write(const void* data, size_t size);
// Writes a zero-terminated text; as `stdout_write`.
int stdout_puts(const char* text);
// Formatted printing through `stdout_write`; the number of bytes formatted
// (before translation), or -1. A text of 512 bytes or more is formatted on
// the heap: -1, with nothing written, when that memory cannot be had.
#if defined(__GNUC__)
int stdout_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
#else
int stdout_printf(const char* format, ...);
#endif

void stdout_set_raw_mode(void);
bool stdout_is_raw_mode(void);
// Nothing is held back, so there is nothing to flush; kept so that the answer's
// last step reads as it is meant: everything is out. Returns 0.
int stdout_flush(void);

#ifdef __cplusplus
}
#endif
