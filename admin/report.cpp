/*
 * Builds the owner's report as one HTML string. report_html writes a head carrying its own style,
 * then a summary table with one row per page, then one section per page with its window table and
 * either its chart image or its note. Rows and sections are tied by anchors page-1, page-2 and so
 * on, taken from the page's position, so no page id ever reaches an id or href. Every page id,
 * label, note, file name and report field passes through html_escaped. Counts go through
 * grouped_number and window lengths through window_text, which the header also offers elsewhere.
 */
#include "admin/report.h"

#include "admin/local_periods.h"
#include "admin/text_escape.h"

namespace {

// The whole style sheet is inlined in the head, so the page fetches no style or font from anywhere
// else.
constexpr const char* style = R"(body{font-family:DejaVu Sans,Arial,sans-serif;margin:2em;color:#222;background:#fff}
h1{font-size:1.5em;margin-bottom:0.2em}
p.meta{color:#555;margin-top:0}
table{border-collapse:collapse;margin:1em 0}
th,td{border:1px solid #ccc;padding:0.3em 0.6em;text-align:right}
th{background:#f0f0f0}
td{white-space:nowrap}
td.page,th.page{text-align:left;white-space:normal;word-break:break-all}
section{margin:2em 0;padding-top:1em;border-top:1px solid #ddd}
section h2{font-size:1.2em;margin:0 0 0.4em 0;word-break:break-all}
img{display:block;max-width:100%;height:auto;border:1px solid #eee}
)";

// A window with no label is named by its 1-based position (index 0 gives "window 1"), with its
// length from window_text in small print beneath.
std::string window_heading(const report_window& window, int index)
{
    const std::string label = window.label.empty() ? "window " + std::to_string(index + 1) : window.label;
    return html_escaped(label) + "<br><small>" + html_escaped(window_text(window.seconds)) + "</small>";
}

std::string last_hit_text(uint32_t last_hit)
{
    // A last hit of 0 means the page has none.
    if (last_hit == 0)
        return "never";
    // Keeps the first 19 characters of iso_time and puts a space at index 10, where date and time
    // meet.
    std::string text = iso_time(last_hit).substr(0, 19);
    text[10] = ' ';
    return html_escaped(text);
}

} // namespace

// A comma goes before each digit, except the first, whose count of digits from itself to the end
// is a multiple of three. For 1234567 (7 digits) that is before index 1 (6 left) and index 4 (3
// left), giving 1,234,567.
std::string grouped_number(uint64_t value)
{
    const std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string window_text(int32_t seconds)
{
    // Zero or negative lengths stay raw seconds, e.g. -5 as "-5 s".
    if (seconds <= 0)
        return std::to_string(seconds) + " s";
    // Any length of 999999999 seconds or more is shown as "all time".
    if (seconds >= 999999999)
        return "all time";
    const auto whole = [seconds](int32_t unit, const char* one, const char* many) -> std::string {
        const int32_t n = seconds / unit;
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    // The largest unit that divides exactly wins: 604800 gives "7 days", 7200 "2 hours", 60 "1
    // minute", and 90 stays "90 s".
    if (seconds % 86400 == 0)
        return whole(86400, "day", "days");
    if (seconds % 3600 == 0)
        return whole(3600, "hour", "hours");
    if (seconds % 60 == 0)
        return whole(60, "minute", "minutes");
    return std::to_string(seconds) + " s";
}

std::string report_html(const report_document& report)
{
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                       "<meta name=\"robots\" content=\"noindex\">\n<title>Pembrix report</title>\n<style>\n";
    html += style;
    // The meta line says "page" for exactly one page, "pages" otherwise, and escapes the time,
    // zone and settings path like any visitor text.
    html += "</style>\n</head>\n<body>\n<h1>Pembrix report</h1>\n<p class=\"meta\">" +
            html_escaped(std::to_string(report.pages.size())) + (report.pages.size() == 1 ? " page" : " pages") +
            ", made " + html_escaped(report.generated) + " (" + html_escaped(report.zone) + ") from " +
            html_escaped(report.settings_path) + "</p>\n";

    html += "<table id=\"pages\">\n<thead><tr><th class=\"page\">page</th><th>total</th>";
    html += "<th>windows as the badge counts them</th><th>last hit</th><th>log bytes</th></tr></thead>\n<tbody>\n";
    // Rows link to #page-N by 1-based position; the section loop below writes the matching ids in
    // the same order, so the two loops must walk pages alike.
    for (size_t i = 0; i < report.pages.size(); ++i) {
        const report_page& page = report.pages[i];
        html += "<tr><td class=\"page\"><a href=\"#page-" + std::to_string(i + 1) + "\">" + html_escaped(page.id) +
                "</a></td><td>" + grouped_number(page.total) + "</td><td>";
        for (int k = 0; k < 3; ++k) {
            if (k > 0)
                html += " &middot; ";
            // Same fallback name as window_heading, without the length.
            const std::string label = page.windows[k].label.empty() ? "window " + std::to_string(k + 1)
                                                                    : page.windows[k].label;
            html += html_escaped(label) + " " + grouped_number(static_cast<uint64_t>(page.windows[k].hits));
        }
        html += "</td><td>" + last_hit_text(page.last_hit) + "</td><td>" + grouped_number(page.log_bytes) + "</td></tr>\n";
    }
    html += "</tbody>\n</table>\n";

    for (size_t i = 0; i < report.pages.size(); ++i) {
        const report_page& page = report.pages[i];
        html += "<section id=\"page-" + std::to_string(i + 1) + "\">\n<h2>" + html_escaped(page.id) + "</h2>\n";
        html += "<table class=\"windows\"><tr><th>total</th>";
        for (int k = 0; k < 3; ++k)
            html += "<th>" + window_heading(page.windows[k], k) + "</th>";
        html += "<th>last hit</th></tr>\n<tr><td>" + grouped_number(page.total) + "</td>";
        for (const report_window& window : page.windows)
            html += "<td>" + grouped_number(static_cast<uint64_t>(window.hits)) + "</td>";
        html += "<td>" + last_hit_text(page.last_hit) + "</td></tr></table>\n";
        // With a chart file, the image carries its size and an alt text naming the page and the
        // note; without one, the note alone explains why.
        if (!page.chart_file.empty()) {
            html += "<img src=\"" + html_escaped(page.chart_file) + "\" width=\"" + std::to_string(page.chart_width) +
                    "\" height=\"" + std::to_string(page.chart_height) + "\" alt=\"" +
                    html_escaped("Hits of " + page.id + ": " + page.chart_note) + "\">\n";
        } else {
            html += "<p>" + html_escaped(page.chart_note) + "</p>\n";
        }
        html += "</section>\n";
    }
    html += "</body>\n</html>\n";
    return html;
}
