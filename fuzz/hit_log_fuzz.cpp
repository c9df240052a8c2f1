// A hit log's bytes and the counting parameters from the input: 4 bytes of
// the current time and 12 of the three windows (little-endian), then the log.
// The counts must equal those of the plainest loop over the records, for the
// counting core on the bytes and for the counting of an open log file.
#include "counter/store/hit_log.h"
#include "fuzz/fuzz_support.h"

#include <string_view>

namespace {

uint32_t little_endian(const uint8_t* bytes)
{
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// A record lies inside a window when it is later than now minus the window,
// modulo 2^32.
void reference_counts(const uint8_t* log, size_t size, uint32_t now, const int32_t windows[3], int32_t counts[3])
{
    for (int k = 0; k < 3; ++k) {
        counts[k] = 0;
        for (size_t at = 0; at + 4 <= size; at += 4) {
            if (little_endian(log + at) > now - static_cast<uint32_t>(windows[k]))
                ++counts[k];
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 16)
        return 0;
    const uint32_t now = little_endian(data);
    const int32_t windows[3] = {static_cast<int32_t>(little_endian(data + 4)),
                                static_cast<int32_t>(little_endian(data + 8)),
                                static_cast<int32_t>(little_endian(data + 12))};
    const uint8_t* log = data + 16;
    const size_t log_size = size - 16;

    int32_t expected[3];
    reference_counts(log, log_size, now, windows, expected);

    // The core adds to the counts it is given.
    int32_t counts[3] = {7, 0, -7};
    count_records(log, log_size / 4, now, windows, counts);
    FUZZ_CHECK(counts[0] == expected[0] + 7 && counts[1] == expected[1] && counts[2] == expected[2] - 7);

    unique_fd file = memory_file(std::string_view(reinterpret_cast<const char*>(log), log_size));
    int32_t file_counts[3] = {-1, -1, -1};
    FUZZ_CHECK(count_open_log(file.get(), now, windows, file_counts) == 0);
    FUZZ_CHECK(file_counts[0] == expected[0] && file_counts[1] == expected[1] && file_counts[2] == expected[2]);
    return 0;
}
