// Decoding of a multipart/form-data request body (RFC 7578) into an entry
// list, with uploaded files written to a directory.
//
// The decoder is line-driven and parses little: the field name stands at a
// fixed place in each part's first header line, a file part is one whose first
// line holds filename=", other part headers are skipped, and any line that
// contains the boundary text ends a part. Deliberate departures from RFC 7578
// and RFC 2046: the boundary is taken as everything after "boundary=" in the
// content type (not unquoted, not cut at a ";"), a delimiter is any line that
// holds it anywhere (not only "--" boundary at the start of a line), the first
// line of the body is dropped unseen, lines after the closing delimiter are
// read as further parts, names are not unescaped, and a part's Content-Type
// is not looked at. A malformed body is never reported; the result is simply
// the number of entries added.
//
// Uploads are written to the upload directory ("/tmp" on the CGI surface) as
// they are read, under the last path component of the name the client sent.
// An upload only ever creates a file: it is created owner-only (0600), and a
// name that is taken in any way (an existing file, a symbolic link, even a
// dangling one, a FIFO, a directory) is left exactly as it is: never
// followed, opened, emptied or appended to. A file part that is not stored
// (name taken, name empty, "." or "..", a directory that does not let the file
// be created, or no upload directory) keeps its entry with the stored file
// name, and its content becomes a second entry under the same field name. So
// a file part's entry followed by a second entry of the same field name is how
// the decoder says the file was not stored; a stored file adds one entry only.
//
// Only a line and the line held back before it are in memory; a plain field's
// value grows in memory as it arrives.
//
// On the CGI surface (`decode_multipart_form`, `read_body_line`) standard input
// is shared: bytes read ahead for one of them are handed to the other first,
// so both see the same lines. Nothing else should read standard input after
// this module has started on it, except through `standard_input_source`. The
// list's strings are copies owned by the list (see entry_list.h).
#pragma once

#include "entry_list.h"
#include "form_reader.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fills a new `list` from the body on standard input (read to its end);
// returns the number of entries added, 0 when CONTENT_LENGTH is unset (then
// nothing is read and the list is untouched). Lower-cases HTTP_USER_AGENT in
// the environment when a file part arrives. Uploads go to "/tmp".
int decode_multipart_form(entry_list* list);
// The same as `decode_multipart_form`.
int read_multipart_form(entry_list* list);
// Reads one line of standard input, LF included, of at most `capacity` bytes
// into `buffer`; returns the number of bytes stored (0 at end of input, or for
// a null buffer or a capacity below 1). The buffer is not terminated. Input is
// read ahead in 64 KiB blocks; without memory for one, input reads as ended.
int read_body_line(char* buffer, int capacity);
// Lower-cases A-Z in place and returns `text` (null stays null).
char* lowercase_ascii(char* text);

typedef struct multipart_decoding multipart_decoding;

struct multipart_decoding {
    int entries;    // entries added
    int file_parts; // parts whose first line named a file, stored or not
};

// The decoder itself, with no global state: reads `body` until it ends or
// `max_bytes` bytes have been taken (UINT64_MAX: to its end; no more is ever
// asked of the source), takes the boundary from `content_type` (null, or no
// "boundary=": no part ends before the input does), the Windows file name rule
// from `user_agent` (compared lower-cased, never changed; null reads as empty),
// and stores files in `upload_directory` (null: no file is stored).
multipart_decoding decode_multipart_source(entry_list* list, form_body_source body, uint64_t max_bytes,
                                           const char* content_type, const char* user_agent,
                                           const char* upload_directory);
// `decode_multipart_source` on descriptor `input`, read to its end (descriptor
// 0 through `standard_input_source`); returns the number of entries added. The
// descriptor stays open and belongs to the caller.
int decode_multipart_body(entry_list* list, int input, const char* content_type, const char* user_agent,
                          const char* upload_directory);

// Standard input as a body source: what `read_body_line` has read ahead comes
// first, then descriptor 0 is read directly, nothing ahead.
form_body_source standard_input_source(void);
// Lower-cases HTTP_USER_AGENT in the environment, as the CGI surface does when
// a file part arrives; an unset variable stays unset, and a value stays as it
// was when memory for its copy cannot be had.
void lowercase_user_agent_variable(void);

#ifdef __cplusplus
}
#endif
