/* Compiled as C only, to keep cgi/form_reader.h a header that C code can
 * include: every record and signature in it must mean the same in C. */
#include "cgi/form_reader.h"

struct form_reading form_reader_c_check(const struct cgi_variables* variables, struct form_body_source body,
                                        struct form_diagnostics diagnostics, const struct form_reader_limits* limits,
                                        struct entry_list* list);

struct form_reading form_reader_c_check(const struct cgi_variables* variables, struct form_body_source body,
                                        struct form_diagnostics diagnostics, const struct form_reader_limits* limits,
                                        struct entry_list* list)
{
    return read_form(variables, body, diagnostics, limits, list);
}
