/*
 * Runs the owner's subcommands over a page store: listing pages, a page's window stats, its
 * history per period, exporting, importing, creating, resetting, verifying, repairing, charting
 * and a whole HTML report. Each `run_*` works through an `admin_context` that holds the site, the
 * store, the output buffer, the current time and an error string. Each returns 0 on success and 1
 * on failure, with the message left in `context.error`. Reads go through a `record_reader` from
 * `open_page`, and `scan_records` hands whole 4-byte records to a callback. Output is buffered and
 * flushed once at the end by `finish_output`, so a write error is caught there.
 */
#include "admin/commands.h"

#include "admin/chart.h"
#include "admin/log_check.h"
#include "admin/progress.h"
#include "admin/record_scan.h"
#include "admin/report.h"
#include "admin/text_escape.h"
#include "admin/time_import.h"
#include "platform/dir_ops.h"
#include "platform/sys_io.h"
#include "util/ascii.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

// A record is one hit, a 32-bit time in four bytes; a log whose size is not a multiple of this
// ends in a torn record.
constexpr size_t record_size = 4;

std::string quoted(const std::string& id)
{
    std::string text(1, '\'');
    text += shown_text(id);
    text += '\'';
    return text;
}

// Messages that must not mix with the command's output go to standard error, and a failed write
// there is ignored.
void note(const std::string& text)
{
    const std::string line = "pembrix-admin: " + text + "\n";
    (void)sys_write_full(STDERR_FILENO, line.data(), line.size());
}

// A TZ of the form ":name" is shown without its colon; an unset or empty TZ is shown as "local
// time".
std::string zone_name()
{
    const char* zone = std::getenv("TZ");
    if (zone == nullptr || zone[0] == '\0')
        return "local time";
    return zone[0] == ':' ? zone + 1 : zone;
}

// Columns a terminal shows for UTF-8 text: one per character.
size_t display_width(const std::string& text)
{
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" in two bytes
    // counts as one column.
    size_t width = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++width;
    }
    return width;
}

// A table with a header, columns padded with spaces; `right` marks the
// columns of numbers.
std::string text_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                       const std::vector<bool>& right)
{
    // Column widths are sized by the header, so no row may have more cells than the header, and
    // `right` must have an entry for each column.
    std::vector<size_t> widths(header.size(), 0);
    for (size_t c = 0; c < header.size(); ++c)
        widths[c] = display_width(header[c]);
    for (const auto& row : rows) {
        for (size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], display_width(row[c]));
    }
    std::string out;
    const auto add_row = [&](const std::vector<std::string>& row) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            // Never negative, because each width is the maximum over the header and every row.
            const size_t pad = widths[c] - display_width(row[c]);
            if (c > 0)
                line += "  ";
            if (right[c])
                line.append(pad, ' ');
            line += row[c];
            // The last left-aligned column is not padded, and any trailing spaces that are left
            // are trimmed below.
            if (!right[c] && c + 1 < row.size())
                line.append(pad, ' ');
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
    };
    add_row(header);
    for (const auto& row : rows)
        add_row(row);
    return out;
}

std::string json_string(const std::string& text)
{
    std::string quoted_text(1, '"');
    quoted_text += json_escaped(text);
    quoted_text += '"';
    return quoted_text;
}

// A window with no label is named by its position: "window 2" for `k == 1`.
std::string window_name(const page_windows& windows, int k)
{
    return windows.labels[k].empty() ? "window " + std::to_string(k + 1) : windows.labels[k];
}

// What a page shows: its records, the badge's three counts, the last hit and
// what verify would say.
struct page_figures {
    std::string id;
    uint64_t log_bytes = 0;
    uint64_t records = 0;
    page_windows windows;
    // Hits inside each of the three windows at `now`, in the order of `windows.seconds`.
    int32_t counts[3] = {0, 0, 0};
    // What a full scan through `log_checker` found; `records` is copied from it.
    log_findings findings;
};

// Opens the page, takes the windows of its own page settings, counts them as the badge does, then
// scans every record through a `log_checker`. `open_page` sets `context.error` itself when the
// page cannot be opened.
bool measure_page(admin_context& context, const std::string& id, page_figures* figures)
{
    std::unique_ptr<record_reader> reader = context.store->open_page(id, &context.error);
    if (!reader)
        return false;
    figures->id = id;
    figures->windows = context.site->windows_of(id, context.now);
    // `errno` is read straight after the failing count, before anything else can change it.
    if (reader->count_windows(context.now, figures->windows.seconds, figures->counts) != 0) {
        context.error = "cannot count the hits of " + quoted(id) + ": " + std::strerror(errno);
        return false;
    }
    figures->log_bytes = reader->size_bytes();
    log_checker checker(context.now);
    if (!scan_records(*reader, nullptr, [&](const unsigned char* data, size_t n) { checker.add(data, n); },
                      &context.error)) {
        context.error = quoted(id) + ": " + context.error;
        return false;
    }
    // The checker is given the log's size so it can tell a torn tail from whole records.
    figures->findings = checker.finish(figures->log_bytes);
    figures->records = figures->findings.records;
    return true;
}

