#include "platform/page_prefault.h"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The values of the requests in Linux's ABI, for C libraries older than them.
#ifdef MADV_POPULATE_WRITE
[[maybe_unused]] constexpr int populate_read = MADV_POPULATE_READ;
constexpr int populate_write = MADV_POPULATE_WRITE;
#else
[[maybe_unused]] constexpr int populate_read = 22;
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
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, populate_write); // NOLINT(performance-no-int-to-ptr)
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

void prefault_heap_after(const void* data, size_t size, size_t bytes)
{
    // The heap ends at the break; a block above it, or one whose end is not
    // below it, is not in that heap.
    const uintptr_t heap_end = reinterpret_cast<uintptr_t>(sbrk(0));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data) + size;
    if (begin < reinterpret_cast<uintptr_t>(data) || begin >= heap_end)
        return;
    // The page the block ends in is mapped already: the C library has
    // written the header of the free space that follows the block there.
    const uintptr_t end = heap_end - begin > bytes ? begin + bytes : heap_end;
    const uintptr_t mask = page_size() - 1;
    populate((begin + mask) & ~mask, end & ~mask);
}

#if defined(__linux__) && defined(__x86_64__)

#include <link.h>
#include <sys/syscall.h>

// The program's ELF header where it was loaded; the linker defines the symbol
// (GNU ld, gold, lld). Hidden, so that it is reached relative to the code and
// needs no relocation, which a static position-independent program has not
// applied yet at this point.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

#if defined(__has_attribute) && __has_attribute(no_stack_protector)
#define PEMBRIX_NO_STACK_PROTECTOR __attribute__((no_stack_protector))
#else
#define PEMBRIX_NO_STACK_PROTECTOR
#endif

namespace {

// madvise without the C library: its wrapper would store a failure in errno.
__attribute__((always_inline)) inline void raw_madvise(uintptr_t begin, uintptr_t end, int advice)
{
    long result = 0;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(static_cast<long>(SYS_madvise)), "D"(begin), "S"(end - begin), "d"(static_cast<long>(advice))
                 : "rcx", "r11", "memory");
    (void)result;
}

} // namespace

// Nothing here may need what the C library sets up: the stack protector's
// canary and the sanitizers' run-time live in thread-local storage or behind
// initialisation that has not happened yet.
extern "C" PEMBRIX_NO_STACK_PROTECTOR __attribute__((no_sanitize("address", "undefined"))) void
prefault_program_image()
{
    // The page size cannot be asked for yet; on x86-64 mappings are made of
    // 4 KiB pages (larger ones only ever cover several of them).
    constexpr uintptr_t mask = 4096 - 1;
    const ElfW(Ehdr)* header = &__ehdr_start;
    const auto* segments = reinterpret_cast<const ElfW(Phdr)*>(reinterpret_cast<const char*>(header) + header->e_phoff);
    // A position-independent program lies elsewhere than its headers say: by
    // as much as the segment that holds the ELF header has moved.
    uintptr_t bias = 0;
    for (int i = 0; i < header->e_phnum; ++i) {
        if (segments[i].p_type == PT_LOAD && segments[i].p_offset == 0)
            bias = reinterpret_cast<uintptr_t>(header) - segments[i].p_vaddr;
    }
    // Neighbouring segments go in one request. Data too is mapped for
    // reading only: what the program merely reads (gd's fonts) then stays in
    // the page cache, and a page it writes is copied at the first write, as it
    // would be anyway.
    uintptr_t begin = 0, end = 0;
    for (int i = 0; i < header->e_phnum; ++i) {
        const ElfW(Phdr)& segment = segments[i];
        if (segment.p_type != PT_LOAD || segment.p_memsz == 0)
            continue;
        const uintptr_t first = (bias + segment.p_vaddr) & ~mask;
        const uintptr_t last = (bias + segment.p_vaddr + segment.p_memsz + mask) & ~mask;
        if (begin < end && first <= end) {
            end = last > end ? last : end;
            continue;
        }
        if (begin < end)
            raw_madvise(begin, end, populate_read);
        begin = first;
        end = last;
    }
    if (begin < end)
        raw_madvise(begin, end, populate_read);
}

#else

extern "C" void prefault_program_image() {}

#endif
