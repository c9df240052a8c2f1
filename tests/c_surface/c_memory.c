/* The C surface when memory is refused: C code cannot catch a C++
 * exception, so a library function that let one out would end this program.
 * Each call below is made again and again, with the 1st, 2nd, 3rd ...
 * allocation of the call refused, until a run refuses nothing; every refused
 * run must end with one of the call's documented failure results (or its
 * success, when the refusal was survived), and the final run must succeed.
 *
 * Allocations are refused by this program's own malloc, which the C library,
 * the C++ runtime's operator new and the libraries all call; it hands
 * everything else to the C library's allocator. (A sanitizer has a malloc of
 * its own: the sanitizer build leaves this program out.)
 *
 * Prints one line per call to standard error: "<call>: ok" or what went
 * wrong. Standard output gets only what the output calls wrote.
 *
 *   c_memory DIRECTORY   (an empty directory to work in)
 * with standard input holding one line ("line one\n"). */
#include <pembrix/cgi/cookies.h>
#include <pembrix/cgi/entry_list.h>
#include <pembrix/cgi/form_reader.h>
#include <pembrix/cgi/multipart.h>
#include <pembrix/cgi/url_encoded.h>
#include <pembrix/platform/std_output.h>
#include <pembrix/util/file_ops.h>
#include <pembrix/util/settings_file.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* glibc's own allocator, under the malloc that programs may replace. */
void* __libc_malloc(size_t size); // NOLINT(bugprone-reserved-identifier): glibc's name

/* Volatile: the compiler takes malloc for the C library's and would drop a
 * store that only this malloc reads (arming around a call of setenv, say). */
static volatile long refuse_at; /* the allocation to refuse, counted from 1 */
static volatile long allocations;
static volatile int refused;
static volatile int armed; /* only the library call is counted, not the checks around it */

