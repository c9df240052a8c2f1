// Cookie header text from the input.
#include "cgi/cookies.h"
#include "fuzz/fuzz_support.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    decoded_text cookies(data, size, decode_cookie_text);
    FUZZ_CHECK(cookies.result >= 0 && static_cast<size_t>(cookies.result) == cookies.entries.size());
    // Nothing is unescaped or repeated: each byte of the text goes into one
    // name or value at most, and each pair has an "=" of its own that goes
    // into neither.
    const auto equals = std::count(cookies.text.begin(), cookies.text.end(), '=');
    FUZZ_CHECK(cookies.entries.size() <= static_cast<size_t>(equals));
    FUZZ_CHECK(bytes_held(cookies.entries) + cookies.entries.size() <= cookies.length);
    return 0;
}
