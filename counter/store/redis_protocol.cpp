/*
 * Reads one RESP 2 reply by recursive descent over a cursor, writes commands as arrays of bulk
 * strings, and hashes keys to Cluster slots. The reader keeps the position, the limits, an element
 * count shared by the whole reply, and the first failure. Each helper records why it failed and
 * returns false, so a failure deep inside an array unwinds straight to parse_redis_reply, which
 * clears the partial reply and reports 0 bytes used.
 */
#include "counter/store/redis_protocol.h"

#include <string>

namespace {

// Depth starts at 1 for the outer value, so arrays may nest eight levels; a ninth level is
// malformed.
constexpr int max_depth = 8;

struct reader {
    std::string_view input;
    size_t at = 0;
    const redis_reply_limits& limits;
    // Counts the elements of all arrays in the reply together, so nested arrays share one
    // max_elements budget.
    size_t elements = 0;
    redis_parse_status failure = redis_parse_status::complete;

    bool fail(redis_parse_status why)
    {
        failure = why;
        return false;
    }

    // The line from `at` up to CR LF; false (incomplete or malformed) when
    // there is none yet or a bare CR or LF stands in it.
    bool line(std::string_view* text)
    {
        // A LF with no CR before it is malformed; a CR as the last byte is incomplete, since its
        // LF may still come. A line past max_bytes fails while it is still being scanned, instead
        // of being waited on.
        for (size_t i = at; i < input.size(); ++i) {
            if (input[i] == '\n')
                return fail(redis_parse_status::malformed);
            if (input[i] == '\r') {
                if (i + 1 == input.size())
                    return fail(redis_parse_status::incomplete);
                if (input[i + 1] != '\n')
                    return fail(redis_parse_status::malformed);
                *text = input.substr(at, i - at);
                at = i + 2;
                return true;
            }
            if (i - at > limits.max_bytes)
                return fail(redis_parse_status::malformed);
        }
        return fail(input.size() - at > limits.max_bytes ? redis_parse_status::malformed
                                                         : redis_parse_status::incomplete);
    }

    bool number(std::string_view text, int64_t* value)
    {
        bool negative = false;
        if (!text.empty() && text[0] == '-') {
            negative = true;
            text.remove_prefix(1);
        }
        // Nineteen digits keep the magnitude within uint64_t (9999999999999999999 is below 2^64),
        // so the loop cannot wrap; a leading '+' fails as a non-digit.
        if (text.empty() || text.size() > 19)
            return fail(redis_parse_status::malformed);
        uint64_t magnitude = 0;
        for (char c : text) {
            if (c < '0' || c > '9')
                return fail(redis_parse_status::malformed);
            magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
        }
        // A negative value may go one past INT64_MAX, so "-9223372036854775808" gives INT64_MIN
        // through the unsigned negation; "-0" reads as 0.
        if (magnitude > static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0))
            return fail(redis_parse_status::malformed);
        *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
        return true;
    }

    bool value(redis_reply* reply, int depth)
    {
        if (depth > max_depth)
            return fail(redis_parse_status::malformed);
        if (at >= input.size())
            return fail(redis_parse_status::incomplete);
        // The type byte is taken before its line, so for '$' and '*' the line holds the length or
        // count, not data.
        const char kind = input[at++];
        std::string_view text;
        if (!line(&text))
            return false;
        switch (kind) {
        case '+':
            reply->type = redis_reply_type::simple;
            reply->text.assign(text);
            return true;
        case '-':
            reply->type = redis_reply_type::error;
            reply->text.assign(text);
            return true;
        case ':':
            reply->type = redis_reply_type::integer;
            return number(text, &reply->integer);
        case '$': {
            int64_t length = 0;
            if (!number(text, &length))
                return false;
            if (length == -1) {
                reply->type = redis_reply_type::null;
                return true;
            }
            if (length < 0 || static_cast<uint64_t>(length) > limits.max_bytes)
                return fail(redis_parse_status::malformed);
            const auto size = static_cast<size_t>(length);
            // "$3\r\nabc" has 3 bytes left, fewer than 5, and none past the data, so it is
            // incomplete. "$3\r\nabcX" has a non-CR byte where CR must stand, so no continuation
            // can help and it is malformed.
            if (input.size() - at < size + 2)
                return fail(input.size() - at > size ? (input[at + size] == '\r' ? redis_parse_status::incomplete
                                                                                 : redis_parse_status::malformed)
                                                     : redis_parse_status::incomplete);
            if (input[at + size] != '\r' || input[at + size + 1] != '\n')
                return fail(redis_parse_status::malformed);
            reply->type = redis_reply_type::bulk;
            reply->text.assign(input.substr(at, size));
            at += size + 2;
            return true;
        }
        case '*': {
            int64_t count = 0;
            if (!number(text, &count))
                return false;
            if (count == -1) {
                reply->type = redis_reply_type::null;
                return true;
            }
            // elements never exceeds max_elements, so the subtraction cannot wrap; an oversized
            // count fails before resize allocates for it.
            if (count < 0 || static_cast<uint64_t>(count) > limits.max_elements - elements)
                return fail(redis_parse_status::malformed);
            elements += static_cast<size_t>(count);
            reply->type = redis_reply_type::array;
            reply->elements.resize(static_cast<size_t>(count));
            for (redis_reply& element : reply->elements) {
                if (!value(&element, depth + 1))
                    return false;
            }
            return true;
        }
        default:
            return fail(redis_parse_status::malformed);
        }
    }
};

} // namespace

redis_parse_result parse_redis_reply(std::string_view input, const redis_reply_limits& limits, redis_reply* reply)
{
    *reply = redis_reply{};
    reader r{input, 0, limits};
    if (!r.value(reply, 1)) {
        *reply = redis_reply{};
        return {r.failure, 0};
    }
    // Besides the per-line and per-bulk checks, the whole reply must fit in max_bytes.
    if (r.at > limits.max_bytes) {
        *reply = redis_reply{};
        return {redis_parse_status::malformed, 0};
    }
    return {redis_parse_status::complete, r.at};
}

void append_redis_command(std::string* out, const std::vector<std::string_view>& arguments)
{
    // {"GET","k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"; the length prefixes let arguments hold
    // any bytes, CR LF included.
    out->append("*").append(std::to_string(arguments.size())).append("\r\n");
    for (std::string_view argument : arguments) {
        out->append("$").append(std::to_string(argument.size())).append("\r\n");
        out->append(argument).append("\r\n");
    }
}

unsigned redis_key_slot(std::string_view key)
{
    const size_t open = key.find('{');
    if (open != std::string_view::npos) {
        const size_t close = key.find('}', open + 1);
        // An empty tag, as in "a{}b", hashes the whole key; only the first "{" counts, so "{x}{y}"
        // hashes "x".
        if (close != std::string_view::npos && close > open + 1)
            key = key.substr(open + 1, close - open - 1);
    }
    unsigned crc = 0;
    for (char c : key) {
        crc ^= static_cast<unsigned>(static_cast<unsigned char>(c)) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) != 0 ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return crc & 16383;
}