void* malloc(size_t size)
{
    if (armed && ++allocations == refuse_at) {
        refused = 1;
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}

static char directory[1024];
static int failures;

/* A name in the directory; two at a time (a copy's source and destination). */
static const char* path(const char* name)
{
    static char paths[2][1200];
    static int next;
    char* buffer = paths[next];
    next = 1 - next;
    (void)snprintf(buffer, sizeof paths[0], "%s/%s", directory, name);
    return buffer;
}

static void report(const char* text)
{
    (void)write(STDERR_FILENO, text, strlen(text));
}

static void make_file(const char* name, const char* text)
{
    (void)write_file(path(name), text, strlen(text));
}

/* One call of the library; its result. */
typedef int (*call)(void);
/* Whether a result is allowed after a refusal, and after none. */
typedef int (*judge)(int result);

static void survive(const char* label, call attempt, judge refused_result, judge final_result)
{
    char line[256];
    for (long at = 1;; ++at) {
        allocations = 0;
        refused = 0;
        refuse_at = at;
        armed = 1;
        const int result = attempt();
        armed = 0;
        if (!refused) {
            if (!final_result(result)) {
                (void)snprintf(line, sizeof line, "%s: result %d with every allocation granted\n", label, result);
                report(line);
                ++failures;
                return;
            }
            (void)snprintf(line, sizeof line, "%s: ok\n", label);
            report(line);
            return;
        }
        if (!refused_result(result) && !final_result(result)) {
            (void)snprintf(line, sizeof line, "%s: result %d with allocation %ld refused\n", label, result, at);
            report(line);
            ++failures;
            return;
        }
    }
}

static int is_zero(int result) { return result == 0; }
static int is_one(int result) { return result == 1; }
static int is_two(int result) { return result == 2; }
static int is_failure(int result) { return result == -1; }
static int is_zero_or_failure(int result) { return result == 0 || result == -1; }
static int at_most_two(int result) { return result >= 0 && result <= 2; }
static int decoded_or_stopped(int result) { return result == -1 || (result >= 0 && result <= 2); }

/* stdout_printf: a text of 512 bytes or more is formatted on the heap. */
static char long_text[600];
static int print_long_text(void)
{
    return stdout_printf("%s\n", long_text);
}
static int printed_whole(int result) { return result == (int)sizeof long_text; }

static int look_setting_up(void)
{
    char value[32] = "";
    const int found = read_setting_from_file(path("site.INI"), "colour", value, sizeof value);
    return found == 1 && strcmp(value, "FF0000") != 0 ? -2 : found;
}

static int count_logs(void) { return count_matching_files(path("*.log")); }

static int find_oldest_log(void)
{
    char name[64];
    uint32_t time = 0;
    const int result = find_oldest_file(path("*.log"), name, sizeof name, &time);
    if (result == 0 && name[0] != '\0' && strcmp(name, "a.log") != 0)
        return -2;
    return result;
}

/* A run that reports -1 has deleted nothing, and so has one that could not
 * read the directory (which has no matches then, and reports 0): both
 * temporary files are there until a run deletes them. The result is 3 for a
 * 0 with nothing deleted. */
static int delete_temporaries(void)
{
    const int result = delete_matching_files(path("*.tmp"));
    armed = 0;
    const int left = count_matching_files(path("*.tmp"));
    if (result == 0)
        return left == 0 ? 0 : left == 2 ? 3 : -2;
    return result == -1 && left == 2 ? -1 : -2;
}
static int deleted_none(int result) { return result == -1 || result == 3; }

/* The destination's directory is made on the way, a level the copy adds. */
static int copy_into_new_folder(void)
{
    (void)unlink(path("copies/site.INI"));
    (void)rmdir(path("copies"));
    return copy_file(path("site.INI"), path("copies/site.INI"));
}

static int read_first_line(void)
{
    char line[64];
    const int length = read_body_line(line, (int)sizeof line);
    return length == 0 || (length == 9 && memcmp(line, "line one\n", 9) == 0) ? length : -2;
}
static int is_nine(int result) { return result == 9; }

static const char multipart_body[] = "--XyZ\r\n"
                                     "Content-Disposition: form-data; name=\"name\"\r\n"
                                     "\r\n"
                                     "Eva\r\n"
                                     "--XyZ\r\n"
                                     "Content-Disposition: form-data; name=\"topic\"\r\n"
                                     "\r\n"
                                     "forms\r\n"
                                     "--XyZ--\r\n";

static int decode_multipart(void)
{
    const int input = open(path("body"), O_RDONLY);
    entry_list list;
    const int entries =
        decode_multipart_body(&list, input, "multipart/form-data; boundary=XyZ", "Mozilla (Windows)", NULL);
    entry_list_clear(&list);
    (void)close(input);
    return entries;
}

static int lowercase_agent(void)
{
    armed = 0;
    (void)setenv("HTTP_USER_AGENT", "Mozilla (Windows)", 1);
    armed = 1;
    lowercase_user_agent_variable();
    const char* agent = getenv("HTTP_USER_AGENT");
    if (agent != NULL && strcmp(agent, "mozilla (windows)") == 0)
        return 1;
    return agent != NULL && strcmp(agent, "Mozilla (Windows)") == 0 ? 0 : -2;
}

static int decode_query(void)
{
    entry_list list;
    const int entries = decode_url_encoded(&list, "name=Eva&topic=forms");
    entry_list_clear(&list);
    return entries;
}

static int decode_cookie_header(void)
{
    entry_list list;
    entry_list_init(&list);
    const int entries = decode_cookie_text(&list, "away=90061; theme=dark");
    entry_list_clear(&list);
    return entries;
}

static int read_get_form(void)
{
    const cgi_variables variables = {"GET", "name=Eva&topic=forms", NULL, NULL, NULL};
    const form_body_source nothing = {NULL, NULL};
    const form_diagnostics silent = {NULL, NULL};
    entry_list list;
    const form_reading reading = read_form(&variables, nothing, silent, NULL, &list);
    entry_list_clear(&list);
    return reading.rejection != NULL ? -2 : reading.result;
}

int main(int argc, char** argv)
{
    if (argc != 2 || strlen(argv[1]) >= sizeof directory) {
        report("usage: c_memory DIRECTORY\n");
        return 2;
    }
    memcpy(directory, argv[1], strlen(argv[1]) + 1);
    memset(long_text, 'x', sizeof long_text - 1);
    make_file("site.INI", "header=Hits\r\ncolour=FF0000\r\n");
    make_file("a.log", "");
    make_file("b.log", "");
    make_file("one.tmp", "");
    make_file("two.tmp", "");
    make_file("body", multipart_body);

    survive("stdout_printf", print_long_text, is_failure, printed_whole);
    survive("read_setting_from_file", look_setting_up, is_zero, is_one);
    survive("count_matching_files", count_logs, is_zero_or_failure, is_two);
    survive("find_oldest_file", find_oldest_log, is_zero_or_failure, is_zero);
    survive("delete_matching_files", delete_temporaries, deleted_none, is_zero);
    survive("copy_file", copy_into_new_folder, is_zero, is_one);
    survive("read_body_line", read_first_line, is_zero, is_nine);
    survive("decode_multipart_body", decode_multipart, at_most_two, is_two);
    survive("lowercase_user_agent_variable", lowercase_agent, is_zero, is_one);
    survive("decode_url_encoded", decode_query, decoded_or_stopped, is_two);
    survive("decode_cookie_text", decode_cookie_header, at_most_two, is_two);
    survive("read_form", read_get_form, decoded_or_stopped, is_two);
    return failures == 0 ? 0 : 1;
}
