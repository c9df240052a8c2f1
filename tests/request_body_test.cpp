// Request bodies whose CONTENT_LENGTH lies, through the real program: each
// gets a defined answer, exactly the bytes the length allows are read (the
// body is a file whose offset the test sees afterwards), and memory follows
// the bytes that arrive, never the length claimed: every run happens under a
// 32 MiB address space, in which a 1 GiB reservation would fail at once. The
// badge needs no body: one declared larger than 64 KiB is refused before a
// byte of it is read, and no more than 64 KiB of a multipart stream is read.
#include "tests/support/site.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string short_body = "caught by formkit: input length < CONTENT_LENGTH\n";
const std::string too_large = "caught by formkit: CONTENT_LENGTH too large\n";
constexpr size_t body_limit = 64 * 1024;

std::string multipart_page(const std::string& page)
{
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + page + "\"\r\n\r\nv\r\n--XyZ--\r\n";
}

} // namespace

TEST(RequestBody, LyingContentLengths)
{
    const std::string url_encoded = "application/x-www-form-urlencoded";
    const std::string multipart = "multipart/form-data; boundary=XyZ";
    const std::string mebibyte_body = "mypage&v=" + std::string(1u << 20, 'v');
    struct row {
        const char* label;
        std::string content_type;
        std::string content_length;
        std::string body;
        size_t read;                   // bytes taken from standard input
        answer_kind answer;
        std::string err;
        std::optional<std::string> log; // the page whose log gets a record
    };
    const std::vector<row> rows = {
        {"-1", url_encoded, "-1", "mypage", 0, answer_kind::error_badge, "", std::nullopt},
        {"text", url_encoded, "many", "mypage", 0, answer_kind::error_badge, "", std::nullopt},
        {"empty", url_encoded, "", "mypage", 0, answer_kind::error_badge, "", std::nullopt},
        {"2^64", url_encoded, "18446744073709551616", "mypage", 0, answer_kind::nothing, too_large, std::nullopt},
        {"1 GiB with 1 MiB sent", url_encoded, "1073741824", mebibyte_body, 0, answer_kind::nothing, too_large,
         std::nullopt},
        {"one byte over the limit", url_encoded, std::to_string(body_limit + 1), mebibyte_body, 0,
         answer_kind::nothing, too_large, std::nullopt},
        {"the limit itself", url_encoded, std::to_string(body_limit), mebibyte_body, body_limit,
         answer_kind::counter_badge, "", "mypage"},
        {"length past a short body", url_encoded, "9", "mypage", 6, answer_kind::nothing, short_body,
         std::nullopt},
        {"body longer than the length", url_encoded, "6", "mypage&more=1", 6, answer_kind::counter_badge, "",
         "mypage"},
        {"length cutting the page id", url_encoded, "3", "mypage", 3, answer_kind::counter_badge, "", "myp"},
        // The multipart decoder reads to the end of the input, whatever the
        // length says, but never more than the limit.
        {"multipart, -1", multipart, "-1", multipart_page("mypage"), multipart_page("mypage").size(),
         answer_kind::counter_badge, "", "mypage"},
        {"multipart, 1 GiB", multipart, "1073741824", multipart_page("mypage"), 0, answer_kind::nothing, too_large,
         std::nullopt},
        {"multipart, 1 MiB stream under a small length", multipart, "100",
         multipart_page("mypage") + std::string(1u << 20, 'v'), body_limit, answer_kind::counter_badge, "",
         "mypage"},
    };
    const std::vector<std::string> limits =
        built_with_sanitizers() ? std::vector<std::string>{} : std::vector<std::string>{"--address-space=33554432"};
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        site s;
        process_options request = s.post(PEMBRIX_CGI_PATH, r.content_type, r.content_length, r.body);
        request.stdin_fd = stdin_file(r.body);
        process_result result = run_process(through_limits(request, limits));
        const off_t read = lseek(request.stdin_fd, 0, SEEK_CUR);
        close(request.stdin_fd);

        EXPECT_FALSE(result.signalled) << "status " << result.status;
        EXPECT_EQ(read, static_cast<off_t>(r.read));
        EXPECT_EQ(answer_kind_name(classify_answer(result.out)), std::string(answer_kind_name(r.answer)));
        EXPECT_EQ(result.status, status_of(r.answer));
        EXPECT_EQ(result.err, r.err);
        std::vector<std::string> logs;
        for (const auto& item : std::filesystem::directory_iterator(s.data()))
            logs.push_back(item.path().filename().string());
        EXPECT_EQ(logs, r.log ? std::vector<std::string>{*r.log} : std::vector<std::string>{});
    }
}
