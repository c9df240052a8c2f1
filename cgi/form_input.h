// The CGI form input reader: turns one request's input into an entry list.
//
// It picks the source from the CGI environment (a multipart body, a POST body,
// the GET query string, or one line typed at a console when REQUEST_METHOD is
// unset) and has it decoded. Input it cannot accept is rejected with one line
// on standard error beginning "caught by formkit: " and exit status 1; nothing
// is ever written to standard output. Texts returned here are heap strings the
// caller releases with `std::free`.
#pragma once

struct entry_list;

// Fills a new `list`; returns the result of the decoder that ran.
int read_form_input(entry_list* list);
// Prompts on standard error and reads one line from standard input.
char* read_console_input();
// Exactly CONTENT_LENGTH bytes of standard input, or the process ends.
char* read_post_body();
// A copy of QUERY_STRING, or the process ends.
char* read_query_string();
