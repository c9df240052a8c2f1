// Decoding of a multipart/form-data request body read from standard input.
//
// The decoder is line-driven and parses little: the field name stands at a
// fixed place in each part's first header line, a file part is one whose first
// line holds filename=", other part headers are skipped, and any line that
// contains the boundary text ends a part. Uploaded files are written to the
// upload directory "/tmp" as they are read, under the last path component of
// the name the client sent; the file is created owner-only (0600), never
// through a symbolic link, and an existing file is reused (emptied) only when
// it is an ordinary file of this user. A file that cannot be written that way
// is kept as a second entry holding its content instead.
#pragma once

struct entry_list;

// Fills a new `list` from the body on standard input (read to its end);
// returns the number of entries added, 0 when CONTENT_LENGTH is unset.
int decode_multipart_form(entry_list* list);
// The same as `decode_multipart_form`.
int read_multipart_form(entry_list* list);
// Reads one line of standard input, LF included, of at most `capacity` bytes
// into `buffer`; returns the number of bytes stored (0 at end of input). The
// buffer is not terminated.
int read_body_line(char* buffer, int capacity);
// Lower-cases A-Z in place and returns `text`.
char* lowercase_ascii(char* text);

// The decoder itself, for callers that hold the body elsewhere: reads `input`
// to its end, takes the boundary from `content_type` and the Windows file name
// rule from `user_agent` (already lower-cased; null reads as empty), and writes
// files into `upload_directory`. Used by `decode_multipart_form` with standard
// input, the CGI variables and "/tmp".
int decode_multipart_body(entry_list* list, int input, const char* content_type,
                          const char* user_agent, const char* upload_directory);
