// Memory of the form decoders against the size of their input, on the shapes
// that make the most entries per byte: whatever the shape, a body of n bytes
// may cost at most 25 n bytes of heap plus a constant (bench/RESULTS.md,
// "Form input memory", gives the figures and how they are measured).
//
// Measured in this process with the C library's own counts (mallinfo2), with
// every block taken from the main heap and none given back meanwhile, so that
// the heap's size after the decoding is its high-water mark. The peak is the
// growth of the heap: short of the true peak by whatever the decoder found
// free in the heap before, so it can only fail for a real excess. The held
// bytes are those still in use with the list alive. This binary runs no other
// test, so the allocator settings touch nothing else.
#include "cgi/cookies.h"
#include "cgi/entry_list.h"
#include "cgi/form_reader.h"
#include "cgi/url_encoded.h"
#include "tests/support/site.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <malloc.h>
#include <string>
#include <string_view>

namespace {

// Bytes of heap per byte of input that no shape may exceed, and the constant
// beside them: blocks of the readers, lines, the heap's own padding.
constexpr size_t heap_per_byte = 25;
constexpr size_t heap_constant = 1u << 20;
constexpr size_t input_size = 2u << 20;

std::string repeated(std::string_view head, std::string_view unit)
{
    std::string out(head);
    out.reserve(input_size);
    while (out.size() + unit.size() <= input_size)
        out += unit;
    return out;
}

using decoder = std::function<int(const std::string& input, entry_list* list)>;

// A request through the form reader core, `input` as its body or console line.
decoder request(const char* method, const char* content_type)
{
    return [method, content_type](const std::string& input, entry_list* list) {
        const std::string length = std::to_string(input.size());
        const cgi_variables variables{method, nullptr, content_type, length.c_str(), nullptr};
        const form_reader_limits limits{UINT64_MAX, nullptr};
        form_memory_body body{input.data(), input.size(), 0};
        return read_form(&variables, form_memory_source(&body), form_diagnostics{}, &limits, list).result;
    };
}

struct heap_use {
    size_t peak;
    size_t held;
};

heap_use measure(const decoder& decode, const std::string& input, entry_list* list)
{
    malloc_trim(0);
    const struct mallinfo2 before = mallinfo2();
    const int result = decode(input, list);
    const struct mallinfo2 after = mallinfo2();
    EXPECT_GT(result, 0);
    return {after.arena - before.arena,
            (after.uordblks + after.hblkhd) - std::min(after.uordblks + after.hblkhd, before.uordblks + before.hblkhd)};
}

} // namespace

TEST(FormMemory, AtMostAConstantTimesTheInput)
{
    if (built_with_sanitizers())
        GTEST_SKIP() << "the sanitizers keep a heap of their own, which mallinfo2 does not see";
    // Every block from the main heap, which never shrinks while we measure.
    ASSERT_EQ(mallopt(M_MMAP_MAX, 0), 1);
    ASSERT_EQ(mallopt(M_TRIM_THRESHOLD, INT32_MAX), 1);

    const std::string browser_boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gWx";
    const std::string browser_type = "multipart/form-data; boundary=" + browser_boundary;
    const std::string long_type = "multipart/form-data; boundary=" + std::string(16 * 1024, 'b');
    struct row {
        const char* label;
        std::string input;
        decoder decode;
    };
    const row rows[] = {
        {"url-encoded POST of empty fields", repeated("p=&", "=&"), request("POST", nullptr)},
        {"url-encoded text already held", repeated("p=&", "=&"),
         [](const std::string& text, entry_list* list) { return decode_url_encoded(list, text.c_str()); }},
        {"console line of empty fields", repeated("p=&", "=&") + "\n", request(nullptr, nullptr)},
        {"multipart, empty boundary, LFs", std::string(input_size, '\n'),
         request("POST", "multipart/form-data; boundary=")},
        {"multipart, empty parts", repeated("--" + browser_boundary + "\r\n", "\n\n--" + browser_boundary + "\r\n"),
         request("POST", browser_type.c_str())},
        {"multipart, one large field", repeated("--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n", "x\n"),
         request("POST", long_type.c_str())},
        {"cookies of empty pairs", repeated("", "=&"),
         [](const std::string& text, entry_list* list) { return decode_cookie_text(list, text.c_str()); }},
        {"cookies a=;", repeated("", "a=;"),
         [](const std::string& text, entry_list* list) { return decode_cookie_text(list, text.c_str()); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        entry_list list{};
        const heap_use use = measure(r.decode, r.input, &list);
        entry_list_clear(&list);
        const size_t bound = heap_per_byte * r.input.size() + heap_constant;
        const auto per_byte = [&r](size_t bytes) { return static_cast<double>(bytes) / static_cast<double>(r.input.size()); };
        EXPECT_LE(use.peak, bound) << per_byte(use.peak) << " bytes per input byte at the peak";
        EXPECT_LE(use.held, bound) << per_byte(use.held) << " bytes per input byte held";
    }
}
