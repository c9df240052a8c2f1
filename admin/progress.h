// A progress bar for long work (import, export, history of a large log) on
// standard error, drawn only when standard error is a terminal: a pipe or a
// file gets nothing from it, so that output meant for a program stays as the
// program expects it.
//
// The bar is redrawn in place (carriage return) at most ten times a second,
// and cleared (the line wiped) when the work is done, so that what follows on
// the terminal starts on a clean line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class progress_meter {
public:
    // `total` is the amount of work in bytes; `enabled` false draws nothing.
    progress_meter(std::string label, uint64_t total, bool enabled);
    ~progress_meter();
    progress_meter(const progress_meter&) = delete;
    progress_meter& operator=(const progress_meter&) = delete;

    // `done` bytes of `total` are done.
    void update(uint64_t done);
    // Wipes the bar; called by the destructor too.
    void finish();

    // The line drawn for `done` of `total` (without the carriage return).
    static std::string line(const std::string& label, uint64_t done, uint64_t total);

private:
    void draw(uint64_t done);

    std::string label_;
    uint64_t total_;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_draw_{};
};

// True when a progress bar should be drawn: standard error is a terminal.
bool progress_wanted();
