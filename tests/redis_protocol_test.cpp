// The Redis protocol reader and writer, the store setting's addresses and the
// cluster key slots: pure functions, as tables.
#include "counter/request/page_paths.h"
#include "counter/store/hit_spool.h"
#include "counter/store/redis_connection.h"
#include "counter/store/redis_protocol.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::string describe(const redis_reply& reply)
{
    switch (reply.type) {
    case redis_reply_type::simple:
        return "+" + reply.text;
    case redis_reply_type::error:
        return "-" + reply.text;
    case redis_reply_type::integer:
        return ":" + std::to_string(reply.integer);
    case redis_reply_type::bulk:
        return "$" + reply.text;
    case redis_reply_type::null:
        return "nil";
    case redis_reply_type::array: {
        std::string out = "[";
        for (const redis_reply& element : reply.elements)
            out += describe(element) + (&element == &reply.elements.back() ? "" : ",");
        return out + "]";
    }
    }
    return "?";
}

} // namespace

TEST(RedisProtocol, RepliesAsValues)
{
    struct row {
        std::string input;
        redis_parse_status status;
        std::string value; // describe() of the reply
        size_t used;
    };
    const std::string big(70000, 'x');
    const row rows[] = {
        {"+OK\r\n", redis_parse_status::complete, "+OK", 5},
        {"-ERR Function not found\r\n", redis_parse_status::complete, "-ERR Function not found", 25},
        {":42\r\n", redis_parse_status::complete, ":42", 5},
        {":-9223372036854775808\r\n", redis_parse_status::complete, ":-9223372036854775808", 23},
        {":9223372036854775808\r\n", redis_parse_status::malformed, "nil", 0},
        {":12a\r\n", redis_parse_status::malformed, "nil", 0},
        {":\r\n", redis_parse_status::malformed, "nil", 0},
        {"$5\r\nhe\r\no\r\n", redis_parse_status::complete, "$he\r\no", 11},
        {"$0\r\n\r\n", redis_parse_status::complete, "$", 6},
        {"$-1\r\n", redis_parse_status::complete, "nil", 5},
        {"$-2\r\n", redis_parse_status::malformed, "nil", 0},
        {"$+3\r\nabc\r\n", redis_parse_status::malformed, "nil", 0},
        {"$3\r\nabcd\r\n", redis_parse_status::malformed, "nil", 0},
        {"$3\r\nabc\rx", redis_parse_status::malformed, "nil", 0},
        {"*-1\r\n", redis_parse_status::complete, "nil", 5},
        {"*0\r\n", redis_parse_status::complete, "[]", 4},
        {"*5\r\n:1\r\n:2\r\n:3\r\n:4\r\n:1797000000\r\n", redis_parse_status::complete,
         "[:1,:2,:3,:4,:1797000000]", 33},
        {"*2\r\n*1\r\n$1\r\na\r\n-MOVED 1 127.0.0.1:7000\r\n", redis_parse_status::complete,
         "[[$a],-MOVED 1 127.0.0.1:7000]", 40},
        {"+OK\r\n+next\r\n", redis_parse_status::complete, "+OK", 5},
        {"+OK\n", redis_parse_status::malformed, "nil", 0},
        {"+O\rK\r\n", redis_parse_status::malformed, "nil", 0},
        {"%1\r\n", redis_parse_status::malformed, "nil", 0}, // RESP 3 map
        {"", redis_parse_status::incomplete, "nil", 0},
        // Past the limits: never a reason to wait for more or to allocate.
        {"*65\r\n", redis_parse_status::malformed, "nil", 0},
        {"$70000\r\n", redis_parse_status::malformed, "nil", 0},
        {"+" + big, redis_parse_status::malformed, "nil", 0},
        {"*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", redis_parse_status::malformed, "nil", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.input.substr(0, 40));
        redis_reply reply;
        const redis_parse_result result = parse_redis_reply(r.input, {64, 64 * 1024}, &reply);
        EXPECT_EQ(static_cast<int>(result.status), static_cast<int>(r.status));
        EXPECT_EQ(describe(reply), r.value);
        EXPECT_EQ(result.used, r.used);
    }
}