// One line of an export: the time, the ISO text and what stands around them,
// `time,iso` for CSV, an object for JSON lines. The text is fixed when the
// line is compiled, so that it is copied without a call.
template <bool json>
void write_time_line(output_buffer& out, decimal_writer& decimal, iso_time_writer& iso, uint32_t t)
{
    // The line's text is written straight into the buffer, so everything between `room` and
    // `commit` must fit in this many bytes.
    constexpr size_t longest_line = 64; // 10 digits, the ISO time, and the JSON around them
    char* p = out.room(longest_line);
    char* const start = p;
    // The pieces are copied into a line that goes on; none of them ends it.
    if constexpr (json) {
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
        std::memcpy(p, "{\"time\":", 8);
        p += 8;
    }
    // `write` returns the number of digits it wrote, which can be 1 to 10 for a 32-bit time.
    p += decimal.write(t, p);
    if constexpr (json) {
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
        std::memcpy(p, ",\"iso\":\"", 8);
        p += 8;
    } else {
        *p++ = ',';
    }
    iso.write(t, p);
    // The ISO writer returns no length; the pointer moves by the fixed length of its text.
    p += iso_time_length;
    if constexpr (json) {
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
        std::memcpy(p, "\"}\n", 3);
        p += 3;
    } else {
        *p++ = '\n';
    }
    out.commit(static_cast<size_t>(p - start));
}

// The figures of every page listed; a page gone or replaced since the
// listing is said on standard error and left out.
std::vector<page_figures> measure_pages(admin_context& context, const std::vector<page_listing_entry>& listed)
{
    std::vector<page_figures> pages;
    for (const page_listing_entry& entry : listed) {
        page_figures figures;
        // A page that fails is reported and its error cleared, so the next page starts with an
        // empty error.
        if (!measure_page(context, entry.id, &figures)) {
            note(context.error);
            context.error.clear();
            continue;
        }
        pages.push_back(std::move(figures));
    }
    return pages;
}

std::string last_hit_text(uint32_t last_hit)
{
    // Time 0 stands for a page that has never been hit, which gets an empty text.
    return last_hit == 0 ? "" : iso_time(last_hit);
}

