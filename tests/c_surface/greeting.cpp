// The same kind of CGI program in C++, as README shows it: the functions are
// the same, and a C++ program also has find_setting on a std::string_view,
// here to look two keys up in a settings file read once. It greets the
// visitor with the greeting of greeting.INI (in the working directory) and
// tells the length of a session in Czech.
#include <pembrix/cgi/entry_list.h>
#include <pembrix/cgi/form_input.h>
#include <pembrix/cgi/html_diagnostics.h>
#include <pembrix/platform/std_output.h>
#include <pembrix/util/date_time.h>
#include <pembrix/util/settings_file.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

int main()
{
    entry_list form;
    read_form_input(&form); // input it cannot accept ends the process

    std::ifstream file("greeting.INI", std::ios::binary);
    const std::string settings{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    char greeting[80] = "Hello"; // the defaults, kept when a key is absent
    char session[16] = "1800";
    find_setting(settings, "greeting", greeting, sizeof greeting);
    find_setting(settings, "session", session, sizeof session);

    stdout_puts("Content-type: text/html\n\n");
    const char* name = entry_list_value(&form, "name");
    const std::unique_ptr<char, decltype(&std::free)> safe(escape_angle_brackets(name != nullptr ? name : "stranger"),
                                                           &std::free);
    stdout_printf("<p>%s, %s.</p>\n", greeting, safe != nullptr ? safe.get() : "");
    char span[64];
    format_duration(static_cast<uint32_t>(std::strtoul(session, nullptr, 10)), span, sizeof span);
    stdout_printf("<p>Session: %s</p>\n", span);

    entry_list_clear(&form);
    return 0;
}
