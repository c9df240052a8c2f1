// A FastCGI client and a FastCGI worker process for the tests, so that they
// need no web server.
//
// The client speaks the record protocol of FastCGI 1.0 on
// a Unix socket: it sends FCGI_BEGIN_REQUEST (responder role, with or without
// FCGI_KEEP_CONN), the parameters as FCGI_PARAMS records and the body as
// FCGI_STDIN records, each stream closed by an empty record, and collects
// FCGI_STDOUT, FCGI_STDERR and FCGI_END_REQUEST. The record makers are there
// on their own too, for tests that send records slowly, out of order or
// broken. It checks what it reads (version, lengths) and throws on a reply it
// cannot parse.
//
// A `fastcgi_worker` is the program started as a FastCGI server starts it: a
// fresh listening Unix socket as standard input, its standard output /dev/null,
// its own standard error into a file the test can read.
#pragma once

#include "tests/support/process.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/types.h>

namespace fastcgi {

inline constexpr uint8_t begin_request = 1;
inline constexpr uint8_t abort_request = 2;
inline constexpr uint8_t end_request = 3;
inline constexpr uint8_t params = 4;
inline constexpr uint8_t stdin_stream = 5;
inline constexpr uint8_t stdout_stream = 6;
inline constexpr uint8_t stderr_stream = 7;
inline constexpr uint8_t get_values = 9;
inline constexpr uint8_t get_values_result = 10;
inline constexpr uint8_t unknown_type = 11;

inline constexpr uint8_t request_complete = 0;
inline constexpr uint8_t cant_mpx_conn = 1;

using param_list = std::vector<std::pair<std::string, std::string>>;

// One record; `content` must fit 65535 bytes.
std::string record(uint8_t type, uint16_t id, std::string_view content);
// `bytes` as records of `type` of at most 65535 bytes each, without the empty
// record that ends a stream.
std::string stream_records(uint8_t type, uint16_t id, std::string_view bytes);
// One name-value pair, lengths in one or four bytes as needed.
std::string name_value(std::string_view name, std::string_view value);
// FCGI_BEGIN_REQUEST for the responder role.
std::string begin(uint16_t id, bool keep_connection);
// A request up to its body: begin and the parameters, their stream ended.
std::string request_head(uint16_t id, const param_list& parameters, bool keep_connection);
// A whole request: begin, parameters and body, both streams ended.
std::string request_bytes(uint16_t id, const param_list& parameters, std::string_view body, bool keep_connection);

struct reply {
    std::string out;            // FCGI_STDOUT, all records joined
    std::string err;            // FCGI_STDERR
    uint32_t app_status = 0;
    int protocol_status = -1;   // -1: the connection ended before FCGI_END_REQUEST
    bool out_ended = false;     // the empty FCGI_STDOUT record came
    // For request id 0 (management): the type and content of the one reply
    // record (FCGI_GET_VALUES_RESULT or FCGI_UNKNOWN_TYPE).
    int management_type = -1;
    std::string management;
    bool ended() const { return protocol_status >= 0; }
};

class connection {
public:
    // Connects to the Unix socket at `socket_path`, or to 127.0.0.1:`port`;
    // throws when it cannot.
    explicit connection(const std::string& socket_path);
    explicit connection(uint16_t port);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // False when the peer has gone (the bytes may be partly sent).
    bool send(std::string_view bytes);
    // The reply to request `id`, read until its FCGI_END_REQUEST, the end of
    // the connection, or `timeout_ms` without a byte (then it throws).
    // Records of other requests are kept for their own read_reply.
    reply read_reply(uint16_t id, int timeout_ms = 30000);
    // Sends a whole request and reads its reply.
    reply ask(const param_list& parameters, std::string_view body = {}, bool keep_connection = false,
              uint16_t id = 1);
    // True when the peer has closed the connection (read returns its end
    // within `timeout_ms`), false when it is still open and idle.
    bool closed_by_peer(int timeout_ms);
    int fd() const { return fd_; }

private:
    struct received {
        uint8_t type;
        uint16_t id;
        std::string content;
    };
    // The next record, or false at the end of the connection.
    bool next_record(received* record, int timeout_ms);
    bool fill(size_t wanted, int timeout_ms);

    int fd_ = -1;
    std::string buffer_;
    std::vector<received> held_;
};

// The parameters of a GET request of `query`.
param_list get(const std::string& query);

class worker {
public:
    // Starts `options.program` (argv, environment and working directory from
    // `options`; its stdin_data is not used) with a listening socket on
    // standard input: a Unix socket, or with `tcp` one on 127.0.0.1 at a
    // port the system picks.
    explicit worker(const process_options& options, bool tcp = false);
    // Kills a worker still running and removes its socket.
    ~worker();
    worker(const worker&) = delete;
    worker& operator=(const worker&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& socket_path() const { return socket_path_; }
    uint16_t port() const { return port_; }
    void signal(int number) const;
    // The exit status as process_result has it (128 + signal when killed),
    // or -1 when it has not ended within `timeout_ms`.
    int wait(int timeout_ms);
    bool running();
    // What the process wrote to its own standard error so far.
    std::string own_errors() const;

private:
    temp_dir dir_;
    std::string socket_path_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int status_ = -1;
};

// VmRSS of a process in KiB, from /proc; -1 when it cannot be read.
long resident_kib(pid_t pid);
// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);
// Waits until `pid` is blocked in the system call `number` (from
// /proc/<pid>/syscall); false after `timeout_ms`.
bool wait_in_syscall(pid_t pid, long number, int timeout_ms);

} // namespace fastcgi
