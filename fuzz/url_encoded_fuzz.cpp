// Url-encoded form text from the input: the whole decoder, the escape decoder
// on the same bytes, and the form reader core reading the same bytes as a
// GET query, a POST body and a console line, with and without a limit.
#include "cgi/form_reader.h"
#include "cgi/url_encoded.h"
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool same_entries(const std::vector<entry_view>& a, const std::vector<entry_view>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const entry_view& x, const entry_view& y) {
        return x.name == y.name && x.value == y.value;
    });
}

struct core_run {
    form_reading reading{};
    size_t taken = 0;
    scoped_entry_list list;
};

// The core on `input` as the source, with `limit`.
void run_core(core_run& run, const cgi_variables& variables, std::string_view input, uint64_t limit)
{
    form_memory_body body{input.data(), input.size(), 0};
    const form_reader_limits limits{limit, nullptr};
    run.reading = read_form(&variables, form_memory_source(&body), form_diagnostics{}, &limits, run.list.get());
    run.taken = body.taken;
    FUZZ_CHECK(run.taken <= limit);
    FUZZ_CHECK(run.reading.file_parts == 0);
    if (run.reading.rejection != nullptr)
        FUZZ_CHECK(run.reading.result == -1 && (*run.list).head == nullptr);
}

// The core answers as the decoder on `text` does.
void check_same_as(const core_run& run, const std::vector<char>& text)
{
    FUZZ_CHECK(run.reading.rejection == nullptr);
    scoped_entry_list expected;
    FUZZ_CHECK(run.reading.result == decode_url_encoded(expected.get(), text.data()));
    FUZZ_CHECK(same_entries(entries_of(*run.list), entries_of(*expected)));
}

std::vector<char> text_of(std::string_view bytes)
{
    std::vector<char> text(bytes.begin(), bytes.end());
    text.push_back('\0');
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    decoded_text form(data, size, decode_url_encoded);
    if (form.result >= 0) {
        FUZZ_CHECK(static_cast<size_t>(form.result) == form.entries.size());
    } else {
        // Decoding stops at a field without a value, which is kept, empty.
        FUZZ_CHECK(form.result == -1);
        FUZZ_CHECK(!form.entries.empty() && form.entries.back().value.empty());
    }
    // Decoding only ever shrinks: "+" stays one byte, an escape's three become
    // one, and every byte of the text lands in one name or value at most.
    FUZZ_CHECK(bytes_held(form.entries) <= form.length);

    std::vector<char> escaped = form.text;
    percent_decode(escaped.data());
    FUZZ_CHECK(std::strlen(escaped.data()) <= form.length);
    if (std::find(form.text.begin(), form.text.end(), '%') == form.text.end())
        FUZZ_CHECK(escaped == form.text);

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string length = std::to_string(size);
    // The limits: none, exactly the input, one byte short of it, and half of it.
    const uint64_t limits[] = {UINT64_MAX, size, size > 0 ? size - 1 : 0, size / 2};

    // A GET query is never limited: it is the decoder on the text.
    const cgi_variables get{"GET", form.text.data(), nullptr, nullptr, nullptr};
    for (uint64_t limit : limits) {
        core_run run;
        run_core(run, get, input, limit);
        FUZZ_CHECK(run.taken == 0);
        check_same_as(run, form.text);
    }

    // A POST body of the input's size: read whole within the limit, the
    // decoder on it up to its first zero byte; above it, rejected unread.
    const cgi_variables post{"POST", nullptr, nullptr, length.c_str(), nullptr};
    for (uint64_t limit : limits) {
        core_run run;
        run_core(run, post, input, limit);
        if (size == 0 || size <= limit) {
            FUZZ_CHECK(run.taken == size);
            check_same_as(run, form.text);
        } else {
            FUZZ_CHECK(run.taken == 0 && run.reading.rejection != nullptr);
        }
    }

    // A console line: the input up to its first LF, when it ends (LF, or the
    // end of the input) within the limit; otherwise rejected after the limit.
    const size_t line_feed = input.find('\n');
    const std::string_view line = input.substr(0, line_feed);
    const size_t line_bytes = line_feed == std::string_view::npos ? size : line_feed + 1;
    const cgi_variables console{nullptr, "q=1", nullptr, nullptr, nullptr};
    for (uint64_t limit : limits) {
        core_run run;
        run_core(run, console, input, limit);
        const bool ends_within = line_feed != std::string_view::npos ? line_bytes <= limit : size < limit;
        if (ends_within) {
            FUZZ_CHECK(run.taken == line_bytes);
            check_same_as(run, text_of(line));
        } else {
            FUZZ_CHECK(run.taken == limit && run.reading.rejection != nullptr);
        }
    }
    return 0;
}
