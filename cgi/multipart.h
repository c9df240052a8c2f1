// Decoding of a multipart/form-data request body read from standard input.
//
// The decoder is line-driven and parses little: the field name stands at a
// fixed place in each part's first header line, a file part is one whose first
// line holds filename=", other part headers are skipped, and any line that
// contains the boundary text ends a part. It does not unquote the boundary,
// unescape names or look at a part's Content-Type; a malformed body is never
// reported, the result is simply the number of entries added.
//
// Uploaded files are written to the upload directory "/tmp" as they are read,
// under the last path component of the name the client sent; the file is
// created owner-only (0600), never through a symbolic link, and an existing
// file is reused (emptied) only when it is an ordinary, singly linked file of
// this user. A file that cannot be written that way is kept as a second entry
// holding its content instead. Only a line and the line held back before it
// are in memory; a plain field's value grows in memory as it arrives.
//
// Standard input is read in large blocks by one reader inside this module,
// shared by `read_body_line` and the decoder, so both see the same lines; it
// reads ahead of the line it hands out, so nothing else should read standard
// input after this module has started on it. The list's strings are copies
// owned by the list (see entry_list.h).
#pragma once

struct entry_list;

// Fills a new `list` from the body on standard input (read to its end);
// returns the number of entries added, 0 when CONTENT_LENGTH is unset (then
// nothing is read and the list is untouched). Lower-cases HTTP_USER_AGENT in
// the environment when a file part arrives.
int decode_multipart_form(entry_list* list);
// The same as `decode_multipart_form`.
int read_multipart_form(entry_list* list);
// Reads one line of standard input, LF included, of at most `capacity` bytes
// into `buffer`; returns the number of bytes stored (0 at end of input, or for
// a null buffer or a capacity below 1). The buffer is not terminated.
int read_body_line(char* buffer, int capacity);
// Lower-cases A-Z in place and returns `text` (null stays null).
char* lowercase_ascii(char* text);

// The decoder itself, for callers that hold the body elsewhere: reads `input`
// to its end (descriptor 0 through the shared standard-input reader), takes the
// boundary from `content_type` (null: no boundary, so no part ends before the
// input does), the Windows file name rule from `user_agent` (compared
// lower-cased; null reads as empty), and writes files into `upload_directory`
// (null: no file is written). Returns the number of entries added; the input
// descriptor stays open and belongs to the caller.
int decode_multipart_body(entry_list* list, int input, const char* content_type,
                          const char* user_agent, const char* upload_directory);
