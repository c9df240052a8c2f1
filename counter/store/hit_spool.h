// The spool: hits that a network store could not take, kept in the data
// directory until a request that reaches the store forwards them.
//
// The spool directory is <data directory>.pembrix-spool (mode 0700, made when
// first needed, never followed through a link; no page may have that name).
// Pages are named in it by the hexadecimal bytes of their ids; every file
// holds hit records in the hit log's format (4-byte little-endian times):
//   p<page>          hits that never reached the store, appended by every
//                    request that spools one;
//   u<page>.<id>     one hit that was sent but whose answer was lost (the
//                    store may have recorded it), with its hit id in hex;
//   t<page>.<id>     such a hit while it is being written;
//   c<page>.<claim>  a p file claimed for forwarding, renamed to a name of
//                    its own so that later hits start a new p file.
//
// Exactly once: a p file is claimed by renaming it, which only one process
// can do; writers hold a shared lock while they append and check that the
// name still leads to the file they opened, and the claimer takes the
// exclusive lock before it reads, so no append lands in a claimed file after
// it was read. A claimed file is sent in parts, each under a marker name
// (<claim>.<part>) that the store remembers, so a part sent twice (its
// sender was killed before it could delete the file; another process holds
// no lock on it any more) is added once. An uncertain hit is sent with its id,
// which the store looks up among the ids of the hits it recorded. A file is
// deleted only after the store acknowledged all of it.
//
// Bad names and files of other kinds in the spool directory are left alone.
#pragma once

#include "counter/store/data_directory.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>


// The page id as it names the page's spool files and store keys: its bytes
// in lower-case hexadecimal.
std::string encode_page_name(std::string_view page_id);

// A 64-bit id as 16 lower-case hexadecimal digits, as spool names carry it,
// and as the 8 bytes (least significant first) that the store keeps.
std::string id_hex(uint64_t id);
std::string id_bytes(uint64_t id);

// One part of the spool handed to the store.
struct spool_part {
    std::string page;    // encoded page name
    std::string records; // 4-byte little-endian times
    std::string ids;     // 8 bytes per record (uncertain hits), or empty
    std::string marker;  // the part's unique name (claimed files), or empty
};

// Sends a part; true when the store acknowledged it (added, or found it
// added before).
using spool_sender = std::function<bool(const spool_part&)>;

// The spool of the data directory `data_directory` (a prefix to which the
// spool directory's name is appended, as the page's log path is formed).
class hit_spool {
public:
    explicit hit_spool(std::string data_directory);

    // Appends a hit that never reached the store; 0, or -1 when it could not
    // be kept.
    int add(std::string_view page, uint32_t time);
    // Keeps a hit whose answer was lost, with its id; 0 or -1.
    int add_uncertain(std::string_view page, uint32_t time, uint64_t id);
    // True when the spool directory exists, so that hits may wait in it.
    bool pending() const;
    // Sends what waits: the files of `first_page` first, then the others, as
    // long as the monotonic clock is before `start_by_ms` when a part is
    // begun. Stops at the first part that is not acknowledged. Removes the
    // spool directory when it is left empty. Returns the number of records
    // acknowledged.
    size_t forward(const spool_sender& send, uint64_t start_by_ms, std::string_view first_page);

private:
    std::string path_;
};
