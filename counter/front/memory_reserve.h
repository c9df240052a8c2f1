// Memory put aside so that a request whose allocations are refused ends in
// an orderly way (std::bad_alloc caught by its front end) instead of a crash.
//
// Throwing std::bad_alloc takes memory itself; without something to hand
// back, a refusal at the edge of the limit ends in std::terminate. The block
// is set aside when the reserve is made and handed back, through the
// new-handler, when an allocation is first refused; a long-running front end
// re-arms it before each request. The block is small enough for the C
// library to carve it from its heap: a larger one gets a mapping of its own,
// two system calls and a page fault more. It is kept until the process ends:
// freeing it at the end would only make the C library shrink its heap, one
// more system call, just before the exit does so anyway.
//
// One reserve per process, on one thread: the new-handler is process-wide.
#pragma once

#include "platform/page_prefault.h"

#include <cstdlib>
#include <new>

class memory_reserve {
public:
    memory_reserve() { (void)rearm(); }
    ~memory_reserve() { std::set_new_handler(nullptr); }
    memory_reserve(const memory_reserve&) = delete;
    memory_reserve& operator=(const memory_reserve&) = delete;

    // Sets the block aside again if it was handed back. False when it cannot
    // be had (memory is short already).
    bool rearm()
    {
        if (block_ == nullptr)
            block_ = std::malloc(size);
        if (block_ == nullptr)
            return false;
        std::set_new_handler(&hand_back);
        return true;
    }

    bool held() const { return block_ != nullptr; }

    // The run's own allocations (the image and its rows, the encoded GIF,
    // some 20 KiB) are carved from the heap right after the block: their
    // pages are mapped in one batch.
    void prefault_following(size_t bytes) const { prefault_heap_after(block_, size, bytes); }

private:
    static constexpr size_t size = 64 * 1024;
    // The new-handler is called without context, so the block it hands back
    // has to be reachable from a static.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
    static inline void* block_ = nullptr;

    // The allocation is retried after this returns; should it fail again,
    // there is no handler left and it throws.
    static void hand_back()
    {
        std::free(block_);
        block_ = nullptr;
        std::set_new_handler(nullptr);
    }
};