bool finish_output(admin_context& context)
{
    // Earlier writes only filled the buffer, so a write error anywhere in the command shows up
    // here.
    if (!context.out->flush()) {
        context.error = std::string("cannot write the output: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Writes `bytes` to `path` through a temporary name beside it and a rename,
// so that nobody (a web server serving the report) ever reads half a file.
bool write_whole_file(const std::string& path, const std::string& bytes, std::string* error)
{
    // The process id keeps two runs from sharing a temporary name, and `O_NOFOLLOW` refuses a
    // symbolic link put in its place.
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    unique_fd fd(sys_open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    // `close` is checked because a write error can first show there. The rename puts the whole
    // file in place in one step. The message is built before `dir_unlink` runs, so the unlink
    // cannot change the `errno` it reports.
    if (!fd || sys_write_full(fd.get(), bytes.data(), bytes.size()) < 0 || fd.close() != 0 ||
        dir_rename(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str()) != 0) {
        *error = "cannot write " + shown_text(path) + ": " + std::strerror(errno);
        (void)dir_unlink(AT_FDCWD, temporary.c_str());
        return false;
    }
    return true;
}

bool count_history(admin_context& context, const std::string& id, history_counter* counter)
{
    std::unique_ptr<record_reader> reader = context.store->open_page(id, &context.error);
    if (!reader)
        return false;
    progress_meter progress("history " + shown_text(id), reader->size_bytes(), context.progress);
    if (!scan_records(*reader, &progress, [&](const unsigned char* data, size_t n) { counter->add(data, n); },
                      &context.error)) {
        context.error = quoted(id) + ": " + context.error;
        return false;
    }
    return true;
}

// `since` 0 means no start. `until` is exclusive and kept in 64 bits; any value above UINT32_MAX
// means no end, and a bounded range shows its last included second, `until - 1`.
std::string range_text(const time_range& range)
{
    std::string text;
    if (range.since > 0)
        text += " since " + iso_time(range.since);
    if (range.until <= UINT32_MAX)
        text += " until " + iso_time(static_cast<uint32_t>(range.until - 1));
    return text;
}

// The bars of a chart of `id`: every period from the range's start (or the
// first hit) to its end (or the last hit).
bool chart_of_page(admin_context& context, const std::string& id, period_unit unit, const time_range& range,
                   bool range_given, bar_chart* chart, std::string* note_text)
{
    history_counter counter(unit, range);
    if (!count_history(context, id, &counter))
        return false;
    const uint64_t hits = counter.hits_in_range();
    // An end given by the caller is kept. An open end is taken from the first or last hit. With no
    // hits, the start falls back to `range.since` and the end to the later of the start and now.
    uint32_t first = range.since;
    uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(range.until - 1, UINT32_MAX));
    if (!range_given || range.since == 0)
        first = hits > 0 ? counter.earliest() : range.since;
    if (!range_given || range.until > UINT32_MAX)
        last = hits > 0 ? counter.latest() : std::max(first, context.now);
    // A page with no hits is an error only when no range was given; with a range it is charted
    // with all bars at zero.
    if (hits == 0 && !range_given) {
        context.error = quoted(id) + " has no hits to chart";
        return false;
    }
    std::vector<local_period> periods = periods_between(first, last, unit, chart_bar_limit);
    // An empty list of periods is taken to mean the range would need more than `chart_bar_limit`
    // bars.
    if (periods.empty()) {
        context.error = "a chart of " + quoted(id) + " by " + period_unit_name(unit) + " would need more than " +
                        std::to_string(chart_bar_limit) + " bars: narrow it with --since and --until, or chart by a " +
                        "longer unit";
        return false;
    }
    std::vector<period_hits> counted = counter.periods();
    // Walks the counted periods and the full list of periods together, which needs both lists in
    // ascending key order. A period with no counted entry keeps a zero bar.
    size_t next = 0;
    chart->bars.clear();
    for (const local_period& period : periods) {
        chart_bar bar;
        bar.label = period_label(period.key, unit);
        while (next < counted.size() && counted[next].key < period.key)
            ++next;
        if (next < counted.size() && counted[next].key == period.key)
            bar.value = counted[next].hits;
        chart->bars.push_back(bar);
    }
    chart->title = id;
    *note_text = "hits per " + std::string(period_unit_name(unit)) + ", " + chart->bars.front().label + " to " +
                 chart->bars.back().label + ": " + grouped_number(hits) + " in all (" + zone_name() + ")";
    chart->subtitle = *note_text;
    return true;
}

// Only the text side is folded, so `suffix` must be given in lowercase: "chart.PNG" matches
// ".png".
bool ends_with_ignoring_case(const std::string& text, const std::string& suffix)
{
    if (text.size() < suffix.size())
        return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (ascii_fold(static_cast<unsigned char>(text[text.size() - suffix.size() + i])) !=
            static_cast<unsigned char>(suffix[i]))
            return false;
    }
    return true;
}

} // namespace

// Makes a range with an inclusive `since` and an exclusive `until`. An until given as a date alone
// ends with the end of that local day, so the whole day counts. An until with a time gets one
// second added, so that second counts too. Equal bounds leave an empty range, which is refused.
bool make_time_range(const range_options& options, time_range* range, std::string* error)
{
    *range = time_range{};
    if (options.since)
        range->since = options.since->time;
    if (options.until) {
        const typed_moment& until = *options.until;
        range->until = until.date_only ? period_containing(until.time, period_unit::day).end
                                       : static_cast<uint64_t>(until.time) + 1;
    }
    if (range->since >= range->until) {
        *error = "--since lies after --until: the range holds no time";
        return false;
    }
    return true;
}

int run_pages(admin_context& context, const pages_options& options)
{
    std::vector<page_listing_entry> listed;
    std::vector<foreign_entry> foreign;
    if (!context.store->list(&listed, &foreign, &context.error))
        return 1;
    std::vector<page_figures> pages = measure_pages(context, listed);
    // Figures compared as 64-bit numbers for each order. Ordering by page name never uses this
    // key.
    const auto key = [&options](const page_figures& page) -> uint64_t {
        switch (options.order) {
        case pages_order::total:
            return page.records;
        case pages_order::window1:
            return static_cast<uint64_t>(page.counts[0]);
        case pages_order::window2:
            return static_cast<uint64_t>(page.counts[1]);
        case pages_order::window3:
            return static_cast<uint64_t>(page.counts[2]);
        case pages_order::last:
            return page.findings.greatest;
        case pages_order::size:
            return page.log_bytes;
        case pages_order::page:
            break;
        }
        return 0;
    };
    // Names ascending; figures with the largest first.
    std::stable_sort(pages.begin(), pages.end(), [&](const page_figures& a, const page_figures& b) {
        if (options.order == pages_order::page)
            return options.reverse ? a.id > b.id : a.id < b.id;
        if (key(a) != key(b))
            return options.reverse ? key(a) < key(b) : key(a) > key(b);
        return a.id < b.id;
    });

    output_buffer& out = *context.out;
    if (options.format == "csv") {
        out.write("page,total,window1,window2,window3,window1_seconds,window2_seconds,window3_seconds,last_hit,"
                  "last_hit_iso,log_bytes\n");
        for (const page_figures& page : pages) {
            std::string line = csv_field(page.id) + "," + std::to_string(page.records);
            for (int32_t count : page.counts)
                line += "," + std::to_string(count);
            for (int32_t seconds : page.windows.seconds)
                line += "," + std::to_string(seconds);
            // A page never hit shows `last_hit` 0 and an empty ISO field.
            line += "," + std::to_string(page.findings.greatest) + "," + last_hit_text(page.findings.greatest) + "," +
                    std::to_string(page.log_bytes) + "\n";
            out.write(line);
        }
    } else if (options.format == "json") {
        out.write("[");
        for (size_t i = 0; i < pages.size(); ++i) {
            const page_figures& page = pages[i];
            std::string item = i == 0 ? "\n" : ",\n";
            item += "{\"page\":" + json_string(page.id) + ",\"total\":" + std::to_string(page.records) +
                    ",\"windows\":[";
            for (int k = 0; k < 3; ++k) {
                item += k == 0 ? "" : ",";
                item += "{\"label\":" + json_string(page.windows.labels[k]) +
                        ",\"seconds\":" + std::to_string(page.windows.seconds[k]) +
                        ",\"hits\":" + std::to_string(page.counts[k]) + "}";
            }
            item += "],\"last_hit\":" +
                    (page.findings.greatest == 0 ? std::string("null")
                                                 : std::to_string(page.findings.greatest)) +
                    ",\"last_hit_iso\":" +
                    (page.findings.greatest == 0 ? std::string("null") : json_string(last_hit_text(page.findings.greatest))) +
                    ",\"log_bytes\":" + std::to_string(page.log_bytes) + "}";
            out.write(item);
        }
        out.write(pages.empty() ? "]\n" : "\n]\n");
    } else {
        // The column headers use the windows of pembrix.INI, while each row counts the windows of
        // its own page.
        const page_windows main = context.site->main_windows();
        std::vector<std::string> header = {"page", "total"};
        for (int k = 0; k < 3; ++k)
            header.push_back(window_name(main, k));
        header.insert(header.end(), {"last hit", "log bytes"});
        std::vector<std::vector<std::string>> rows;
        for (const page_figures& page : pages) {
            std::vector<std::string> row = {shown_text(page.id), std::to_string(page.records)};
            for (int32_t count : page.counts)
                row.push_back(std::to_string(count));
            row.push_back(page.findings.greatest == 0 ? "never"
                                                      : last_hit_text(page.findings.greatest).substr(0, 19));
            row.push_back(std::to_string(page.log_bytes));
            rows.push_back(std::move(row));
        }
        // One flag for each of the seven columns: page, total, the three windows, last hit and log
        // bytes.
        out.write(text_table(header, rows, {false, true, true, true, true, false, true}));
    }
    return finish_output(context) ? 0 : 1;
}

int run_stats(admin_context& context, const std::string& id, const std::vector<int32_t>& extra_windows,
              const std::string& format)
{
    page_figures figures;
    if (!measure_page(context, id, &figures))
        return 1;
    // One printed line: the three badge windows come first, then each `--window` asked for.
    struct row {
        std::string label;
        int32_t seconds;
        int32_t hits;
    };
    std::vector<row> rows;
    rows.reserve(3 + extra_windows.size());
    for (int k = 0; k < 3; ++k)
        rows.push_back({window_name(figures.windows, k), figures.windows.seconds[k], figures.counts[k]});
    // Further windows, counted three at a time exactly as the badge counts.
    for (size_t first = 0; first < extra_windows.size(); first += 3) {
        int32_t windows[3] = {0, 0, 0};
        int32_t counts[3] = {0, 0, 0};
        const size_t n = std::min<size_t>(3, extra_windows.size() - first);
        for (size_t k = 0; k < n; ++k)
            windows[k] = extra_windows[first + k];
        std::unique_ptr<record_reader> reader = context.store->open_page(id, &context.error);
        if (!reader || reader->count_windows(context.now, windows, counts) != 0) {
            // A failed open has already set its message; a failed count has not, so it gets a
            // general one.
            if (context.error.empty())
                context.error = "cannot count the hits of " + quoted(id);
            return 1;
        }
        for (size_t k = 0; k < n; ++k)
            rows.push_back({"--window", windows[k], counts[k]});
    }
    output_buffer& out = *context.out;
    if (format == "csv") {
        out.write("window,seconds,hits\n");
        for (const row& r : rows)
            out.write(csv_field(r.label) + "," + std::to_string(r.seconds) + "," + std::to_string(r.hits) + "\n");
        out.write("total,," + std::to_string(figures.records) + "\n");
    } else if (format == "json") {
        std::string text = "{\"page\":" + json_string(id) + ",\"now\":" + std::to_string(context.now) +
                           ",\"total\":" + std::to_string(figures.records) + ",\"windows\":[";
        for (size_t i = 0; i < rows.size(); ++i) {
            text += (i == 0 ? "" : ",") + std::string("{\"label\":") + json_string(rows[i].label) +
                    ",\"seconds\":" + std::to_string(rows[i].seconds) + ",\"hits\":" + std::to_string(rows[i].hits) +
                    ",\"badge\":" + (i < 3 ? "true" : "false") + "}";
        }
        out.write(text + "]}\n");
    } else {
        std::vector<std::vector<std::string>> table;
        table.reserve(rows.size() + 1);
        for (const row& r : rows)
            table.push_back({shown_text(r.label), std::to_string(r.seconds), std::to_string(r.hits)});
        table.push_back({"total", "", std::to_string(figures.records)});
        out.write(text_table({"window", "seconds", "hits"}, table, {false, true, true}));
    }
    return finish_output(context) ? 0 : 1;
}

int run_history(admin_context& context, const std::string& id, period_unit unit, const range_options& range,
                const std::string& format)
{
    time_range times;
    if (!make_time_range(range, &times, &context.error))
        return 1;
    history_counter counter(unit, times);
    if (!count_history(context, id, &counter))
        return 1;
    const std::vector<period_hits> periods = counter.periods();
    output_buffer& out = *context.out;
    const std::string unit_name = period_unit_name(unit);
    if (format == "csv") {
        out.write(unit_name + ",hits\n");
        for (const period_hits& period : periods)
            out.write(period_label(period.key, unit) + "," + std::to_string(period.hits) + "\n");
    } else if (format == "json") {
        std::string text = "{\"page\":" + json_string(id) + ",\"by\":\"" + unit_name + "\",\"zone\":" +
                           json_string(zone_name()) + ",\"total\":" + std::to_string(counter.hits_in_range()) +
                           ",\"periods\":[";
        for (size_t i = 0; i < periods.size(); ++i) {
            text += (i == 0 ? "\n" : ",\n") + std::string("{\"period\":\"") + period_label(periods[i].key, unit) +
                    "\",\"start\":" + std::to_string(periods[i].start) + ",\"hits\":" +
                    std::to_string(periods[i].hits) + "}";
            // The JSON text is handed to the buffer each time it passes 64 KiB, so a long history
            // is never held as one huge string.
            if (text.size() > (1 << 16)) {
                out.write(text);
                text.clear();
            }
        }
        out.write(text + (periods.empty() ? "]}\n" : "\n]}\n"));
    } else {
        std::vector<std::vector<std::string>> rows;
        rows.reserve(periods.size() + 1);
        for (const period_hits& period : periods)
            rows.push_back({period_label(period.key, unit), std::to_string(period.hits)});
        // The total is every hit in the range, which is the sum of the periods listed.
        rows.push_back({"total", std::to_string(counter.hits_in_range())});
        out.write(text_table({unit_name, "hits"}, rows, {false, true}));
    }
    return finish_output(context) ? 0 : 1;
}

int run_export(admin_context& context, const std::string& id, const std::string& format)
{
    // The raw log is binary, so it is refused when standard output is a terminal.
    if (format == "log" && stdout_is_terminal()) {
        context.error = "the raw log is binary: send it to a file or a pipe (pembrix-admin export PAGE --format log > FILE)";
        return 1;
    }
    std::unique_ptr<record_reader> reader = context.store->open_page(id, &context.error);
    if (!reader)
        return 1;
    output_buffer& out = *context.out;
    progress_meter progress("export " + shown_text(id), reader->size_bytes(), context.progress);
    iso_time_writer iso;
    decimal_writer decimal;
    bool ok = false;
    if (format == "log") {
        ok = scan_records(*reader, &progress,
                          [&](const unsigned char* data, size_t n) {
                              // The records go out byte for byte, `n` records being `n * 4` bytes.
                              out.write(std::string_view(reinterpret_cast<const char*>(data), n * record_size));
                          },
                          &context.error);
    } else {
        // Any format other than "log" and "jsonl" is written as CSV.
        const bool json = format == "jsonl";
        if (!json)
            out.write("time,iso\n");
        ok = scan_records(*reader, &progress,
                          [&](const unsigned char* data, size_t n) {
                              for (size_t i = 0; i < n; ++i) {
                                  const uint32_t t = record_time(data + i * record_size);
                                  if (json)
                                      write_time_line<true>(out, decimal, iso, t);
                                  else
                                      write_time_line<false>(out, decimal, iso, t);
                              }
                          },
                          &context.error);
    }
    // The meter is finished before any error is reported, so its line does not mix with the
    // message.
    progress.finish();
    if (!ok) {
        context.error = quoted(id) + ": " + context.error;
        return 1;
    }
    if (!finish_output(context))
        return 1;
    // `scan_records` leaves a torn tail out, so it is only noted, and only after the output was
    // written.
    if (reader->size_bytes() % record_size != 0)
        note(quoted(id) + " ends in a torn record of " + std::to_string(reader->size_bytes() % record_size) +
             " bytes, left out ('pembrix-admin repair' drops it)");
    return 0;
}

namespace {

// Appends `times` to the page in chunks of whole records.
class record_batch {
public:
    explicit record_batch(record_appender* appender) : appender_(appender) { bytes_.reserve(chunk_bytes); }
    bool add(uint32_t t, std::string* error)
    {
        // The time is stored least significant byte first.
        const unsigned char record[record_size] = {static_cast<unsigned char>(t), static_cast<unsigned char>(t >> 8),
                                                   static_cast<unsigned char>(t >> 16),
                                                   static_cast<unsigned char>(t >> 24)};
        bytes_.insert(bytes_.end(), record, record + record_size);
        // The batch is sent once it reaches `chunk_bytes`; `add` returns what that flush returns.
        return bytes_.size() < chunk_bytes || flush(error);
    }
    bool flush(std::string* error)
    {
        if (bytes_.empty())
            return true;
        const bool ok = appender_->append(bytes_.data(), bytes_.size() / record_size, error);
        appended_ += bytes_.size() / record_size;
        bytes_.clear();
        return ok;
    }
    uint64_t appended() const { return appended_; }

private:
    // 1 MiB, a whole number of 4-byte records, so a flush never splits a record.
    static constexpr size_t chunk_bytes = size_t{1} << 20;
    record_appender* appender_;
    std::vector<unsigned char> bytes_;
    uint64_t appended_ = 0;
};

// Reads a whole file in blocks, for the two passes of an import.
bool read_blocks(int fd, uint64_t size, progress_meter* progress,
                 const std::function<bool(const unsigned char*, size_t)>& visit, std::string* error)
{
    // Rewinds first, so each pass starts at byte 0 even after the format was guessed from the
    // file's head.
    if (sys_lseek(fd, 0, SEEK_SET) != 0) {
        *error = std::string("cannot read the file to import: ") + std::strerror(errno);
        return false;
    }
    auto block = std::make_unique_for_overwrite<unsigned char[]>(scan_block_bytes);
    uint64_t done = 0;
    while (done < size) {
        // Never reads past `size`, even if the file has grown since it was measured.
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(scan_block_bytes, size - done));
        const ssize_t got = sys_read_full(fd, block.get(), wanted);
        if (got < 0) {
            *error = std::string("cannot read the file to import: ") + std::strerror(errno);
            return false;
        }
        // A file that shrank ends the loop early, and this is not an error here.
        if (got == 0)
            break;
        // A visitor that returns false stops the read; it is expected to have set its own error.
        if (!visit(block.get(), static_cast<size_t>(got)))
            return false;
        done += static_cast<uint64_t>(got);
        if (progress != nullptr)
            progress->update(done);
    }
    return true;
}

// Any error is ignored, and a page that cannot be opened counts 0 records.
uint64_t log_records_of(admin_context& context, const std::string& id)
{
    std::string ignored;
    std::unique_ptr<record_reader> reader = context.store->open_page(id, &ignored);
    return reader ? reader->size_bytes() / record_size : 0;
}

} // namespace

