#include "platform/clock.h"

#include <ctime>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

uint32_t clock_seconds()
{
#if defined(__linux__) && defined(SYS_time)
    return static_cast<uint32_t>(syscall(SYS_time, nullptr));
#else
    return static_cast<uint32_t>(std::time(nullptr));
#endif
}
