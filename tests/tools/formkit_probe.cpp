// Runs the form input reader once and reports on standard error, after the
// reader's own messages, what it produced: a line "--- probe ---", the result,
// each entry, and whatever standard input the reader left unread. Texts are
// written as <length>:<bytes> so that any byte, a line feed included, can be
// compared exactly.
#include "cgi/entry_list.h"
#include "cgi/form_input.h"
#include "platform/sys_io.h"

#include <string>
#include <string_view>

namespace {

void append_field(std::string& out, std::string_view text)
{
    out += std::to_string(text.size());
    out += ':';
    out += text;
}

} // namespace

int main()
{
    entry_list list{};
    int result = read_form_input(&list);

    std::string report = "--- probe ---\nresult " + std::to_string(result) + "\n";
    for (const entry_node* node = list.head; node != nullptr; node = entry_node_next(node)) {
        report += "entry ";
        append_field(report, node->name);
        report += ' ';
        append_field(report, node->value);
        report += '\n';
    }
    entry_list_clear(&list);

    std::string rest;
    char block[4096];
    for (ssize_t n = 0; (n = sys_read(0, block, sizeof block)) > 0;)
        rest.append(block, static_cast<size_t>(n));
    report += "unread ";
    append_field(report, rest);
    report += '\n';
    (void)sys_write_full(2, report.data(), report.size());
    return 0;
}
