/*
 * Walks a page's records in blocks of whole 4-byte records. A record split by a short read is
 * carried to the front of the block and completed by the next read.
 */
#include "admin/record_scan.h"

#include <cerrno>
#include <cstring>
#include <memory>

bool scan_records(record_reader& reader, progress_meter* progress,
                  const std::function<void(const unsigned char*, size_t)>& visit, std::string* error)
{
    // Rounds down to whole records, so a size of 10 bytes scans 8 and never reads the torn tail.
    const uint64_t whole_bytes = reader.size_bytes() / 4 * 4;
    auto block = std::make_unique_for_overwrite<unsigned char[]>(scan_block_bytes);
    uint64_t done = 0;
    size_t carried = 0; // bytes of a record cut by a short read
    while (done < whole_bytes) {
        // Asks for less by the carried bytes so the block never overflows, and never asks for more
        // than remains.
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(scan_block_bytes - carried, whole_bytes - done));
        const int64_t got = reader.read(block.get() + carried, wanted);
        if (got < 0) {
            *error = std::string("cannot read the hit log: ") + std::strerror(errno);
            return false;
        }
        if (got == 0)
            break; // the log shrank: what is there has been seen
        const size_t held = carried + static_cast<size_t>(got);
        const size_t records = held / 4;
        visit(block.get(), records);
        // Example: 6 bytes held passes 1 record and carries 2 bytes, which are moved to the
        // block's start for the next read to complete.
        carried = held % 4;
        if (carried > 0)
            std::memmove(block.get(), block.get() + records * 4, carried);
        // Progress counts bytes read, so the carried bytes of a record are not counted twice.
        done += static_cast<uint64_t>(got);
        if (progress != nullptr)
            progress->update(done);
    }
    return true;
}
