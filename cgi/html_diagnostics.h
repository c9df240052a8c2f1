// Small HTML helpers for programs that answer a request with a page: a dump of
// the CGI environment, a listing of an entry list, a test whether the client
// takes images, angle-bracket escaping and a substring copy.
//
// The two writers put request data (entry names and values, QUERY_STRING, the
// user agent and every other CGI variable) into the page, so each of those
// texts goes out with "<" written as "&lt;" and ">" as "&gt;"; no other byte is
// changed ("&" and quotes stay as they are), which is enough to keep a visitor
// from opening a tag but not to make a text safe inside an attribute value.
// The writers write to standard output through std_output (so in text mode each
// LF goes out as CR LF) and never an HTTP header. Strings returned belong to the
// caller, who releases them with `free`.
#pragma once

#include "entry_list.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Writes one line for each of the eighteen CGI/1.1 variables that is set, in a
// fixed order, values escaped; nothing for a variable that is not set. The
// first line opens a paragraph, the CONTENT_LENGTH and HTTP_USER_AGENT lines
// each close one.
void print_cgi_environment(void);
// Writes the entries as an HTML definition list, names and values escaped. A
// null or empty list gives "<dl>\n</dl>\n".
void print_entry_listing(const entry_list* list);
// True when HTTP_ACCEPT contains "image" (case-sensitive); false when it does
// not or when the variable is not set.
bool client_accepts_images(void);
// A new copy of `text` with "<" as "&lt;" and ">" as "&gt;"; null when memory
// is short.
char* escape_angle_brackets(const char* text);
// A new string of at most `length` bytes of `text` from index `start` on. A
// negative start counts from the end as start + length of text - 1 (-1 is the
// last but one character). Null for a null text, a start still negative or
// past the end, or when memory is short. The copy stops at the end of the
// text; a negative length copies nothing.
char* copy_substring(const char* text, int start, int length);

#ifdef __cplusplus
}
#endif
