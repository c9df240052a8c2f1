// One connection to one Redis server, with a deadline on everything it does.
//
// The address comes from the store setting: redis://[[user]:password@]host
// [:port][/db] with a numeric IPv4 or [IPv6] address or "localhost", or
// unix://[[user]:password@]/path/to/redis.sock[?db=N]; user and password may
// hold %XX escapes. Host names are refused: a name lookup can take seconds
// (DNS), which no request can wait for.
//
// A connection is made when it is first needed and kept for the next
// exchange; before it is used again it is checked for a close by the server.
// Every exchange has a deadline on the monotonic clock that covers the
// connection, the write and the replies; whatever fails, the connection is
// dropped and made anew next time. AUTH goes ahead of the first exchange on a
// new connection. All system calls go through platform/sys_io.h.
#pragma once

#include "counter/store/redis_protocol.h"
#include "platform/sys_io.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct redis_address {
    bool unix_socket = false;
    std::string host; // numeric; IPv6 without brackets
    uint16_t port = 6379;
    std::string path; // unix socket
    std::string user;
    std::string password;
    bool has_password = false;
    int64_t database = 0;
    bool operator==(const redis_address&) const = default;
};

// Reads a store setting; false when it is not an address this client takes.
bool parse_redis_address(std::string_view text, redis_address* address);
// The node "host:port" of a cluster redirection, with the credentials and
// database of `base`; false when it cannot be read.
bool parse_redis_node(std::string_view text, const redis_address& base, redis_address* node);

enum class redis_outcome {
    replied,  // every reply arrived whole (errors among them are replies)
    not_sent, // nothing reached the server whole: no command ran
    lost,     // everything was sent, but not every reply arrived
};

class redis_connection {
public:
    explicit redis_connection(redis_address address) : address_(std::move(address)) {}

    const redis_address& address() const { return address_; }

    // Sends the encoded `commands` and reads `count` replies into `replies`,
    // all by `deadline_ms` (clock_monotonic_ms), except that the replies get
    // at least 10 ms after the last byte was written (a process that got the
    // processor late must not give up on a server that had no time to
    // answer). A wait that overran the deadline still takes a reply that has
    // arrived meanwhile.
    redis_outcome exchange(std::string_view commands, size_t count, uint64_t deadline_ms,
                           const redis_reply_limits& limits, std::vector<redis_reply>* replies);
    void drop() { fd_ = unique_fd(); }

private:
    bool usable();
    bool connect_by(uint64_t deadline_ms);
    bool wait(short events, uint64_t deadline_ms, bool* overran);

    redis_address address_;
    unique_fd fd_;
    bool authenticated_ = false;
};