TEST(RedisProtocol, EveryBeginningOfAReplyWaitsForMore)
{
    const std::string whole = "*3\r\n$3\r\nabc\r\n:-7\r\n*2\r\n+OK\r\n$-1\r\n";
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        redis_reply reply;
        EXPECT_EQ(static_cast<int>(parse_redis_reply(whole.substr(0, cut), {}, &reply).status),
                  static_cast<int>(redis_parse_status::incomplete));
    }
    redis_reply reply;
    EXPECT_EQ(parse_redis_reply(whole, {}, &reply).used, whole.size());
    EXPECT_EQ(describe(reply), "[$abc,:-7,[+OK,nil]]");
}

TEST(RedisProtocol, CommandsAsArraysOfBulkStrings)
{
    std::string out;
    append_redis_command(&out, {"FCALL", "f", std::string_view("a\0b", 3), ""});
    EXPECT_EQ(out, std::string("*4\r\n$5\r\nFCALL\r\n$1\r\nf\r\n$3\r\na\0b\r\n$0\r\n\r\n", 37));
}

TEST(RedisProtocol, ClusterSlotsOfKeysAndHashTags)
{
    // Values from the CRC16 and slot examples of the Redis Cluster documentation.
    EXPECT_EQ(redis_key_slot("123456789"), 0x31C3u & 16383);
    EXPECT_EQ(redis_key_slot("foo"), 12182u);
    EXPECT_EQ(redis_key_slot("{user1000}.following"), redis_key_slot("user1000"));
    EXPECT_EQ(redis_key_slot("{user1000}.following"), redis_key_slot("{user1000}.followers"));
    EXPECT_EQ(redis_key_slot("foo{}{bar}"), redis_key_slot("foo{}{bar}")); // empty tag: the whole key
    EXPECT_NE(redis_key_slot("foo{}{bar}"), redis_key_slot("bar"));
    EXPECT_EQ(redis_key_slot("foo{{bar}}zap"), redis_key_slot("{bar"));
    // One page, one slot, whatever key of it.
    const std::string page = encode_page_name("my page");
    EXPECT_EQ(redis_key_slot("pembrix:{" + page + "}:m"), redis_key_slot("pembrix:{" + page + "}:c:x.0"));
}

