/* A CGI program in C on Pembrix's libraries, as README shows it: it reads the
 * form (a query or a POST body), greets the visitor by the name the form
 * gives, lists the topics it chose, says in Czech how long the visitor was
 * away (a cookie the site set, in seconds) and lists the cookies. The tests
 * build it against the installed headers and run it. */
#include <pembrix/cgi/cookies.h>
#include <pembrix/cgi/entry_list.h>
#include <pembrix/cgi/form_input.h>
#include <pembrix/cgi/html_diagnostics.h>
#include <pembrix/platform/std_output.h>
#include <pembrix/util/date_time.h>

#include <stdint.h>
#include <stdlib.h>

/* Request data goes into the page with its angle brackets escaped. */
static void put_escaped(const char* format, const char* text)
{
    char* safe = escape_angle_brackets(text);
    stdout_printf(format, safe != NULL ? safe : "");
    free(safe);
}

int main(void)
{
    entry_list form;
    read_form_input(&form); /* input it cannot accept ends the process */
    entry_list cookies;
    entry_list_init(&cookies); /* stays empty without HTTP_COOKIE */
    decode_cookies(&cookies);

    stdout_puts("Content-type: text/html\n\n"); /* each \n goes out as CR LF */
    const char* name = entry_list_value(&form, "name");
    put_escaped("<p>Hello, %s.</p>\n", name != NULL ? name : "stranger");

    const char** topics = entry_list_values(&form, "topic"); /* null when none */
    for (size_t i = 0; topics != NULL && topics[i] != NULL; ++i)
        put_escaped("<p>Topic: %s</p>\n", topics[i]);
    free(topics); /* the array only: its strings belong to the list */

    const char* away = entry_list_value(&cookies, "away");
    if (away != NULL) {
        char span[64];
        format_duration((uint32_t)strtoul(away, NULL, 10), span, sizeof span);
        stdout_printf("<p>Away for %s</p>\n", span);
    }
    print_entry_listing(&cookies);

    entry_list_clear(&form);
    entry_list_clear(&cookies);
    return 0;
}
