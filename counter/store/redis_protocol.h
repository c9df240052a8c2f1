// The Redis protocol (RESP 2, as the Redis documentation describes it):
// commands out as arrays of bulk strings, replies in as values.
//
// Only what a client of RESP 2 receives is read: simple strings (+), errors
// (-), integers (:), bulk strings ($, -1 for null) and arrays (*, -1 for
// null). Deliberate limits, since a reply comes from the network: at most 8
// levels of nesting, at most `max_elements` array elements and `max_bytes`
// bytes in all (a reply past them is malformed, never a reason to allocate),
// integers within 64 bits, lengths without signs or leading "+", each line
// ending in CR LF. RESP 3 types (sent only after HELLO 3, which this client
// never sends) are malformed. Inline commands are not written.
//
// Pure functions: bytes in, values out. A reply owns its texts and elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class redis_reply_type { simple, error, integer, bulk, null, array };

struct redis_reply {
    redis_reply_type type = redis_reply_type::null;
    int64_t integer = 0;
    std::string text; // simple string, error or bulk string
    std::vector<redis_reply> elements;
};

struct redis_reply_limits {
    size_t max_elements = 64;
    size_t max_bytes = 64 * 1024;
};

enum class redis_parse_status { complete, incomplete, malformed };

struct redis_parse_result {
    redis_parse_status status = redis_parse_status::incomplete;
    size_t used = 0; // bytes of the input that the reply took (complete only)
};

// Reads one reply from the start of `input` into `reply`. Incomplete: the
// input is a beginning of a reply (more bytes may make it whole); malformed:
// no continuation can.
redis_parse_result parse_redis_reply(std::string_view input, const redis_reply_limits& limits,
                                     redis_reply* reply);

// Appends the command (an array of bulk strings) to `out`.
void append_redis_command(std::string* out, const std::vector<std::string_view>& arguments);

// The slot of a key in a Redis Cluster: CRC16 (XMODEM) of its hash tag (the
// text between the first "{" and the next "}", when not empty) or of the
// whole key, modulo 16384.
unsigned redis_key_slot(std::string_view key);
