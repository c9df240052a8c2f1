// Mapping in, ahead of use, memory that a short-lived process is about to
// write.
//
// The counter runs once per request, and every page it touches for the first
// time costs a page fault. On virtual machines a fault can cost ten times what
// the kernel takes to map the same page as part of one batch, so a range that
// is certain to be written is handed to the kernel whole (madvise with
// MADV_POPULATE_WRITE). This changes no memory contents and no result: where
// the kernel lacks the request (before Linux 5.14) or refuses it, the pages
// simply fault in as usual. It owns nothing and keeps no state.
#pragma once

#include <cstddef>

// Maps in `bytes` of the stack below the caller's frame (to the extent the
// stack mapping already reaches there; nothing beyond it).
void prefault_stack(size_t bytes);
// Maps in the whole pages that lie inside [data, data + size).
void prefault_pages(void* data, size_t size);
