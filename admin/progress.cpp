/*
 * Draws a text progress bar on standard error, throttled to one redraw per interval, and wipes it
 * when the work ends. The constructor draws the empty bar, so `drawn_` is set whenever the meter
 * is enabled.
 */
#include "admin/progress.h"

#include "platform/dir_ops.h"
#include "platform/sys_io.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr int bar_width = 30;
constexpr auto redraw_every = std::chrono::milliseconds(100);

std::string amount(uint64_t bytes)
{
    char text[32];
    if (bytes >= 1000ULL * 1000 * 1000)
        (void)std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
    else if (bytes >= 1000ULL * 1000)
        (void)std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    else
        (void)std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
    return text;
}

} // namespace

progress_meter::progress_meter(std::string label, uint64_t total, bool enabled)
    : label_(std::move(label)), total_(total), enabled_(enabled)
{
    if (enabled_)
        draw(0);
}

progress_meter::~progress_meter()
{
    finish();
}

std::string progress_meter::line(const std::string& label, uint64_t done, uint64_t total)
{
    // A `done` past the total is shown as complete. A zero total counts as full, which keeps the
    // division from dividing by zero. Example: 500 of 1000 gives 15 of 30 marks and "50%".
    done = std::min(done, total);
    const double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    const int filled = static_cast<int>(fraction * bar_width);
    std::string text = label + " [";
    text.append(static_cast<size_t>(filled), '#');
    text.append(static_cast<size_t>(bar_width - filled), '-');
    char percent[16];
    (void)std::snprintf(percent, sizeof percent, "] %3d%% ", static_cast<int>(fraction * 100));
    text += percent;
    text += amount(done) + " of " + amount(total);
    return text;
}

void progress_meter::draw(uint64_t done)
{
    // The carriage return goes back to the line's start, and the trailing escape erases what a
    // longer previous line left after the new text.
    std::string text(1, '\r');
    text += line(label_, done, total_);
    text += "\x1b[K";
    (void)sys_write_full(STDERR_FILENO, text.data(), text.size());
    drawn_ = true;
    last_draw_ = std::chrono::steady_clock::now();
}

void progress_meter::update(uint64_t done)
{
    if (!enabled_)
        return;
    // Throttled redraws are skipped, except the one that reaches the total, so the bar ends full.
    if (std::chrono::steady_clock::now() - last_draw_ < redraw_every && done < total_)
        return;
    draw(done);
}

void progress_meter::finish()
{
    if (!enabled_ || !drawn_)
        return;
    // Shows the full bar once before wiping the line. The cleared flags make a second call, such
    // as the one from the destructor, do nothing.
    draw(total_);
    static constexpr char wipe[] = "\r\x1b[K";
    (void)sys_write_full(STDERR_FILENO, wipe, sizeof wipe - 1);
    drawn_ = false;
    enabled_ = false;
}

bool progress_wanted()
{
    return stderr_is_terminal();
}
