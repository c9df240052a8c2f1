// Url-encoded form text from the input: the whole decoder, and the escape
// decoder on the same bytes.
#include "cgi/url_encoded.h"
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstring>
#include <vector>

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
    return 0;
}
