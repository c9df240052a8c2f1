// Bytes from a Redis server, or what claims to be one: the reply reader, with
// the promises a client leans on; the store setting's address reader and the
// export reader of the page moves on the same bytes.
#include "counter/store/page_migration.h"
#include "counter/store/redis_connection.h"
#include "counter/store/redis_protocol.h"
#include "fuzz/fuzz_support.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

size_t elements_in(const redis_reply& reply)
{
    size_t count = reply.elements.size();
    for (const redis_reply& element : reply.elements)
        count += elements_in(element);
    return count;
}

bool same(const redis_reply& a, const redis_reply& b)
{
    if (a.type != b.type || a.integer != b.integer || a.text != b.text || a.elements.size() != b.elements.size())
        return false;
    for (size_t i = 0; i < a.elements.size(); ++i) {
        if (!same(a.elements[i], b.elements[i]))
            return false;
    }
    return true;
}

// The reply written back as RESP, for the round trip.
void write_back(const redis_reply& reply, std::string* out)
{
    switch (reply.type) {
    case redis_reply_type::simple:
        out->append("+").append(reply.text).append("\r\n");
        return;
    case redis_reply_type::error:
        out->append("-").append(reply.text).append("\r\n");
        return;
    case redis_reply_type::integer:
        out->append(":").append(std::to_string(reply.integer)).append("\r\n");
        return;
    case redis_reply_type::bulk:
        out->append("$").append(std::to_string(reply.text.size())).append("\r\n").append(reply.text).append("\r\n");
        return;
    case redis_reply_type::null:
        out->append("$-1\r\n");
        return;
    case redis_reply_type::array:
        out->append("*").append(std::to_string(reply.elements.size())).append("\r\n");
        for (const redis_reply& element : reply.elements)
            write_back(element, out);
        return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const redis_reply_limits limits{32, 4096};
    redis_reply reply;
    const redis_parse_result result = parse_redis_reply(input, limits, &reply);
    if (result.status == redis_parse_status::complete) {
        FUZZ_CHECK(result.used > 0 && result.used <= size && result.used <= limits.max_bytes);
        FUZZ_CHECK(elements_in(reply) <= limits.max_elements);
        // The reply alone reads the same; each shorter beginning waits for more.
        redis_reply again;
        const redis_parse_result alone = parse_redis_reply(input.substr(0, result.used), limits, &again);
        FUZZ_CHECK(alone.status == redis_parse_status::complete && alone.used == result.used && same(reply, again));
        for (size_t cut : {size_t{0}, result.used / 2, result.used - 1}) {
            redis_reply part;
            FUZZ_CHECK(parse_redis_reply(input.substr(0, cut), limits, &part).status ==
                       redis_parse_status::incomplete);
        }
        // Written back, it reads as the same value.
        std::string written;
        write_back(reply, &written);
        redis_reply back;
        const redis_parse_result reread = parse_redis_reply(written, {64, 1u << 20}, &back);
        FUZZ_CHECK(reread.status == redis_parse_status::complete && reread.used == written.size() &&
                   same(back, reply));
    } else {
        FUZZ_CHECK(result.used == 0 && reply.type == redis_reply_type::null && reply.elements.empty());
        // Malformed stays malformed whatever follows.
        if (result.status == redis_parse_status::malformed) {
            redis_reply more;
            const std::string longer = std::string(input) + "\r\n:1\r\n";
            FUZZ_CHECK(parse_redis_reply(longer, limits, &more).status == redis_parse_status::malformed);
        }
    }

    // The same bytes as a store setting.
    redis_address address;
    if (parse_redis_address(input, &address)) {
        FUZZ_CHECK(address.unix_socket ? !address.path.empty() && address.path[0] == '/'
                                       : !address.host.empty() && address.port != 0);
        FUZZ_CHECK(address.database >= 0);
    }

    // And as the fields and values of a page's export, split at zero bytes.
    std::vector<std::string> fields;
    for (std::string_view rest = input; !rest.empty();) {
        const size_t zero = rest.find('\0');
        fields.emplace_back(rest.substr(0, zero));
        rest = zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1);
    }
    std::vector<uint32_t> times;
    if (records_of_export(fields, &times) && times.size() > 1) {
        for (size_t i = 1; i < times.size(); ++i)
            FUZZ_CHECK(times[i - 1] <= times[i]);
    }
    return 0;
}
