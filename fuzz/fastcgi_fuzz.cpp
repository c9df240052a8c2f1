// The bytes of one FastCGI connection, as anyone who reaches the worker's
// socket could send them, through the worker's request handling: the record
// layer (fastcgi_connection.h), the streams handed to the request core, the
// core itself and the hit logs of a scratch site.
//
// What must hold for any input: the worker answers with well-formed records
// only (version 1; FCGI_STDOUT, FCGI_STDERR and FCGI_END_REQUEST, or the
// replies to management records); every completed request ends with the
// status of a CGI run (0, 1 or 255), and its FCGI_STDOUT is empty or one of
// the program's answers, with the status that goes with it; at least as many
// requests end complete as the worker says it answered (an aborted request
// ends complete too, unanswered); and nothing of the connection outlives it.
//
// The name-value pairs of FCGI_PARAMS are checked on their own too: the
// input read as one stream of pairs and written again is no longer than the
// input, and when it parses whole, what was written reads back as the same
// pairs.
//
// Inputs that name a file part ("filename") are skipped: the request core
// stores uploads in /tmp, which a fuzzer must not fill.
#include "counter/front/fastcgi_front.h"
#include "counter/front/fastcgi_records.h"
#include "counter/request/request_core.h"
#include "counter/settings/site_settings.h"
#include "counter/store/hit_store.h"
#include "fuzz/fuzz_support.h"
#include "platform/clock.h"

#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint8_t stdout_type = 6;
constexpr uint8_t stderr_type = 7;
constexpr uint8_t end_request_type = 3;
constexpr uint8_t get_values_result_type = 10;
constexpr uint8_t unknown_type_type = 11;

struct record_view {
    uint8_t type;
    uint16_t id;
    std::string_view content;
};

// Splits `bytes` into records as FastCGI 1.0 lays them out;
// false when the bytes do not end at a record's end.
unsigned char byte_at(std::string_view bytes, size_t at)
{
    return static_cast<unsigned char>(bytes[at]);
}

bool split_records(std::string_view bytes, std::vector<record_view>* records)
{
    while (bytes.size() >= 8) {
        const size_t length = static_cast<size_t>(byte_at(bytes, 4)) << 8 | byte_at(bytes, 5);
        const size_t total = 8 + length + byte_at(bytes, 6);
        if (bytes.size() < total)
            return false;
        const auto id = static_cast<uint16_t>(byte_at(bytes, 2) << 8 | byte_at(bytes, 3));
        // A record of another version counts as one of no known type.
        const uint8_t type = byte_at(bytes, 0) == 1 ? byte_at(bytes, 1) : 0;
        records->push_back({type, id, bytes.substr(8, length)});
        bytes.remove_prefix(total);
    }
    // string_view::empty is a bool; cppcheck takes it for something else.
    // cppcheck-suppress returnNonBoolInBooleanFunction
    return bytes.empty();
}

bool names_a_file_part(std::string_view input)
{
    if (input.find("filename") != std::string_view::npos)
        return true;
    std::vector<record_view> records;
    (void)split_records(input, &records);
    std::string joined;
    for (const record_view& record : records)
        joined.append(record.content);
    return joined.find("filename") != std::string::npos;
}

bool one_of_the_answers(const std::string& out, uint32_t status)
{
    static const std::string counter_header = "Content-type: image/gif\n\n";
    static const std::string error_header = "Content-type: image/gif\r\n\r\n";
    static const std::string plain_header = "Content-type: text/plain\r\n\r\n";
    if (out.empty())
        return status == 1;
    if (out.starts_with(counter_header))
        return status == 0;
    if (out.starts_with(error_header))
        return status == 1;
    if (out.starts_with(plain_header))
        return status == 255 && (out == plain_header || out == plain_header + " pembrix error");
    return false;
}

std::string read_all(int fd)
{
    std::string bytes;
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return bytes;
        bytes.append(chunk, static_cast<size_t>(got));
    }
}

void rewrite_pair(void* context, std::string_view name, std::string_view value)
{
    append_fastcgi_pair(static_cast<std::string*>(context), name, value);
}

void check_pairs(std::string_view input)
{
    std::string rewritten;
    const bool whole = visit_fastcgi_pairs(input, &rewritten, rewrite_pair);
    FUZZ_CHECK(rewritten.size() <= input.size());
    if (whole) {
        std::string again;
        FUZZ_CHECK(visit_fastcgi_pairs(rewritten, &again, rewrite_pair));
        FUZZ_CHECK(again == rewritten);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_pairs(input);
    if (names_a_file_part(input))
        return 0;
    empty_scratch_directory();
    const std::string& site = scratch_directory();
    {
        const std::string settings = "datpath=" + site + "/\ncou1=All 999999999 6 000000 800000\n";
        unique_fd file(sys_open((site + "/pembrix.INI").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        FUZZ_CHECK(file && sys_write_full(file.get(), settings.data(), settings.size()) ==
                               static_cast<ssize_t>(settings.size()));
    }

    int ends[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    unique_fd client(ends[0]);
    std::thread sender([&client, input] {
        (void)sys_write_full(client.get(), input.data(), input.size());
        (void)shutdown(client.get(), SHUT_WR);
    });
    std::string replies;
    std::thread receiver([&client, &replies] { replies = read_all(client.get()); });

    site_settings settings(site + "/pembrix.INI");
    file_hit_store store;
    const request_services services{&settings, &store, clock_seconds};
    const int answered = answer_fastcgi_connection(ends[1], services);
    sender.join();
    receiver.join();
    // The worker's end is closed: the descriptor is free again.
    FUZZ_CHECK(fcntl(ends[1], F_GETFD) == -1);

    std::vector<record_view> records;
    FUZZ_CHECK(split_records(replies, &records));
    std::map<uint16_t, std::string> out;
    int completed = 0;
    for (const record_view& record : records) {
        FUZZ_CHECK(record.type == stdout_type || record.type == stderr_type || record.type == end_request_type ||
                   record.type == get_values_result_type || record.type == unknown_type_type);
        if (record.type == stdout_type)
            out[record.id].append(record.content);
        if (record.type != end_request_type)
            continue;
        FUZZ_CHECK(record.content.size() == 8);
        const uint32_t status = static_cast<uint32_t>(byte_at(record.content, 0)) << 24 |
                                static_cast<uint32_t>(byte_at(record.content, 1)) << 16 |
                                static_cast<uint32_t>(byte_at(record.content, 2)) << 8 | byte_at(record.content, 3);
        if (byte_at(record.content, 4) == 0) {
            ++completed;
            FUZZ_CHECK(one_of_the_answers(out[record.id], status));
        }
        out.erase(record.id);
    }
    FUZZ_CHECK(completed >= answered);
    return 0;
}
