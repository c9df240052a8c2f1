// Reading a page's records in large blocks of whole records, for every
// command that walks a log (history, export, verify, pages), with the
// progress bar advanced as it goes.
#pragma once

#include "admin/page_store.h"
#include "admin/progress.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The time of the 4-byte little-endian record at `bytes`.
inline uint32_t record_time(const unsigned char* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Bytes per block: a multiple of the record size, large enough that the
// system calls cost nothing beside the work on the records.
inline constexpr size_t scan_block_bytes = size_t{1} << 20;

// Calls `visit` with each block of whole records (data, record count) from
// the first record to the size the reader had when opened; a torn tail is
// never passed. false, with `error`, when a read fails. `progress` may be
// null.
bool scan_records(record_reader& reader, progress_meter* progress,
                  const std::function<void(const unsigned char*, size_t)>& visit, std::string* error);
