// pembrix-admin: the owner's tool of the Pembrix hit counter. This file only
// reads the command line (CLI11) and hands each command to commands.cpp;
// a command-line error is one line on standard error and exit status 2.
#include "admin/admin_site.h"
#include "admin/commands.h"
#include "admin/output.h"
#include "admin/progress.h"
#include "platform/clock.h"
#include "platform/sys_io.h"

#include <CLI/CLI.hpp>

#include <exception>
#include <new>
#include <string>
#include <unistd.h>

namespace {

// Every message goes to standard error with the program's prefix and a newline; a failed write is
// ignored, as there is nowhere left to report it.
void say(const std::string& line)
{
    const std::string text = "pembrix-admin: " + line + "\n";
    (void)sys_write_full(STDERR_FILENO, text.data(), text.size());
}

// A validator for the times an owner types: the parsed moment is kept aside,
// CLI11 keeps the text.
CLI::Validator moment_validator()
{
    // CLI11 treats an empty returned string as success and any other as the error to show, so
    // parse_moment's own message reaches the owner.
    return CLI::Validator(
        // CLI11 hands its validators a text they may change; this one only reads it.
        // cppcheck-suppress constParameter
        [](std::string& text) -> std::string {
            typed_moment moment;
            std::string error;
            return parse_moment(text, &moment, &error) ? std::string() : error;
        },
        "DATE", "");
}

// Empty when the option was not given; otherwise the text is parsed again, which cannot fail
// because the same text passed moment_validator during parsing.
std::optional<typed_moment> moment_of(const CLI::Option* option, const std::string& text)
{
    if (option->count() == 0)
        return std::nullopt;
    typed_moment moment;
    std::string error;
    (void)parse_moment(text, &moment, &error); // checked by the validator
    return moment;
}

// Holds every value any subcommand can set; only one subcommand runs, so shared fields such as
// page, format and by hold that one's values.
struct command_line {
    std::string settings;
    std::string page;
    // These defaults are what capture_default_str shows in --help and what is used when an option
    // is left out.
    std::string format = "table";
    std::string by;
    std::string since;
    std::string until;
    std::string out;
    std::string file;
    std::string import_format = "auto";
    std::string export_format = "csv";
    std::string sort = "page";
    bool reverse = false;
    // Extra windows for stats in seconds; take_all keeps every value given, and the check limits
    // each to 1 to 2147483647, the int32_t maximum.
    std::vector<int32_t> windows;
    uint64_t start = 0;
    std::string at;
    // Seconds reset waits for late writers, checked to lie in 0 to 60.
    double grace = 2.0;
    int width = 800;
    int height = 360;
};

constexpr const char* date_help =
    "YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS (local time, TZ) or @SECONDS since 1970";

// Gives history, chart and report the same --since and --until, each with its own Option handles
// so moment_of can tell whether that subcommand's options were given.
void add_range(CLI::App* command, command_line& line, CLI::Option** since, CLI::Option** until)
{
    *since = command->add_option("--since", line.since, std::string("first moment counted: ") + date_help)
                 ->check(moment_validator());
    *until = command->add_option("--until", line.until,
                                 "last moment counted (a date alone: to the end of that day)")
                 ->check(moment_validator());
}

int run(int argc, char** argv)
{
    command_line line;
    // Filled in before the option is added so capture_default_str shows it; it may be empty, which
    // is tested after parsing.
    line.settings = default_settings_path();
    CLI::App app{"pembrix-admin: the site owner's tool of the Pembrix hit counter: pages, history, charts, "
                 "a report, imports, resets and checks of the hit logs."};
    app.name("pembrix-admin");
    app.set_version_flag("--version", "pembrix-admin 0.1.0");
    app.add_option("--settings", line.settings,
                   "the counter's settings file (default: pembrix.INI beside the installed pembrix.cgi)")
        ->capture_default_str();
    // Exactly one subcommand per run; fallthrough lets --settings come after the subcommand and
    // still reach the main app.
    app.require_subcommand(1, 1);
    app.fallthrough();

    const std::vector<std::string> table_formats = {"table", "csv", "json"};
    const std::vector<std::string> units = {"hour", "day", "week", "month"};
    const std::vector<std::string> chart_units = {"day", "week", "month"};

    CLI::App* pages = app.add_subcommand("pages", "every page: total, the badge's windows, last hit, log size");
    pages->add_option("--sort", line.sort, "order by page, total, window1, window2, window3, last or size")
        ->check(CLI::IsMember({"page", "total", "window1", "window2", "window3", "last", "size"}))
        ->capture_default_str();
    pages->add_flag("--reverse", line.reverse, "the other way round (names descending, smallest figures first)");
    pages->add_option("--format", line.format, "table, csv or json")->check(CLI::IsMember(table_formats))
        ->capture_default_str();

    CLI::App* stats = app.add_subcommand("stats", "a page's windows as its badge counts them, and more");
    stats->add_option("PAGE", line.page, "page id")->required();
    stats->add_option("--window", line.windows, "a further window to count, in seconds (repeatable)")
        ->check(CLI::Range(1, 2147483647))
        ->take_all();
    stats->add_option("--format", line.format, "table, csv or json")->check(CLI::IsMember(table_formats))
        ->capture_default_str();

    CLI::Option* since = nullptr;
    CLI::Option* until = nullptr;
    CLI::App* history = app.add_subcommand("history", "hits per hour, day, week or month (local time)");
    history->add_option("PAGE", line.page, "page id")->required();
    history->add_option("--by", line.by, "hour, day, week (Monday to Sunday) or month")
        ->check(CLI::IsMember(units))
        ->required();
    add_range(history, line, &since, &until);
    history->add_option("--format", line.format, "table, csv or json")->check(CLI::IsMember(table_formats))
        ->capture_default_str();

    CLI::App* export_command = app.add_subcommand("export", "every hit of a page, to standard output");
    export_command->add_option("PAGE", line.page, "page id")->required();
    export_command->add_option("--format", line.export_format, "csv (time,iso), jsonl or log (the raw 4-byte records)")
        ->check(CLI::IsMember({"csv", "jsonl", "log"}))
        ->capture_default_str();

    CLI::App* import = app.add_subcommand("import", "add hits to a page: from a CSV of times or a hit log, "
                                                    "or a starting count (--start N --at DATE)");
    import->add_option("PAGE", line.page, "page id")->required();
    CLI::Option* file = import->add_option("FILE", line.file, "a CSV whose first field is a time, or a hit log");
    import->add_option("--format", line.import_format, "what FILE is: auto, csv or log")
        ->check(CLI::IsMember({"auto", "csv", "log"}))
        ->capture_default_str();
    CLI::Option* start = import->add_option("--start", line.start, "add N hits, all dated --at")
                             ->check(CLI::Range(uint64_t{1}, uint64_t{1000000000}));
    CLI::Option* at = import->add_option("--at", line.at, std::string("the date of the --start hits: ") + date_help)
                          ->check(moment_validator());
    // --start and --at need each other and FILE excludes --start, so an import takes either a file
    // or a starting count, never both.
    start->needs(at);
    at->needs(start);
    file->excludes(start);

    CLI::App* create = app.add_subcommand("create", "add a page without hits (the way to add one under newpages=no)");
    create->add_option("PAGE", line.page, "page id")->required();

    CLI::App* reset = app.add_subcommand("reset", "start a page from zero; the old log is kept in .pembrix-backup/");
    reset->add_option("PAGE", line.page, "page id")->required();
    reset->add_option("--grace", line.grace,
                      "seconds to wait for requests still writing to the old log, whose hits are carried over")
        ->check(CLI::Range(0.0, 60.0))
        ->capture_default_str();

    CLI::App* verify = app.add_subcommand("verify", "look for torn tails, records in the future or out of order, "
                                                    "and foreign files; status 1 when something is wrong");
    verify->add_option("PAGE", line.page, "one page only (default: every page and the data directory)");

    CLI::App* repair = app.add_subcommand("repair", "drop a page's torn tail; report what else is found");
    repair->add_option("PAGE", line.page, "page id")->required();

    CLI::Option* chart_since = nullptr;
    CLI::Option* chart_until = nullptr;
    CLI::App* chart = app.add_subcommand("chart", "a bar chart of a page's history as PNG or SVG");
    chart->add_option("PAGE", line.page, "page id")->required();
    chart->add_option("--by", line.by, "day, week or month")->check(CLI::IsMember(chart_units))->required();
    add_range(chart, line, &chart_since, &chart_until);
    chart->add_option("--out", line.out, "FILE.png or FILE.svg")->required();
    chart->add_option("--width", line.width, "least width in pixels (more when the bars need it)")
        ->check(CLI::Range(200, 4000))
        ->capture_default_str();
    chart->add_option("--height", line.height, "height in pixels")->check(CLI::Range(150, 2000))->capture_default_str();

    CLI::Option* report_since = nullptr;
    CLI::Option* report_until = nullptr;
    CLI::App* report = app.add_subcommand("report", "a static HTML page of every page with a chart each");
    report->add_option("--out", line.out, "directory for index.html and the charts (made when missing)")->required();
    // Set after history and chart have made --by required, so only report relies on this default;
    // parsing overwrites it whenever --by is given.
    line.by = "day";
    report->add_option("--by", line.by, "day, week or month")->check(CLI::IsMember(chart_units))->capture_default_str();
    add_range(report, line, &report_since, &report_until);

    // Help and version requests leave through app.exit with CLI11's own status; any other parse
    // error becomes one line and status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        say(std::string(e.what()) + " (pembrix-admin --help tells more)");
        return 2;
    }

