/*
 * Reads the three clocks the header declares, each straight from the system, with nothing kept
 * between calls.
 */
#include "platform/clock.h"

#include <ctime>

#include <unistd.h>

#if defined(__linux__)
#include <sys/random.h>
#include <sys/syscall.h>
#endif

uint32_t clock_seconds()
{
#if defined(__linux__) && defined(SYS_time)
    return static_cast<uint32_t>(syscall(SYS_time, nullptr));
#else
    return static_cast<uint32_t>(std::time(nullptr));
#endif
}

uint64_t clock_monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds plus the truncated milliseconds: 5 s and 250000000 ns give 5250.
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

uint64_t clock_random_bits()
{
    uint64_t bits = 0;
#if defined(__linux__)
    // Nonblocking, so a source that is not ready fails at once; a failed or short read then falls
    // through to the clock mix below.
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits))
        return bits;
#endif
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    bits = static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(now.tv_sec) << 20 ^
           static_cast<uint64_t>(getpid());
    return bits;
}
