// The commands of pembrix-admin, each a function from parsed options to an
// exit status, with its output on standard output (through output_buffer),
// its progress bar and notes on standard error, and its failure as one line
// in `error`. main.cpp only parses the command line and calls one of them.
//
// Exit statuses: 0 done; 1 failed (the error says why), or verify found a
// problem; the command line's own errors (2) are main's.
#pragma once

#include "admin/admin_site.h"
#include "admin/history.h"
#include "admin/local_periods.h"
#include "admin/output.h"
#include "admin/page_store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct admin_context {
    admin_site* site = nullptr;
    page_store* store = nullptr;
    output_buffer* out = nullptr;
    uint32_t now = 0;
    bool progress = false; // progress bars on standard error
    std::string error;     // why a command failed
};

enum class pages_order { page, total, window1, window2, window3, last, size };

struct pages_options {
    pages_order order = pages_order::page;
    bool reverse = false;
    std::string format = "table"; // table, csv, json
};

// The range of times a history, chart or report asks about, from --since and
// --until: a date alone as --until takes in that whole day.
struct range_options {
    std::optional<typed_moment> since;
    std::optional<typed_moment> until;
};
// false with `error` when --since lies after --until.
bool make_time_range(const range_options& options, time_range* range, std::string* error);

int run_pages(admin_context& context, const pages_options& options);
int run_stats(admin_context& context, const std::string& id, const std::vector<int32_t>& extra_windows,
              const std::string& format);
int run_history(admin_context& context, const std::string& id, period_unit unit, const range_options& range,
                const std::string& format);
int run_export(admin_context& context, const std::string& id, const std::string& format);
// `format` is "auto", "csv" or "log".
int run_import_file(admin_context& context, const std::string& id, const std::string& path,
                    const std::string& format);
int run_import_start(admin_context& context, const std::string& id, uint64_t count, uint32_t at);
int run_create(admin_context& context, const std::string& id);
int run_reset(admin_context& context, const std::string& id, double grace_seconds);
// Every page and the data directory itself when `id` is empty.
int run_verify(admin_context& context, const std::string& id);
int run_repair(admin_context& context, const std::string& id);
int run_chart(admin_context& context, const std::string& id, period_unit unit, const range_options& range,
              const std::string& out_path, int width, int height);
int run_report(admin_context& context, const std::string& out_dir, period_unit unit, const range_options& range);
