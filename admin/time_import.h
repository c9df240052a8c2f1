// Reading times to import: a CSV file whose first field on each line is a
// time, or the bytes of another hit log. The CSV reader is a pure core fed
// in blocks, so a file of any size is read twice in bounded memory: once to
// check every line (nothing is appended when one is bad), once to append.
//
// A CSV line's first field (up to the first comma, spaces and a final CR
// trimmed) is seconds since 1970, or a moment as parse_moment reads it
// (YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS, the same with an offset, @N); so the CSV
// that export writes ("time,iso") reads back as it was. Empty lines are
// passed over, and so is a first line whose first field is a word (a
// header). A time later than `now` is refused: the counter would show it in
// its windows until that moment came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class time_csv_reader {
public:
    using sink = std::function<void(uint32_t)>;
    explicit time_csv_reader(uint32_t now) : now_(now) {}
    // Reads the complete lines of `bytes` (the rest is kept for the next
    // call); false, with "line N: ..." in `error`, at the first bad line.
    bool feed(std::string_view bytes, const sink& add, std::string* error);
    // Reads the last line when the file does not end in a line end.
    bool finish(const sink& add, std::string* error);

    // A line longer than this is no line of times.
    static constexpr size_t line_limit = 4096;

private:
    bool read_line(std::string_view line, const sink& add, std::string* error);

    uint32_t now_;
    std::string partial_;
    uint64_t line_number_ = 0;
};

enum class import_kind { csv, log };

// A CSV of times is text: printable ASCII, tabs and line ends. `head` is the
// first bytes of the file (a few KiB); anything else is taken for a hit log.
import_kind guess_import_kind(std::string_view head);
