#include "counter/store/redis_connection.h"

#include "platform/clock.h"
#include "util/ascii.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr uint64_t reply_grace_ms = 10;

bool starts_with_folded(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_fold(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(prefix[i]))
            return false;
    }
    return true;
}

// Decodes %XX escapes and copies every other byte as is: "p%40ss" gives "p@ss". It returns false
// when a '%' lacks two hex digits after it, as in "a%2" or "%zz", and `out` then holds a partial
// decoding.
bool percent_decode(std::string_view text, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out->push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size())
            return false;
        const int high = ascii_hex_value(text[i + 1]);
        const int low = ascii_hex_value(text[i + 2]);
        if (high < 0 || low < 0)
            return false;
        out->push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

// At most 19 digits keeps v * 10 + 9 within uint64_t. Signs, spaces and the empty string are
// refused, and so is anything above `limit`: "65536" fails with a limit of 65535.
bool decimal(std::string_view text, uint64_t limit, uint64_t* value)
{
    if (text.empty() || text.size() > 19)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (!ascii_is_digit(c))
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > limit)
        return false;
    *value = v;
    return true;
}

bool numeric_host(std::string_view host)
{
    // inet_pton reads a C string, so the host is copied into a zeroed buffer; a host too long for
    // that buffer cannot be a numeric address.
    char text[INET6_ADDRSTRLEN] = "";
    if (host.empty() || host.size() >= sizeof text)
        return false;
    std::memcpy(text, host.data(), host.size());
    unsigned char bytes[sizeof(in6_addr)];
    return inet_pton(AF_INET, text, bytes) == 1 || inet_pton(AF_INET6, text, bytes) == 1;
}

// host[:port] or [v6][:port]; "localhost" is 127.0.0.1.
bool parse_host_port(std::string_view text, redis_address* address)
{
    std::string_view host, port;
    // A bracketed host may be followed only by nothing or ":port"; both "[::1]x" and "[::1]:" are
    // refused.
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos)
            return false;
        host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            port = rest.substr(1);
            if (port.empty())
                return false;
        }
    } else {
        // Without brackets the first colon splits, so a bare IPv6 literal such as "::1" gives an
        // empty host and fails numeric_host.
        const size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = text.substr(colon + 1);
            if (port.empty())
                return false;
        }
    }
    // Only the exact nine-letter name matches, in any letter case ("LocalHost" too), and it
    // becomes the literal that connect_by can use.
    if (host.size() == 9 && starts_with_folded(host, "localhost"))
        host = "127.0.0.1";
    if (!numeric_host(host))
        return false;
    address->host.assign(host);
    address->port = 6379;
    if (!port.empty()) {
        uint64_t value = 0;
        // Port 0 is refused along with anything over 65535; with no port, 6379 stays.
        if (!decimal(port, 65535, &value) || value == 0)
            return false;
        address->port = static_cast<uint16_t>(value);
    }
    return true;
}

bool parse_user_info(std::string_view text, redis_address* address)
{
    // The credentials need a colon: "user:pass" or ":pass". has_password is set even when the
    // password after the colon is empty, which makes exchange send AUTH.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    if (!percent_decode(text.substr(0, colon), &address->user) ||
        !percent_decode(text.substr(colon + 1), &address->password))
        return false;
    address->has_password = true;
    return true;
}

} // namespace

