/* Every function of the libraries' C surface, named from C and linked by the
 * C compiler against the archives: a function that lost its C linkage (a
 * public header without its extern "C" block around it) is a name the linker
 * cannot find, and the build fails here. Run, it prints how many it named. */
#include <pembrix/cgi/cookies.h>
#include <pembrix/cgi/entry_list.h>
#include <pembrix/cgi/form_input.h>
#include <pembrix/cgi/form_reader.h>
#include <pembrix/cgi/html_diagnostics.h>
#include <pembrix/cgi/multipart.h>
#include <pembrix/cgi/url_encoded.h>
#include <pembrix/platform/std_output.h>
#include <pembrix/util/date_time.h>
#include <pembrix/util/file_ops.h>
#include <pembrix/util/settings_file.h>

#include <stddef.h>

/* One pointer type for every entry: C allows converting between function pointer types, so
   functions of any signature fit in one array. None of them is ever called through it. */
typedef void (*any_function)(void);

/* Entries follow the header groups included above. A function added to a header is only checked
   once it is listed here. Taking each address is what makes the C link need the symbol; a
   declaration alone would not. */
static const any_function functions[] = {
    /* cgi/entry_list.h */
    (any_function)entry_list_init, (any_function)entry_list_insert_after, (any_function)entry_list_clear,
    (any_function)entry_node_next, (any_function)entry_list_is_position, (any_function)entry_list_holds_node,
    (any_function)entry_list_for_each, (any_function)entry_list_value, (any_function)entry_list_values,
    (any_function)entry_list_name, (any_function)entry_list_names, (any_function)entry_list_has,
    (any_function)entry_list_value_empty, (any_function)entry_list_all_empty, (any_function)copy_string,
    (any_function)backslash_escape,
    /* cgi/cookies.h */
    (any_function)decode_cookie_text, (any_function)decode_cookies,
    /* cgi/form_input.h */
    (any_function)read_form_input, (any_function)read_console_input, (any_function)read_post_body,
    (any_function)read_query_string,
    /* cgi/form_reader.h */
    (any_function)form_memory_source, (any_function)read_form, (any_function)read_form_console_line,
    (any_function)read_form_post_body,
    /* cgi/html_diagnostics.h */
    (any_function)print_cgi_environment, (any_function)print_entry_listing, (any_function)client_accepts_images,
    (any_function)escape_angle_brackets, (any_function)copy_substring,
    /* cgi/multipart.h */
    (any_function)decode_multipart_form, (any_function)read_multipart_form, (any_function)read_body_line,
    (any_function)lowercase_ascii, (any_function)decode_multipart_source, (any_function)decode_multipart_body,
    (any_function)standard_input_source, (any_function)lowercase_user_agent_variable,
    /* cgi/url_encoded.h */
    (any_function)decode_url_encoded, (any_function)percent_decode, (any_function)hex_pair_value,
    /* platform/std_output.h */
    (any_function)stdout_write, (any_function)stdout_puts, (any_function)stdout_printf, (any_function)stdout_set_raw_mode,
    (any_function)stdout_is_raw_mode, (any_function)stdout_flush,
    /* util/date_time.h */
    (any_function)timer_start, (any_function)timer_expired, (any_function)timer_elapsed, (any_function)timer_remaining,
    (any_function)timer_start_at, (any_function)timer_expired_at, (any_function)timer_elapsed_at,
    (any_function)timer_remaining_at, (any_function)is_valid_date, (any_function)in_range, (any_function)parse_date,
    (any_function)parse_time_of_day, (any_function)format_date, (any_function)format_time, (any_function)format_date_time,
    (any_function)format_duration, (any_function)local_date_time_to_time,
    /* util/file_ops.h */
    (any_function)copy_file, (any_function)move_file, (any_function)delete_file, (any_function)delete_matching_names,
    (any_function)delete_matching_files, (any_function)count_matching_files, (any_function)find_oldest_file,
    (any_function)file_exists, (any_function)file_size, (any_function)ensure_file, (any_function)file_modified_time,
    (any_function)drive_number, (any_function)free_disk_space, (any_function)write_string, (any_function)write_line,
    (any_function)append_string_to_file, (any_function)append_line_to_file, (any_function)write_file,
    (any_function)append_to_file, (any_function)packed_date_time_to_time,
    /* util/settings_file.h */
    (any_function)read_line, (any_function)read_setting, (any_function)read_setting_from_file, (any_function)find_setting,
    (any_function)substring_position, (any_function)current_time,
};

/* The check is the link itself. Running only reports the count and returns 0 whatever it finds. */
int main(void)
{
    /* The address of a defined function is never null, so named ends as the number of entries, the
       array's size divided by one entry's. */
    size_t named = 0;
    for (size_t i = 0; i < sizeof functions / sizeof functions[0]; ++i)
        named += functions[i] != NULL;
    /* The count goes out through stdout_printf, itself one of the listed functions, with %zu
       matching the size_t. */
    stdout_printf("%zu functions with C linkage\n", named);
    return 0;
}
