/* The form reader core: one request's form input turned into an entry list,
 * for callers that are not a one-shot CGI process (a request core that answers
 * many requests, a FastCGI loop). It makes the same choice of source as
 * read_form_input (form_input.h) and gives the same results, but it takes
 * everything as arguments: the CGI variables as values, the body (or the line
 * typed at a console) from a source, the console prompt and echo into a sink,
 * and limits. It reports a rejection instead of ending the process, writes no
 * environment variable and touches no standard stream, and keeps no state
 * between calls, so calls on different lists may run at the same time.
 * read_form_input is this core with the environment, standard input, standard
 * error, no limit and "/tmp".
 *
 * It does not answer the client: what a rejection becomes (an HTTP status, a
 * log line) is the caller's choice. It does not look at CONTENT_TYPE beyond
 * spotting multipart bodies, as read_form_input does not.
 *
 * Ownership: the entries belong to the list (entry_list_clear, entry_list.h).
 * A rejection text is static. The variables, the source and the sink are
 * used during the call only. Texts that the two readers below hand out are
 * heap strings that the caller releases with free.
 *
 * This header is C as well as C++: plain records (each tag also a type name)
 * and function pointers; the functions have C linkage and never throw. */
#pragma once

#include "entry_list.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct form_body_source form_body_source;
typedef struct form_memory_body form_memory_body;
typedef struct form_diagnostics form_diagnostics;
typedef struct cgi_variables cgi_variables;
typedef struct form_reader_limits form_reader_limits;
typedef struct form_reading form_reading;

/* Where the body, or the console line, comes from. `read` behaves as read(2):
 * it stores at most `size` bytes and returns how many (more than 0), 0 at the
 * end of the input, -1 on a failure, which counts as the end. A null `read`
 * is an empty input. */
struct form_body_source {
    void* context;
    ssize_t (*read)(void* context, char* buffer, size_t size);
};

/* A body already held in memory, read through `form_memory_source`: `size`
 * bytes at `bytes`, of which `taken` have been read so far (start it at 0). */
struct form_memory_body {
    const char* bytes;
    size_t size;
    size_t taken;
};

/* A source that reads `body` from `taken` on; `body` must outlive it. */
struct form_body_source form_memory_source(struct form_memory_body* body);

/* Where the console prompt and echo go (standard error in a CGI process). A
 * null `write` drops them. */
struct form_diagnostics {
    void* context;
    void (*write)(void* context, const char* bytes, size_t size);
};

/* The CGI variables the reader looks at, as the server set them; null means
 * unset. They are read, never changed. */
struct cgi_variables {
    const char* request_method;
    const char* query_string;
    const char* content_type;
    const char* content_length;
    const char* http_user_agent;
};

/* max_body_bytes: the most bytes taken from the source. A POST or multipart
 * request whose CONTENT_LENGTH says more is rejected before anything is read;
 * a multipart body is read up to this many bytes (what follows is left in the
 * source, as if the input ended there); a console line that has not ended
 * within this many bytes (its LF counted) is rejected. UINT64_MAX is no
 * limit: everything reads as read_form_input reads it, a multipart body to
 * the end of the input.
 * upload_directory: where file parts are stored; null stores nothing, and
 * every file part goes down the path of a file that cannot be created
 * (multipart.h). */
struct form_reader_limits {
    uint64_t max_body_bytes;
    const char* upload_directory;
};

/* result: what read_form_input returns for the same input: the url-encoded
 * decoder's result (entries added, or -1 when it stopped early), the number
 * of entries the multipart decoder added, or -1 when the text could not be
 * held in memory; -1 with an empty list for a rejection.
 * rejection: null when the input was accepted; otherwise the exact line that
 * read_form_input writes to standard error before it exits with status 1:
 *   "caught by formkit: REQUEST_METHOD invalid\n"
 *   "caught by formkit: QUERY_STRING is null\n"
 *   "caught by formkit: input length < CONTENT_LENGTH\n"
 * and, with a finite max_body_bytes only:
 *   "caught by formkit: CONTENT_LENGTH too large\n"  (POST or multipart)
 *   "caught by formkit: input line too long\n"       (console line)
 * file_parts: multipart parts that came as file parts, stored or not (the CGI
 * surface lower-cases HTTP_USER_AGENT in the environment when there was
 * one); 0 for every other input. */
struct form_reading {
    int result;
    const char* rejection;
    int file_parts;
};

/* Makes `list` empty and fills it from the request that `variables` describe.
 * A null `variables` has every variable unset (console mode); a null `limits`
 * allows no body byte and stores no file. */
struct form_reading read_form(const struct cgi_variables* variables, struct form_body_source body,
                              struct form_diagnostics diagnostics, const struct form_reader_limits* limits,
                              struct entry_list* list);

/* The console line (console mode): writes the prompt to `diagnostics`, reads
 * one byte at a time up to an LF (not kept) or the end of the input, echoes
 * the line with its length. Sets *text to the line, or to null when memory is
 * short. Returns null, or the rejection of a line that did not end within
 * max_body_bytes bytes (then *text is null). */
const char* read_form_console_line(struct form_body_source source, struct form_diagnostics diagnostics,
                                   uint64_t max_body_bytes, char** text);

/* A url-encoded POST body: exactly CONTENT_LENGTH bytes (parsed as a decimal
 * number: blanks, a sign, digits; saturating) from `source`, nothing beyond
 * them. Sets *text to the body (a zero byte in it ends the text for a
 * decoder), to an empty text when the length is unset, not a number or not
 * positive, or to null when even that cannot be had. Returns null, or the
 * rejection of a length above max_body_bytes (nothing read) or of a body that
 * ends early or that memory cannot hold (then *text is null). */
const char* read_form_post_body(const char* content_length, struct form_body_source source,
                                uint64_t max_body_bytes, char** text);

#ifdef __cplusplus
}
#endif
