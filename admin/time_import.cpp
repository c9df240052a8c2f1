/*
 * Reads hit times for an import. time_csv_reader takes bytes in chunks of any size through feed
 * and cuts them into lines at LF. It keeps an unfinished line in partial_ until the next chunk or
 * finish, and sends each line to read_line, which takes the first comma-separated field as a time
 * and hands it to the sink. line_number_ and partial_ persist across calls, so finish must follow
 * the last feed to read a last line with no LF. guess_import_kind chooses CSV or log from the
 * first bytes.
 */
#include "admin/time_import.h"

#include "admin/local_periods.h"
#include "admin/text_escape.h"

namespace {

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    // A trailing CR is trimmed, so CRLF files read like LF files.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool is_word(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        // Letters, underscore and double quote make a header word, so a quoted "time" header is
        // skipped; a field with any digit is not a word.
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '"';
        if (!letter)
            return false;
    }
    return true;
}

} // namespace

bool time_csv_reader::read_line(std::string_view line, const sink& add, std::string* error)
{
    ++line_number_;
    const size_t comma = line.find(',');
    const std::string_view field = trimmed(comma == std::string_view::npos ? line : line.substr(0, comma));
    // Blank lines are skipped but still counted, so later error messages keep true line numbers.
    if (field.empty() && trimmed(line).empty())
        return true;
    // Only the first line may be a header.
    if (line_number_ == 1 && is_word(field))
        return true;
    const std::string where = "line " + std::to_string(line_number_) + ": ";
    uint32_t t = 0;
    bool digits = !field.empty();
    for (char c : field)
        digits = digits && c >= '0' && c <= '9';
    if (digits) {
        uint64_t value = 0;
        // The loop stops once the value passes UINT32_MAX, so a long run of digits cannot overflow
        // the uint64_t.
        for (char c : field) {
            value = value * 10 + static_cast<uint64_t>(c - '0');
            if (value > UINT32_MAX)
                break;
        }
        if (value > UINT32_MAX) {
            *error = where + "'" + shown_text(field) + "' lies beyond 4294967295, the last second a hit log can hold";
            return false;
        }
        t = static_cast<uint32_t>(value);
    } else {
        typed_moment moment;
        std::string why;
        if (!parse_moment(field, &moment, &why)) {
            *error = where + "'" + shown_text(field) +
                     "' is not a time (seconds since 1970, YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS[+HH:MM] or @SECONDS)";
            return false;
        }
        t = moment.time;
    }
    // A time after now_ is refused along with its whole chunk; hits already passed to the sink
    // stay passed.
    if (t > now_) {
        *error = where + iso_time(t) + " lies in the future";
        return false;
    }
    add(t);
    return true;
}

bool time_csv_reader::feed(std::string_view bytes, const sink& add, std::string* error)
{
    while (!bytes.empty()) {
        const size_t end = bytes.find('\n');
        if (end == std::string_view::npos) {
            partial_.append(bytes);
            // The length limit is checked only while a line is still open; line_number_ + 1 names
            // that line, as it is not counted yet.
            if (partial_.size() > line_limit) {
                *error = "line " + std::to_string(line_number_ + 1) + ": longer than " + std::to_string(line_limit) +
                         " bytes: not a CSV of times";
                return false;
            }
            return true;
        }
        bool ok = true;
        // A line lying wholly within this chunk is read in place, without copying.
        if (partial_.empty()) {
            ok = read_line(bytes.substr(0, end), add, error);
        } else {
            partial_.append(bytes.substr(0, end));
            ok = read_line(partial_, add, error);
            partial_.clear();
        }
        if (!ok)
            return false;
        bytes.remove_prefix(end + 1);
    }
    return true;
}

bool time_csv_reader::finish(const sink& add, std::string* error)
{
    if (partial_.empty())
        return true;
    // partial_ is moved out and cleared first, so it is empty even when this last line fails.
    const std::string last = std::move(partial_);
    partial_.clear();
    return read_line(last, add, error);
}

import_kind guess_import_kind(std::string_view head)
{
    for (char c : head) {
        const auto byte = static_cast<unsigned char>(c);
        // Any control other than LF, CR or tab, or any byte 0x7F or above (UTF-8 included), means
        // a log; an empty head counts as CSV.
        if ((byte < 0x20 && c != '\n' && c != '\r' && c != '\t') || byte >= 0x7F)
            return import_kind::log;
    }
    return import_kind::csv;
}