    // The declarations above cannot express "FILE or --start", so it is checked here with the same
    // status 2 as other command-line errors.
    if (import->parsed() && line.file.empty() && start->count() == 0) {
        say("import needs a FILE, or --start N --at DATE (pembrix-admin import --help tells more)");
        return 2;
    }

    // One clock reading for the whole run, given both to loading the settings and to every
    // command.
    const uint32_t now = clock_seconds();
    admin_context context;
    context.now = now;
    context.progress = progress_wanted();
    // Empty when neither the default nor --settings gave a path.
    if (line.settings.empty()) {
        say("cannot tell where pembrix.INI is: name it with --settings FILE");
        return 1;
    }
    // The settings and then the page store must load; each failure leaves its reason in
    // context.error, printed with status 1.
    std::unique_ptr<admin_site> site = admin_site::load(line.settings, now, &context.error);
    if (!site) {
        say(context.error);
        return 1;
    }
    std::unique_ptr<page_store> store = site->open_store(&context.error);
    if (!store) {
        say(context.error);
        return 1;
    }
    // All standard output goes through one buffer, flushed once at the end.
    output_buffer out(STDOUT_FILENO);
    context.site = site.get();
    context.store = store.get();
    context.out = &out;

    // line.by holds a name CLI11 has checked, or "day", so this cannot fail; commands without --by
    // ignore unit.
    period_unit unit = period_unit::day;
    (void)parse_period_unit(line.by, &unit);
    int status = 0;
    if (pages->parsed()) {
        pages_options options;
        // Maps the checked --sort text to its order; exactly one entry matches.
        const std::vector<std::pair<std::string, pages_order>> orders = {
            {"page", pages_order::page},       {"total", pages_order::total}, {"window1", pages_order::window1},
            {"window2", pages_order::window2}, {"window3", pages_order::window3}, {"last", pages_order::last},
            {"size", pages_order::size}};
        for (const auto& [name, order] : orders) {
            if (line.sort == name)
                options.order = order;
        }
        options.reverse = line.reverse;
        options.format = line.format;
        status = run_pages(context, options);
    } else if (stats->parsed()) {
        status = run_stats(context, line.page, line.windows, line.format);
    } else if (history->parsed()) {
        status = run_history(context, line.page, unit, {moment_of(since, line.since), moment_of(until, line.until)},
                             line.format);
    } else if (export_command->parsed()) {
        status = run_export(context, line.page, line.export_format);
    } else if (import->parsed()) {
        // --start counted means --at was given too, so the optional always holds a moment here.
        status = start->count() > 0 ? run_import_start(context, line.page, line.start, moment_of(at, line.at)->time)
                                    : run_import_file(context, line.page, line.file, line.import_format);
    } else if (create->parsed()) {
        status = run_create(context, line.page);
    } else if (reset->parsed()) {
        status = run_reset(context, line.page, line.grace);
    } else if (verify->parsed()) {
        status = run_verify(context, line.page);
    } else if (repair->parsed()) {
        status = run_repair(context, line.page);
    } else if (chart->parsed()) {
        status = run_chart(context, line.page, unit,
                           {moment_of(chart_since, line.since), moment_of(chart_until, line.until)}, line.out,
                           line.width, line.height);
    } else if (report->parsed()) {
        status = run_report(context, line.out, unit,
                            {moment_of(report_since, line.since), moment_of(report_until, line.until)});
    }
    // A failed flush turns a success into status 1; a command that already failed keeps its own
    // status and message.
    if (!out.flush() && status == 0) {
        say("cannot write the output");
        status = 1;
    }
    // context.error is printed only for a failed run, after the output has been flushed.
    if (status != 0 && !context.error.empty())
        say(context.error);
    return status;
}

} // namespace

// Any std::exception that escapes run becomes one message and status 1, with its own wording for
// bad_alloc.
int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        say("out of memory");
    } catch (const std::exception& e) {
        say(std::string("unexpected failure: ") + e.what());
    }
    return 1;
}