bool parse_redis_address(std::string_view text, redis_address* address)
{
    *address = redis_address{};
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // A space, a control byte or DEL anywhere refuses the whole setting.
        if (byte <= 0x20 || byte == 0x7F)
            return false;
    }
    if (starts_with_folded(text, "redis://")) {
        std::string_view rest = text.substr(8);
        const size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        // The last '@' of the authority ends the credentials, so a password may hold an unescaped
        // '@'; a ':' in the user must be escaped, since parse_user_info splits at the first colon.
        const size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            if (!parse_user_info(authority.substr(0, at), address))
                return false;
            authority.remove_prefix(at + 1);
        }
        if (!parse_host_port(authority, address))
            return false;
        if (slash != std::string_view::npos) {
            const std::string_view db = rest.substr(slash + 1);
            uint64_t value = 0;
            if (!db.empty() && !decimal(db, INT32_MAX, &value))
                return false;
            address->database = static_cast<int64_t>(value);
        }
        return true;
    }
    if (starts_with_folded(text, "unix://")) {
        address->unix_socket = true;
        std::string_view rest = text.substr(7);
        const size_t at = rest.find('@');
        if (at != std::string_view::npos && at < rest.find('/')) {
            if (!parse_user_info(rest.substr(0, at), address))
                return false;
            rest.remove_prefix(at + 1);
        }
        const size_t query = rest.find('?');
        const std::string_view path = rest.substr(0, query);
        // The path must be absolute and shorter than sun_path, which leaves room for the
        // terminating NUL that connect_by counts in the address length.
        if (path.empty() || path[0] != '/' || path.size() >= sizeof(sockaddr_un{}.sun_path))
            return false;
        address->path.assign(path);
        if (query != std::string_view::npos) {
            const std::string_view parameter = rest.substr(query + 1);
            uint64_t value = 0;
            // Only one "db=N" parameter is taken; anything else after '?' refuses the setting.
            if (parameter.substr(0, 3) != "db=" || !decimal(parameter.substr(3), INT32_MAX, &value))
                return false;
            address->database = static_cast<int64_t>(value);
        }
        return true;
    }
    return false;
}

bool parse_redis_node(std::string_view text, const redis_address& base, redis_address* node)
{
    // Starting from `base` carries the user, password and database over, while the node is always
    // a TCP address.
    redis_address parsed = base;
    parsed.unix_socket = false;
    parsed.path.clear();
    // A node may be given as "ip:port@cport" (cluster bus port) in some replies.
    text = text.substr(0, text.find('@'));
    // An IPv6 node comes without brackets: the port follows the last colon.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    // For example "fe80::1:6380@16380" becomes "fe80::1:6380", the host "fe80::1" is bracketed,
    // and "[fe80::1]:6380" is parsed; the substring kept from the colon includes the colon itself.
    std::string host(text.substr(0, colon));
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    if (!parse_host_port(host + std::string(text.substr(colon)), &parsed))
        return false;
    *node = std::move(parsed);
    return true;
}

bool redis_connection::usable()
{
    if (!fd_)
        return false;
    // Nothing is ever due on an idle connection: anything readable is the
    // server's close (or garbage), either way the connection is done.
    pollfd check{fd_.get(), POLLIN, 0};
    // A zero-timeout poll also reports hang-up and error conditions without asking for them, so
    // any nonzero result, and a poll failure too, drops the connection.
    if (sys_poll(&check, 1, 0) != 0) {
        drop();
        return false;
    }
    return true;
}

bool redis_connection::wait(short events, uint64_t deadline_ms, bool* overran)
{
    // The timeout is recomputed from the clock on every round, so a poll that returns 0 early only
    // loops. `overran` is set only when a zero-timeout poll finds nothing; a poll error returns
    // false without setting it.
    for (;;) {
        const uint64_t now = clock_monotonic_ms();
        const int timeout = now >= deadline_ms ? 0 : static_cast<int>(deadline_ms - now);
        pollfd ready{fd_.get(), events, 0};
        const int result = sys_poll(&ready, 1, timeout);
        if (result < 0)
            return false;
        if (result > 0)
            return true;
        if (timeout == 0) {
            *overran = true;
            return false;
        }
    }
}

