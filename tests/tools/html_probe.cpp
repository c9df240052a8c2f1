// Runs one HTML writer so that a test can capture its standard output.
//   html_probe environment                 the CGI environment dump
//   html_probe listing [name value]...     the listing of a list of those pairs
#include "cgi/entry_list.h"
#include "cgi/html_diagnostics.h"

#include <cstring>

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "environment") == 0) {
        print_cgi_environment();
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "listing") == 0 && argc % 2 == 0) {
        entry_list list{};
        entry_list_init(&list);
        entry_node* position = list.head;
        for (int i = 2; i + 1 < argc; i += 2)
            position = entry_list_insert_after(&list, position, form_entry{argv[i], argv[i + 1]});
        print_entry_listing(&list);
        entry_list_clear(&list);
        return 0;
    }
    return 2;
}
