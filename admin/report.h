// The owner's report as one static HTML page: every page with its total, its
// three windows as its badge counts them, its last hit, the size of its log
// and a chart of its history, beside a table of all pages. For the owner's
// browser or an authenticated part of the site: no script, no style sheet or
// font from elsewhere, the charts as image files beside the page. Page ids
// are a visitor's bytes and are escaped wherever they appear (text_escape.h);
// chart files are named by number, never by page id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct report_window {
    std::string label;
    int32_t seconds = 0;
    int32_t hits = 0;
};

struct report_page {
    std::string id;
    uint64_t total = 0;
    report_window windows[3];
    uint32_t last_hit = 0; // 0: none
    uint64_t log_bytes = 0;
    std::string chart_file; // relative to the report, empty when there is no chart
    int chart_width = 0;
    int chart_height = 0;
    std::string chart_note; // why there is no chart, or what it shows
};

struct report_document {
    std::string generated;     // the local time of the report
    std::string settings_path;
    std::string zone;          // TZ, or "the system's zone"
    std::vector<report_page> pages;
};

std::string report_html(const report_document& report);

// 1234567 as "1,234,567".
std::string grouped_number(uint64_t value);
// A window length as a person says it: "24 hours", "7 days", "3600 s".
std::string window_text(int32_t seconds);
