// The CGI form input reader: turns one request's input into an entry list.
//
// It picks the source from the CGI environment (a multipart body, a POST body,
// the GET query string, or one line typed at a console when REQUEST_METHOD is
// unset) and has it decoded. Input it cannot accept is rejected with one line
// on standard error beginning "caught by formkit: " and exit status 1; nothing
// is ever written to standard output. It does not look at CONTENT_TYPE beyond
// spotting multipart bodies: every other body is read as url-encoded text.
// Texts returned here are heap strings the caller releases with `free`.
//
// This is the surface for a one-shot CGI process: the form reader core
// (form_reader.h), which reports instead of ending the process, run on the
// environment, standard input, standard error, with no limit and uploads into
// "/tmp".
#pragma once

#include "entry_list.h"

#ifdef __cplusplus
extern "C" {
#endif

// Makes `list` empty and fills it; returns the result of the decoder that ran,
// or -1 with an empty list when the text could not be held in memory.
int read_form_input(entry_list* list);
// Prompts on standard error, reads one line of standard input (LF not kept,
// end of input ends it) and echoes it there; null when memory is short.
char* read_console_input(void);
// Exactly CONTENT_LENGTH bytes of standard input (nothing beyond them is read);
// an empty text when CONTENT_LENGTH is unset, not a number or not positive.
// A short body, or one that memory cannot hold, ends the process.
char* read_post_body(void);
// A copy of QUERY_STRING (null when memory is short); an unset QUERY_STRING
// ends the process.
char* read_query_string(void);

#ifdef __cplusplus
}
#endif
