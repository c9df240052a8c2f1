// One connection of a FastCGI worker with its web server: the records read
// through a fixed buffer, one request at a time handed to the worker, and its
// answer sent back (FastCGI 1.0, the responder role).
//
// Memory stays bounded whatever the peer sends: an 8 KiB input buffer, a
// request's FCGI_PARAMS stream kept up to `max_fastcgi_params` bytes (a
// longer one is read and dropped, and the request marked), the body handed
// over in the caller's buffer as it arrives, and of what the request leaves
// unread at most `max_discarded_input` bytes read and dropped before the
// connection is given up.
//
// On the way it answers for itself: FCGI_GET_VALUES (FCGI_MAX_CONNS,
// FCGI_MAX_REQS, FCGI_MPXS_CONNS), a management record of another type
// (FCGI_UNKNOWN_TYPE), a request for another role (FCGI_UNKNOWN_ROLE) and a
// second request while one is open (FCGI_CANT_MPX_CONN; the records of that
// request are skipped). FCGI_ABORT_REQUEST ends the body of the open request
// (it is still answered, as a request whose input ended there); before the
// body it ends the request with an empty answer. Records of other requests
// are skipped, padding included. Deliberate departures: records of any
// version but 1 end the connection; FCGI_DATA (the filter role) is skipped.
//
// The descriptor belongs to the connection and is closed with it. A read
// that waits longer than the socket's receive timeout (set by the caller)
// fails, and so ends the connection.
#pragma once

#include "counter/front/fastcgi_records.h"
#include "platform/sys_io.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

inline constexpr size_t max_fastcgi_params = 1024 * 1024;
inline constexpr size_t max_discarded_input = 1024 * 1024;
// What a worker says it takes, to a peer that asks (FCGI_GET_VALUES): the
// connections it keeps open at once, and as many requests.
inline constexpr int max_fastcgi_connections = 64;

struct fastcgi_request {
    uint16_t id = 0;
    bool keep_connection = false;
    bool params_too_large = false; // the stream was longer than max_fastcgi_params
    std::string params;            // the FCGI_PARAMS stream, whole (empty when too large)
};

class fastcgi_connection {
public:
    explicit fastcgi_connection(unique_fd fd) : fd_(std::move(fd)) {}

    int fd() const { return fd_.get(); }
    // Input read and not yet used: the next request may be here already,
    // with nothing more to come on the descriptor.
    bool buffered() const { return start_ < end_; }

    enum class next { request, idle, closed };
    // Reads until the parameters of the next request are whole (request).
    // It reads the descriptor once at most while no record has begun: when
    // that leaves nothing more to read, it returns idle, so that a peer that
    // sends management records alone does not hold the worker; the records
    // of a request, once its first has come, are waited for. closed when
    // the connection is done with: the peer closed it or broke the protocol,
    // a read or write failed, or a request was aborted on a connection it
    // did not keep.
    next next_request(fastcgi_request* request);
    // The open request's body (FCGI_STDIN), as read(2) would give it: bytes
    // (more than 0), 0 at its end, -1 when the connection failed.
    ssize_t read_body(char* buffer, size_t size);
    // Reads and drops what is left of the body, then sends the answer: `out`
    // as FCGI_STDOUT, `err` as FCGI_STDERR (only when not empty), and
    // FCGI_END_REQUEST with `app_status`. False when the connection is to be
    // closed now: the request did not keep it, a write failed, or more than
    // max_discarded_input bytes of body were left.
    bool finish_request(std::string_view out, std::string_view err, uint32_t app_status);

private:
    // What next_request found after the parameters began: a request, the
    // end of the connection, or an aborted request (look for the next).
    enum class params_outcome { request, closed, aborted };

    bool fill();
    bool take(char* destination, size_t size);
    bool next_header(fastcgi_header* header);
    // Up to `size` bytes of the current record's content; 0 on failure.
    size_t read_content(char* destination, size_t size);
    // The rest of the current record's content, appended up to `limit`
    // bytes in all (the rest dropped); false on failure.
    bool content_into(std::string* destination, size_t limit);
    // The next FCGI_BEGIN_REQUEST of the responder role: request, idle or
    // closed as next_request says.
    next read_begin();
    params_outcome read_params(fastcgi_request* request);
    // A record that is not the open request's: answered or skipped.
    bool handle_other(const fastcgi_header& header);
    bool send(std::string_view bytes);

    unique_fd fd_;
    std::array<char, 8192> buffer_{};
    size_t start_ = 0;
    size_t end_ = 0;
    size_t content_left_ = 0;    // of the record whose header was read last
    size_t padding_left_ = 0;
    bool current_is_body_ = false; // that record is the open request's FCGI_STDIN
    uint16_t id_ = 0;              // the open request, 0 for none
    bool keep_ = false;
    bool body_ended_ = true;
    bool read_failed_ = false;  // the peer closed, broke the protocol or went silent
    bool write_failed_ = false;
};
