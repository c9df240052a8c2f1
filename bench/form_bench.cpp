// Decoding form input: a badge link's query, a url-encoded form, and a
// multipart body with a file upload read from a file and written to disk.
#include "bench/bench_support.h"
#include "cgi/entry_list.h"
#include "cgi/multipart.h"
#include "cgi/url_encoded.h"
#include "platform/sys_io.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void decode_url_text(benchmark::State& state, const std::string& text)
{
    // The result counts the entries; a badge query's lone name gives -1, as a
    // field without a value does, after storing its entry.
    int result = 0;
    for ([[maybe_unused]] auto _ : state) {
        entry_list list{};
        result = decode_url_encoded(&list, text.c_str());
        entry_list_clear(&list);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["result"] = result;
}

void BM_decode_badge_query(benchmark::State& state)
{
    decode_url_text(state, "mypage");
}
BENCHMARK(BM_decode_badge_query);

// A form of 64 fields with escapes and spaces in every value.
void BM_decode_url_encoded_form(benchmark::State& state)
{
    std::string text;
    for (int i = 0; i < 64; ++i) {
        if (i > 0)
            text += '&';
        text.append("field").append(std::to_string(i)).append("=a+value+with%20escapes%2C+%C3%A9");
    }
    decode_url_text(state, text);
}
BENCHMARK(BM_decode_url_encoded_form);

const char* const boundary = "----PembrixBenchBoundary7MA4YWxkTrZu0gW";

// A field and one uploaded file of the given size, in lines of 100 bytes.
std::string multipart_body(size_t file_bytes)
{
    std::string body = std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"page\"\r\n\r\nbench\r\n";
    body += std::string("--") + boundary +
            "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"upload.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n";
    std::string line(99, 'x');
    line += '\n';
    for (size_t written = 0; written < file_bytes; written += line.size())
        body += line;
    body += std::string("\r\n--") + boundary + "--\r\n";
    return body;
}

void BM_decode_multipart_upload(benchmark::State& state)
{
    const std::string body = multipart_body(bench_size(16 * 1024 * 1024, 4 * 1024));
    const std::string body_path = bench_path("multipart.body");
    bench_write_file(body_path, body);
    const std::string uploads = bench_path("uploads");
    mkdir(uploads.c_str(), 0700);
    const std::string content_type = std::string("multipart/form-data; boundary=") + boundary;
    unique_fd fd(sys_open(body_path.c_str(), O_RDONLY | O_CLOEXEC));
    int entries = 0;
    for ([[maybe_unused]] auto _ : state) {
        sys_lseek(fd.get(), 0, SEEK_SET);
        entry_list list{};
        entries = decode_multipart_body(&list, fd.get(), content_type.c_str(), "", uploads.c_str());
        entry_list_clear(&list);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
    state.counters["entries"] = entries;
}
BENCHMARK(BM_decode_multipart_upload)->Unit(benchmark::kMillisecond);

} // namespace