TEST(RedisAddress, StoreSettings)
{
    struct row {
        const char* setting;
        bool accepted;
        bool unix_socket;
        const char* host_or_path;
        int port;
        const char* user;
        const char* password;
        int64_t database;
    };
    const row rows[] = {
        {"redis://127.0.0.1:6380", true, false, "127.0.0.1", 6380, "", "", 0},
        {"REDIS://127.0.0.1", true, false, "127.0.0.1", 6379, "", "", 0},
        {"redis://localhost:7000/3", true, false, "127.0.0.1", 7000, "", "", 3},
        {"redis://:s3cret@10.0.0.5:6379/0", true, false, "10.0.0.5", 6379, "", "s3cret", 0},
        {"redis://pembrix:p%40ss%3Aw@10.0.0.5", true, false, "10.0.0.5", 6379, "pembrix", "p@ss:w", 0},
        {"redis://[::1]:6390", true, false, "::1", 6390, "", "", 0},
        {"redis://[::1]", true, false, "::1", 6379, "", "", 0},
        {"redis://127.0.0.1:6379/", true, false, "127.0.0.1", 6379, "", "", 0},
        {"unix:///run/redis/redis.sock", true, true, "/run/redis/redis.sock", 6379, "", "", 0},
        {"unix://:pw@/run/redis/redis.sock?db=2", true, true, "/run/redis/redis.sock", 6379, "", "pw", 2},
        // Refused: names need a lookup that can take seconds; malformed parts.
        {"redis://redis.example.org:6379", false, false, "", 0, "", "", 0},
        {"redis://127.0.0.1:0", false, false, "", 0, "", "", 0},
        {"redis://127.0.0.1:65536", false, false, "", 0, "", "", 0},
        {"redis://127.0.0.1:", false, false, "", 0, "", "", 0},
        {"redis://127.0.0.1:6379/x", false, false, "", 0, "", "", 0},
        {"redis://127.0.0.1:6379/-1", false, false, "", 0, "", "", 0},
        {"redis://pw@127.0.0.1", false, false, "", 0, "", "", 0},
        {"redis://:p%4@127.0.0.1", false, false, "", 0, "", "", 0},
        {"redis://[::1", false, false, "", 0, "", "", 0},
        {"redis://127.0.0.1 ", false, false, "", 0, "", "", 0},
        {"rediss://127.0.0.1", false, false, "", 0, "", "", 0},
        {"unix://run/redis.sock", false, false, "", 0, "", "", 0},
        {"unix:///run/redis.sock?db=x", false, false, "", 0, "", "", 0},
        {"http://127.0.0.1", false, false, "", 0, "", "", 0},
        {"", false, false, "", 0, "", "", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.setting);
        redis_address address;
        ASSERT_EQ(parse_redis_address(r.setting, &address), r.accepted);
        if (!r.accepted)
            continue;
        EXPECT_EQ(address.unix_socket, r.unix_socket);
        EXPECT_EQ(r.unix_socket ? address.path : address.host, r.host_or_path);
        if (!r.unix_socket) {
            EXPECT_EQ(address.port, r.port);
        }
        EXPECT_EQ(address.user, r.user);
        EXPECT_EQ(address.password, r.password);
        EXPECT_EQ(address.has_password, r.password[0] != '\0');
        EXPECT_EQ(address.database, r.database);
    }
}

TEST(RedisAddress, ClusterNodesKeepTheCredentials)
{
    redis_address base;
    ASSERT_TRUE(parse_redis_address("redis://:pw@127.0.0.1:7000", &base));
    struct row {
        const char* node;
        bool accepted;
        const char* host;
        int port;
    };
    const row rows[] = {
        {"127.0.0.1:7001", true, "127.0.0.1", 7001},
        {"127.0.0.2:7002@17002", true, "127.0.0.2", 7002},
        {"::1:7003", true, "::1", 7003},
        {"node.example:7000", false, "", 0},
        {"7000", false, "", 0},
        {"", false, "", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.node);
        redis_address node;
        ASSERT_EQ(parse_redis_node(r.node, base, &node), r.accepted);
        if (!r.accepted)
            continue;
        EXPECT_EQ(node.host, r.host);
        EXPECT_EQ(node.port, r.port);
        EXPECT_EQ(node.password, "pw");
    }
}

TEST(RedisNames, PagesAndTheSpoolDirectory)
{
    EXPECT_EQ(encode_page_name("my/page"), "6d792f70616765");
    EXPECT_EQ(encode_page_name(std::string("\xff\x00", 2)), "ff00");
    EXPECT_TRUE(is_reserved_directory_name(".pembrix-spool"));
    EXPECT_TRUE(is_reserved_directory_name(".PEMBRIX-Spool"));
    EXPECT_FALSE(is_reserved_directory_name(".pembrix-spool2"));
    EXPECT_FALSE(is_reserved_directory_name(".pembrix-spoo"));
    EXPECT_FALSE(is_reserved_directory_name(""));
    // A visitor cannot make a log of that name, which would keep the spool
    // from being made.
    EXPECT_EQ(page_id_acceptable(".pembrix-spool"), 0);
    EXPECT_EQ(page_id_acceptable(".Pembrix-Spool"), 0);
    EXPECT_EQ(page_id_acceptable(".pembrix-spool."), 1);
}