bool redis_connection::connect_by(uint64_t deadline_ms)
{
    drop();
    // Clearing the flag makes the next exchange on the new socket send AUTH again.
    authenticated_ = false;
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNIX;
    if (address_.unix_socket) {
        auto* local = reinterpret_cast<sockaddr_un*>(&storage);
        local->sun_family = AF_UNIX;
        std::memcpy(local->sun_path, address_.path.data(), address_.path.size());
        // The length counts the NUL after the path; `storage` is zero-initialized and
        // parse_redis_address kept the path shorter than sun_path, so that byte is 0.
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.path.size() + 1);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        // `host` holds the numeric form checked by parse_host_port, so one of the two conversions
        // normally matches.
        if (inet_pton(AF_INET, address_.host.c_str(), &v4->sin_addr) == 1) {
            family = v4->sin_family = AF_INET;
            v4->sin_port = htons(address_.port);
            length = sizeof *v4;
        } else if (inet_pton(AF_INET6, address_.host.c_str(), &v6->sin6_addr) == 1) {
            family = v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(address_.port);
            length = sizeof *v6;
        } else {
            return false;
        }
    }
    // The socket is non-blocking, so the connect and every read and write wait through poll,
    // bounded by the deadline.
    unique_fd fd(sys_socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return false;
    if (sys_connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        if (errno != EINPROGRESS)
            return false;
        fd_ = std::move(fd);
        bool overran = false;
        // POLLOUT only says the connect finished; the socket error tells a refused or failed
        // connect from a made one.
        if (!wait(POLLOUT, deadline_ms, &overran) || sys_socket_error(fd_.get()) != 0) {
            drop();
            return false;
        }
        return true;
    }
    // The connect completed at once, which can happen on a unix socket.
    fd_ = std::move(fd);
    return true;
}

redis_outcome redis_connection::exchange(std::string_view commands, size_t count, uint64_t deadline_ms,
                                         const redis_reply_limits& limits, std::vector<redis_reply>* replies)
{
    replies->clear();
    // usable drops a connection the server has closed, and connect_by then makes a new one.
    if (!usable() && !connect_by(deadline_ms))
        return redis_outcome::not_sent;
    std::string out;
    size_t skip = 0;
    // The AUTH reply is counted through `skip` and removed from the replies handed back.
    if (!authenticated_ && address_.has_password) {
        if (address_.user.empty())
            append_redis_command(&out, {"AUTH", address_.password});
        else
            append_redis_command(&out, {"AUTH", address_.user, address_.password});
        skip = 1;
    }
    out.append(commands);

    size_t written = 0;
    while (written < out.size()) {
        // A write of 0 bytes, or any error other than EAGAIN or EWOULDBLOCK, or a wait that fails,
        // ends the exchange as not_sent.
        const ssize_t n = sys_write(fd_.get(), out.data() + written, out.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        bool overran = false;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT, deadline_ms, &overran))
            continue;
        drop();
        return redis_outcome::not_sent;
    }

    // A process that got the processor late may have written its commands
    // at or past the deadline: Redis still gets a moment to answer them.
    deadline_ms = std::max(deadline_ms, clock_monotonic_ms() + reply_grace_ms);
    std::string in;
    size_t parsed = 0;
    std::vector<redis_reply> all;
    char block[16 * 1024];
    // Past the deadline one more look is allowed, for replies that arrived
    // while this process waited for the processor; a server that keeps
    // trickling bytes is not followed any further.
    bool looked_late = false;
    // Each round parses from `parsed` onward in the bytes read so far; an incomplete reply means
    // waiting and reading one more block.
    while (all.size() < skip + count) {
        redis_reply reply;
        const redis_parse_result result = parse_redis_reply(std::string_view(in).substr(parsed), limits, &reply);
        if (result.status == redis_parse_status::complete) {
            parsed += result.used;
            all.push_back(std::move(reply));
            continue;
        }
        bool overran = false;
        // Worked case: once the deadline has passed, the first incomplete round sets looked_late
        // and allows one zero-timeout wait and read; the next incomplete round, still late, ends
        // the exchange as lost.
        const bool late = clock_monotonic_ms() >= deadline_ms;
        if (result.status == redis_parse_status::malformed || (late && looked_late) ||
            !wait(POLLIN, deadline_ms, &overran)) {
            drop();
            return redis_outcome::lost;
        }
        looked_late = late;
        const ssize_t n = sys_read(fd_.get(), block, sizeof block);
        if (n <= 0) {
            // Poll said readable yet nothing was there, so the loop parses and waits again.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            drop();
            return redis_outcome::lost;
        }
        in.append(block, static_cast<size_t>(n));
    }
    if (parsed != in.size()) {
        // More than was asked for: the connection is out of step.
        drop();
        return redis_outcome::lost;
    }
    if (skip != 0)
        authenticated_ = all[0].type != redis_reply_type::error;
    replies->assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(skip)),
                    std::make_move_iterator(all.end()));
    return redis_outcome::replied;
}