// Imports in two passes. The first reads the whole file only to check it, so a bad file appends
// nothing. The second reads it again and appends its times in batches.
int run_import_file(admin_context& context, const std::string& id, const std::string& path,
                    const std::string& format)
{
    // `O_NOCTTY` keeps a terminal device given as the file from becoming the controlling terminal.
    unique_fd fd(sys_open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat status {};
    if (!fd || sys_fstat(fd.get(), &status) != 0) {
        context.error = "cannot open " + shown_text(path) + ": " + std::strerror(errno);
        return 1;
    }
    if (!S_ISREG(status.st_mode)) {
        context.error = shown_text(path) + " is not an ordinary file";
        return 1;
    }
    const auto size = static_cast<uint64_t>(status.st_size);
    // The page must exist before anything is read: a mistyped id creates nothing.
    std::unique_ptr<record_appender> appender = context.store->open_appender(id, &context.error);
    if (!appender)
        return 1;

    // A format other than "log" is read as CSV unless it is "auto".
    import_kind kind = format == "log" ? import_kind::log : import_kind::csv;
    if (format == "auto") {
        char head[4096];
        // Up to 4096 bytes from the head are used to guess the format; the later passes rewind
        // before reading.
        const ssize_t got = sys_read_full(fd.get(), head, sizeof head);
        if (got < 0) {
            context.error = "cannot read " + shown_text(path) + ": " + std::strerror(errno);
            return 1;
        }
        kind = guess_import_kind(std::string_view(head, static_cast<size_t>(got)));
    }

    uint64_t checked = 0;
    uint32_t earliest = UINT32_MAX;
    uint32_t latest = 0;
    // Fed by the checking pass; its earliest and latest times feed the summary line.
    const auto seen = [&](uint32_t t) {
        ++checked;
        earliest = std::min(earliest, t);
        latest = std::max(latest, t);
    };
    record_batch batch(appender.get());
    std::string append_error;
    bool append_failed = false;
    // The first failed append is latched: later times are dropped, and the reading stops at the
    // next block.
    const auto append = [&](uint32_t t) {
        if (!append_failed && !batch.add(t, &append_error))
            append_failed = true;
    };

    if (kind == import_kind::csv) {
        {
            progress_meter progress("checking " + shown_text(path), size, context.progress);
            time_csv_reader reader(context.now);
            if (!read_blocks(fd.get(), size, &progress,
                             [&](const unsigned char* data, size_t n) {
                                 return reader.feed(std::string_view(reinterpret_cast<const char*>(data), n), seen,
                                                    &context.error);
                             },
                             &context.error) ||
                !reader.finish(seen, &context.error)) {
                context.error = shown_text(path) + ": " + context.error + "; nothing was imported";
                return 1;
            }
        }
        progress_meter progress("import " + shown_text(id), size, context.progress);
        time_csv_reader reader(context.now);
        std::string error;
        // The second pass reads a file that already passed the check, so a read or parse failure
        // now means the file changed in between.
        const bool read_ok =
            read_blocks(fd.get(), size, &progress,
                        [&](const unsigned char* data, size_t n) {
                            return reader.feed(std::string_view(reinterpret_cast<const char*>(data), n), append,
                                               &error) &&
                                   !append_failed;
                        },
                        &error) &&
            reader.finish(append, &error);
        // Sends the last, partly filled batch.
        if (!append_failed && !batch.flush(&append_error))
            append_failed = true;
        if (append_failed || !read_ok) {
            context.error = (append_failed ? append_error : shown_text(path) + " changed while it was imported: " + error) +
                            "; " + std::to_string(batch.appended()) + " hits were appended before that";
            return 1;
        }
    } else {
        // Takes only whole records from a block and leaves out any shorter tail.
        const auto each_record = [](const unsigned char* data, size_t n, const std::function<void(uint32_t)>& f) {
            for (size_t i = 0; i + record_size <= n; i += record_size)
                f(record_time(data + i));
        };
        // `size` is rounded down to whole records: a file of 10 bytes gives 8 bytes, 2 records and
        // 2 torn bytes.
        const uint64_t whole = size / record_size * record_size;
        uint64_t future = 0;
        uint32_t latest_future = 0;
        {
            progress_meter progress("checking " + shown_text(path), whole, context.progress);
            if (!read_blocks(fd.get(), whole, &progress,
                             [&](const unsigned char* data, size_t n) {
                                 each_record(data, n, [&](uint32_t t) {
                                     seen(t);
                                     if (t > context.now) {
                                         ++future;
                                         latest_future = std::max(latest_future, t);
                                     }
                                 });
                                 return true;
                             },
                             &context.error))
                return 1;
        }
        // A single future record refuses the whole file, and nothing has been appended at this
        // point.
        if (future > 0) {
            context.error = shown_text(path) + " holds " + std::to_string(future) +
                            " records in the future (the latest " + iso_time(latest_future) +
                            "); nothing was imported";
            return 1;
        }
        progress_meter progress("import " + shown_text(id), whole, context.progress);
        std::string error;
        // A block read is a multiple of the record size, so no record is cut.
        const bool read_ok = read_blocks(fd.get(), whole, &progress,
                                         [&](const unsigned char* data, size_t n) {
                                             each_record(data, n, append);
                                             return !append_failed;
                                         },
                                         &error);
        if (!append_failed && !batch.flush(&append_error))
            append_failed = true;
        if (append_failed || !read_ok) {
            context.error = (append_failed ? append_error : error) + "; " + std::to_string(batch.appended()) +
                            " hits were appended before that";
            return 1;
        }
        if (size % record_size != 0)
            note(shown_text(path) + " ends in a torn record of " + std::to_string(size % record_size) +
                 " bytes, which was left out");
    }
    std::string summary = "imported " + grouped_number(batch.appended()) + " hits into " + quoted(id);
    // The range is shown only when something was appended, since `earliest` stays at UINT32_MAX
    // otherwise.
    if (batch.appended() > 0)
        summary += " (" + iso_time(earliest) + " to " + iso_time(latest) + ")";
    summary += "; its log now holds " + grouped_number(log_records_of(context, id)) + " hits\n";
    context.out->write(summary);
    return finish_output(context) ? 0 : 1;
}

int run_import_start(admin_context& context, const std::string& id, uint64_t count, uint32_t at)
{
    if (at > context.now) {
        context.error = "--at " + iso_time(at) + " lies in the future";
        return 1;
    }
    std::unique_ptr<record_appender> appender = context.store->open_appender(id, &context.error);
    if (!appender)
        return 1;
    // 1 MiB of records, 262144 of them, all holding the same time, so the chunk is filled once and
    // appended again and again.
    constexpr size_t chunk_records = (size_t{1} << 20) / record_size;
    std::vector<unsigned char> chunk(chunk_records * record_size);
    for (size_t i = 0; i < chunk.size(); i += record_size) {
        chunk[i] = static_cast<unsigned char>(at);
        chunk[i + 1] = static_cast<unsigned char>(at >> 8);
        chunk[i + 2] = static_cast<unsigned char>(at >> 16);
        chunk[i + 3] = static_cast<unsigned char>(at >> 24);
    }
    progress_meter progress("import " + shown_text(id), count * record_size, context.progress);
    uint64_t done = 0;
    while (done < count) {
        // The last chunk is partial: 600000 hits go in as 262144, 262144 and 75712.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_records, count - done));
        if (!appender->append(chunk.data(), n, &context.error)) {
            context.error += "; " + std::to_string(done) + " hits were appended before that";
            return 1;
        }
        done += n;
        progress.update(done * record_size);
    }
    progress.finish();
    const page_windows windows = context.site->windows_of(id, context.now);
    std::string inside;
    for (int k = 0; k < 3; ++k) {
        // A hit at `at` is inside window `k` when it is later than `now` minus that window. With
        // now − at = 3600 seconds, a window of 86400 counts it.
        if (at > context.now - static_cast<uint32_t>(windows.seconds[k]))
            inside += (inside.empty() ? "" : ", ") + window_name(windows, k);
    }
    context.out->write("added " + grouped_number(count) + " hits dated " + iso_time(at) + " to " + quoted(id) +
                       "; its log now holds " + grouped_number(log_records_of(context, id)) + " hits; the badge counts them in " +
                       (inside.empty() ? std::string("none of its windows") : shown_text(inside)) + "\n");
    return finish_output(context) ? 0 : 1;
}

int run_create(admin_context& context, const std::string& id)
{
    if (!context.store->create_page(id, &context.error))
        return 1;
    context.out->write("created page " + quoted(id) + " in " + context.store->location() + "\n");
    return finish_output(context) ? 0 : 1;
}

int run_reset(admin_context& context, const std::string& id, double grace_seconds)
{
    reset_outcome outcome;
    if (!context.store->reset_page(id, grace_seconds, &outcome, &context.error))
        return 1;
    // `kept_bytes` is converted to a count of hits for the message.
    std::string text = "reset " + quoted(id) + ": its " + grouped_number(outcome.kept_bytes / record_size) +
                       " hits are kept in " + outcome.backup;
    if (outcome.late_records > 0)
        text += "; " + grouped_number(outcome.late_records) + " hits that arrived during the reset were carried over";
    context.out->write(text + "\n");
    return finish_output(context) ? 0 : 1;
}

namespace {

// The lines verify and repair print about one page; the number of faults.
int describe_findings(admin_context& context, const std::string& id, const log_findings& findings,
                      bool torn_repaired)
{
    output_buffer& out = *context.out;
    int faults = 0;
    const std::string who = quoted(id) + ": ";
    // A torn tail that repair has just dropped is not reported again.
    if (findings.torn_bytes > 0 && !torn_repaired) {
        out.write(who + "torn tail of " + std::to_string(findings.torn_bytes) + " bytes after " +
                  grouped_number(findings.records) + " records ('pembrix-admin repair' drops it)\n");
        ++faults;
    }
    if (findings.future > 0) {
        out.write(who + grouped_number(findings.future) + " records in the future, the latest " +
                  iso_time(findings.latest_future) + " (the badge counts them until then)\n");
        ++faults;
    }
    if (findings.zero_times > 0) {
        out.write(who + grouped_number(findings.zero_times) + " records of time 0 (no clock gives them: overwritten?)\n");
        ++faults;
    }
    // Records out of order are reported but are not counted as a fault.
    if (findings.out_of_order > 0)
        out.write(who + grouped_number(findings.out_of_order) + " records older than the one before them, the first at record " +
                  grouped_number(findings.first_out_of_order) + " (imports and clock changes do this; the counter does not mind)\n");
    return faults;
}

} // namespace

int run_verify(admin_context& context, const std::string& id)
{
    std::vector<std::string> ids;
    std::vector<foreign_entry> foreign;
    // With no page given, every listed page is checked, and the store's foreign entries are
    // reported as well.
    if (id.empty()) {
        std::vector<page_listing_entry> listed;
        if (!context.store->list(&listed, &foreign, &context.error))
            return 1;
        for (const page_listing_entry& entry : listed)
            ids.push_back(entry.id);
    } else {
        ids.push_back(id);
    }
    int faults = 0;
    size_t verified = 0;
    for (const std::string& page : ids) {
        page_figures figures;
        if (!measure_page(context, page, &figures)) {
            // For a single page a failure ends the command. When checking all pages, the failure
            // is printed, counted as a problem, and checking goes on.
            if (!id.empty())
                return 1;
            context.out->write(context.error + "\n");
            context.error.clear();
            ++faults;
            continue;
        }
        ++verified;
        faults += describe_findings(context, page, figures.findings, false);
    }
    for (const foreign_entry& entry : foreign) {
        context.out->write("foreign: '" + shown_text(entry.name) + "' in " + context.store->location() + " is " +
                           entry.reason + "\n");
        ++faults;
    }
    context.out->write("verify: " + std::to_string(verified) + (verified == 1 ? " page, " : " pages, ") +
                       (faults == 0 ? std::string("no problems") :
                                      std::to_string(faults) + (faults == 1 ? " problem" : " problems")) +
                       "\n");
    if (!finish_output(context))
        return 1;
    // Exits with 1 when any problem was found, even though all the output was written.
    return faults == 0 ? 0 : 1;
}

int run_repair(admin_context& context, const std::string& id)
{
    repair_outcome outcome;
    if (!context.store->repair_page(id, &outcome, &context.error))
        return 1;
    if (outcome.size_after < outcome.size_before)
        context.out->write("repaired " + quoted(id) + ": dropped a torn tail of " +
                           std::to_string(outcome.size_before - outcome.size_after) + " bytes; " +
                           grouped_number(outcome.size_after / record_size) + " records remain\n");
    else
        context.out->write(quoted(id) + " has no torn tail: nothing to drop\n");
    page_figures figures;
    // The page is measured again after repair. A failure here only clears the error, so the exit
    // status depends on the output alone.
    if (measure_page(context, id, &figures)) {
        // What repair does not change is said, so that the owner can decide.
        log_findings rest = figures.findings;
        rest.torn_bytes = 0;
        describe_findings(context, id, rest, true);
    } else {
        context.error.clear();
    }
    return finish_output(context) ? 0 : 1;
}

int run_chart(admin_context& context, const std::string& id, period_unit unit, const range_options& range,
              const std::string& out_path, int width, int height)
{
    // The extension of `--out` decides the picture format, in any letter case.
    const bool svg = ends_with_ignoring_case(out_path, ".svg");
    if (!svg && !ends_with_ignoring_case(out_path, ".png")) {
        context.error = "--out " + shown_text(out_path) + ": the file name must end in .png or .svg";
        return 1;
    }
    time_range times;
    if (!make_time_range(range, &times, &context.error))
        return 1;
    bar_chart chart;
    chart.width = width;
    chart.height = height;
    std::string note_text;
    // The range counts as given when either bound was given, so an empty page is charted with zero
    // bars rather than refused.
    if (!chart_of_page(context, id, unit, times, range.since || range.until, &chart, &note_text))
        return 1;
    std::string bytes;
    if (svg)
        bytes = chart_svg(chart);
    else if (!chart_png(chart, &bytes, &context.error))
        return 1;
    if (!write_whole_file(out_path, bytes, &context.error))
        return 1;
    // The same layout the picture was drawn with is computed again, to report its size.
    const chart_layout layout = lay_out_chart(chart);
    context.out->write("wrote " + shown_text(out_path) + " (" + std::to_string(layout.width) + "x" +
                       std::to_string(layout.height) + ", " + std::to_string(chart.bars.size()) + " bars: " +
                       shown_text(note_text) + ")\n");
    return finish_output(context) ? 0 : 1;
}

int run_report(admin_context& context, const std::string& out_dir, period_unit unit, const range_options& range)
{
    time_range times;
    if (!make_time_range(range, &times, &context.error))
        return 1;
    // With no `--since`, the report covers whole periods ending at the earlier of now and the last
    // second of the range. For days that means 89 days back, rounded down to the start of that
    // day, which gives 90 days in all.
    if (!range.since) {
        // The recent past, in whole periods: 90 days, 26 weeks or 24 months.
        const uint32_t back = unit == period_unit::month  ? 23u * 31 * 86400
                              : unit == period_unit::week ? 25u * 7 * 86400
                              : unit == period_unit::hour ? 47u * 3600
                                                          : 89u * 86400;
        const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(times.until - 1, context.now));
        times.since = period_containing(end > back ? end - back : 0, unit).start;
    }
    if (!range.until)
        times.until = static_cast<uint64_t>(context.now) + 1;
    if (times.since >= times.until) {
        context.error = "--since lies after the end of the report";
        return 1;
    }

    std::vector<page_listing_entry> listed;
    std::vector<foreign_entry> foreign;
    if (!context.store->list(&listed, &foreign, &context.error))
        return 1;
    // Pages are sorted by id, and chart files are numbered in that order. Numbering uses
    // `report.pages.size() + 1`, so the numbers stay consecutive when pages are dropped.
    std::sort(listed.begin(), listed.end(),
              [](const page_listing_entry& a, const page_listing_entry& b) { return a.id < b.id; });
    // A directory that already exists is used as it is.
    if (dir_make(AT_FDCWD, out_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        context.error = "cannot make " + shown_text(out_dir) + ": " + std::strerror(errno);
        return 1;
    }
    report_document report;
    // Keeps the first 19 characters of the ISO text and replaces the character at index 10 with a
    // space.
    report.generated = iso_time(context.now).substr(0, 19).replace(10, 1, " ");
    report.settings_path = context.site->settings_path();
    report.zone = zone_name();
    for (const page_figures& figures : measure_pages(context, listed)) {
        report_page page;
        page.id = figures.id;
        page.total = figures.records;
        for (int k = 0; k < 3; ++k)
            page.windows[k] = {figures.windows.labels[k], figures.windows.seconds[k], figures.counts[k]};
        page.last_hit = figures.findings.greatest;
        page.log_bytes = figures.log_bytes;
        bar_chart chart;
        chart.height = 280;
        std::string note_text;
        // The range is always passed as given, so a page with no hits in the report still gets a
        // chart of zero bars.
        if (chart_of_page(context, figures.id, unit, times, true, &chart, &note_text)) {
            std::string png;
            std::string file = "chart-";
            file += std::to_string(report.pages.size() + 1);
            file += ".png";
            std::string path = out_dir;
            path += '/';
            path += file;
            // A chart that cannot be encoded or written stops the whole report; `index.html` is
            // not written.
            if (!chart_png(chart, &png, &context.error) || !write_whole_file(path, png, &context.error))
                return 1;
            const chart_layout layout = lay_out_chart(chart);
            page.chart_file = file;
            page.chart_width = layout.width;
            page.chart_height = layout.height;
            page.chart_note = note_text;
        } else {
            // A page whose chart could not be made keeps the reason as its note, and the report
            // goes on.
            page.chart_note = "No chart: " + context.error;
            context.error.clear();
        }
        report.pages.push_back(std::move(page));
    }
    // The index is written last, after every chart it refers to.
    if (!write_whole_file(out_dir + "/index.html", report_html(report), &context.error))
        return 1;
    context.out->write("wrote " + shown_text(out_dir) + "/index.html: " + std::to_string(report.pages.size()) +
                       (report.pages.size() == 1 ? " page" : " pages") + ", by " + period_unit_name(unit) + "," +
                       range_text(times) + "\n");
    return finish_output(context) ? 0 : 1;
}
