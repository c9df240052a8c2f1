// Mapping in, ahead of use, memory that a short-lived process is about to
// use.
//
// The counter runs once per request, and every page it touches for the first
// time costs a page fault. On virtual machines a fault can cost ten times what
// the kernel takes to map the same page as part of one batch, so a range that
// is certain to be used is handed to the kernel whole (madvise with
// MADV_POPULATE_WRITE, or MADV_POPULATE_READ for code and constants). This
// changes no memory contents and no result: where the kernel lacks the request
// (before Linux 5.14) or refuses it, the pages simply fault in as usual. It
// owns nothing and keeps no state.
//
// prefault_program_image is meant to be the very first code a static program
// runs, from its entry point, before the C library's own start-up has touched
// the program's code and data one page at a time. It works from the program's
// ELF headers alone and deliberately calls no library function (nothing is set
// up yet, not even errno's thread-local storage).
#pragma once

#include <cstddef>

// Maps in `bytes` of the stack below the caller's frame. The range must lie
// within the stack mapping as it already is (at the start of a process, some
// 128 KiB below the arguments): the stack is not grown for it, and a range
// that reaches below the mapping is refused whole by recent kernels, so that
// nothing at all is mapped in.
void prefault_stack(size_t bytes);
// Maps in the whole pages that lie inside [data, data + size).
void prefault_pages(void* data, size_t size);
// Maps in up to `bytes` of the heap that follows the block [data, data + size)
// when the block lies in the heap the C library grows at the program break:
// there it carves the allocations that come next. Nothing for a block
// elsewhere (a mapping of its own, another allocator's memory).
void prefault_heap_after(const void* data, size_t size, size_t bytes);
// Maps in, for reading, every segment the program was loaded from: code,
// constants and data. Only on Linux on x86-64; elsewhere it does nothing.
extern "C" void prefault_program_image();
