// The FastCGI 1.0 record format as pure
// functions on bytes: the 8-byte record header, the name-value pairs of
// FCGI_PARAMS and FCGI_GET_VALUES, and the records of an answer.
//
// Only what a responder needs: it reads FCGI_BEGIN_REQUEST, FCGI_ABORT_REQUEST,
// FCGI_PARAMS, FCGI_STDIN and FCGI_GET_VALUES, and writes FCGI_STDOUT,
// FCGI_STDERR, FCGI_END_REQUEST, FCGI_GET_VALUES_RESULT and
// FCGI_UNKNOWN_TYPE. Nothing here reads or writes a descriptor
// (fastcgi_connection.h does), keeps state, or allocates beyond the string it
// appends to. Records are written without padding, which FastCGI 1.0
// allows (padding is only recommended).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr uint8_t fastcgi_version = 1;
inline constexpr size_t fastcgi_header_size = 8;
inline constexpr size_t fastcgi_max_content = 65535;

enum fastcgi_record_type : uint8_t {
    fastcgi_begin_request = 1,
    fastcgi_abort_request = 2,
    fastcgi_end_request = 3,
    fastcgi_params = 4,
    fastcgi_stdin = 5,
    fastcgi_stdout = 6,
    fastcgi_stderr = 7,
    fastcgi_data = 8,
    fastcgi_get_values = 9,
    fastcgi_get_values_result = 10,
    fastcgi_unknown_type = 11,
};

inline constexpr uint16_t fastcgi_responder = 1;
inline constexpr uint8_t fastcgi_keep_conn = 1;

enum fastcgi_protocol_status : uint8_t {
    fastcgi_request_complete = 0,
    fastcgi_cant_mpx_conn = 1,
    fastcgi_overloaded = 2,
    fastcgi_unknown_role = 3,
};

struct fastcgi_header {
    uint8_t version;
    uint8_t type;
    uint16_t request_id; // 0: a management record
    uint16_t content_length;
    uint8_t padding_length;
};

// The header in the first 8 bytes of `bytes` (which must hold 8).
fastcgi_header parse_fastcgi_header(const unsigned char* bytes);

// The body of FCGI_BEGIN_REQUEST: role and flags; false when `content` is
// shorter than the 8 bytes the record carries.
struct fastcgi_begin {
    uint16_t role;
    uint8_t flags;
};
bool parse_fastcgi_begin(std::string_view content, fastcgi_begin* begin);

// Calls `visit` for each name-value pair of a whole FCGI_PARAMS (or
// FCGI_GET_VALUES) stream, in order. Returns false, having visited the pairs
// before it, when a length runs past the end of the stream.
bool visit_fastcgi_pairs(std::string_view stream, void* context,
                         void (*visit)(void* context, std::string_view name, std::string_view value));

// Appends one name-value pair, each length in one byte or four as it needs.
void append_fastcgi_pair(std::string* out, std::string_view name, std::string_view value);
// Appends one record; `content` must not exceed fastcgi_max_content bytes.
void append_fastcgi_record(std::string* out, uint8_t type, uint16_t request_id, std::string_view content);
// Appends `bytes` as records of `type` of at most fastcgi_max_content bytes
// each and then the empty record that ends the stream.
void append_fastcgi_stream(std::string* out, uint8_t type, uint16_t request_id, std::string_view bytes);
void append_fastcgi_end_request(std::string* out, uint16_t request_id, uint32_t app_status, uint8_t protocol_status);
