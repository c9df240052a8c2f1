#include "platform/page_prefault.h"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The value of the request in Linux's ABI, for C libraries older than it.
#ifdef MADV_POPULATE_WRITE
constexpr int populate_write = MADV_POPULATE_WRITE;
#else
constexpr int populate_write = 23;
#endif

uintptr_t page_size()
{
    static const uintptr_t size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return size;
}

void populate(uintptr_t begin, uintptr_t end)
{
    if (begin < end)
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, populate_write);
}

} // namespace

void prefault_stack(size_t bytes)
{
    // The frame address, not a local's: under a sanitizer locals may live in
    // a fake stack on the heap. The range ends at the page below the frame's,
    // which is mapped already.
    uintptr_t top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) & ~(page_size() - 1);
    if (bytes < top)
        populate(top - (bytes & ~(page_size() - 1)), top);
}

void prefault_pages(void* data, size_t size)
{
    uintptr_t begin = reinterpret_cast<uintptr_t>(data);
    uintptr_t mask = page_size() - 1;
    populate((begin + mask) & ~mask, (begin + size) & ~mask);
}
