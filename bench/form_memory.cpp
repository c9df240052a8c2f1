// Heap and time per input byte of the form decoders, on the shapes of input
// that cost them most: the most entries per byte (url-encoded, console and
// cookie texts of empty fields, multipart bodies of empty parts with an empty
// or a normal boundary) and the longest boundary against the shortest lines.
// Each shape is measured at n and 4n bytes, each measurement in a fresh
// process (this program started again with --one), so that no shape inherits
// another's heap.
//
// Peak heap: this program replaces malloc and its relatives with a count of
// the bytes in use (each block's usable size plus its 8-byte header, as the C
// library keeps it) and the most there ever were, and reports the most during
// the decoding above what was in use before it. Held: the bytes still in use
// afterwards, with the list still there. The input itself is made before the
// count starts and is not counted; a body that the reader copies
// (url-encoded, console) is. Time: the faster of two runs without counting.
//
// Usage: form_memory [KIB]           every shape at KIB KiB and 4 x KIB KiB
//                                    (default 8192: 8 MiB and 32 MiB)
//        form_memory --one SHAPE BYTES   one measurement, one table row
// A measurement, not a test: it prints figures and fails only when a
// measurement cannot run.
#include "cgi/cookies.h"
#include "cgi/entry_list.h"
#include "cgi/form_reader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The C library's own allocator, under the names it exports for replacements
// (reserved names, but glibc's to give).
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

// One thread only: the counts are plain numbers.
struct heap_count {
    bool on = false;
    size_t in_use = 0;
    size_t peak = 0;
};
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
heap_count heap;

size_t block_bytes(void* block)
{
    return block == nullptr ? 0 : malloc_usable_size(block) + sizeof(size_t);
}

void* counted(void* block)
{
    if (heap.on && block != nullptr) {
        heap.in_use += block_bytes(block);
        heap.peak = std::max(heap.peak, heap.in_use);
    }
    return block;
}

void uncount(void* block)
{
    if (heap.on && block != nullptr)
        heap.in_use -= std::min(heap.in_use, block_bytes(block));
}

} // namespace

extern "C" {
void* malloc(size_t size)
{
    return counted(__libc_malloc(size));
}
void* calloc(size_t count, size_t size)
{
    return counted(__libc_calloc(count, size));
}
void* realloc(void* block, size_t size)
{
    uncount(block);
    void* grown = __libc_realloc(block, size);
    if (grown == nullptr && size != 0)
        return counted(block); // the old block stays
    return counted(grown);
}
void free(void* block)
{
    uncount(block);
    __libc_free(block);
}
void* memalign(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size));
}
void* aligned_alloc(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size));
}
int posix_memalign(void** block, size_t alignment, size_t size)
{
    *block = counted(__libc_memalign(alignment, size));
    return *block == nullptr ? ENOMEM : 0;
}
void* valloc(size_t size)
{
    return counted(__libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size));
}
}

namespace {

// A browser's boundary (38 bytes).
constexpr std::string_view browser_boundary_text = "----WebKitFormBoundary7MA4YWxkTrZu0gWx";

// `unit` repeated after `head` up to `size` bytes in all.
std::string repeated(std::string_view head, std::string_view unit, size_t size)
{
    std::string out(head);
    out.reserve(size);
    while (out.size() + unit.size() <= size)
        out += unit;
    return out;
}

// One request through the form reader core, its body from memory.
int read_request(const cgi_variables& variables, const std::string& body, entry_list* list)
{
    form_memory_body held{body.data(), body.size(), 0};
    const form_reader_limits limits{UINT64_MAX, nullptr};
    return read_form(&variables, form_memory_source(&held), form_diagnostics{}, &limits, list).result;
}

struct shape {
    const char* name;
    const char* what;
    std::function<std::string(size_t)> input;
    std::function<int(const std::string&, entry_list*)> decode;
};

std::vector<shape> shapes()
{
    static const std::string long_boundary_type = "multipart/form-data; boundary=" + std::string(16 * 1024, 'b');
    static const std::string browser_boundary(browser_boundary_text);
    static const std::string browser_type = "multipart/form-data; boundary=" + browser_boundary;
    return {
        {"url_empty_fields", "url-encoded POST body `p=&` + `=&` x k",
         [](size_t n) { return repeated("p=&", "=&", n); },
         [](const std::string& body, entry_list* list) {
             const std::string length = std::to_string(body.size());
             return read_request(cgi_variables{"POST", nullptr, nullptr, length.c_str(), nullptr}, body, list);
         }},
        {"console_empty_fields", "console line `p=&` + `=&` x k, LF",
         [](size_t n) { return repeated("p=&", "=&", n - 1) + "\n"; },
         [](const std::string& line, entry_list* list) { return read_request(cgi_variables{}, line, list); }},
        {"multipart_tiny_parts", "multipart, 38-byte boundary, parts `LF LF --boundary CR LF`",
         [](size_t n) {
             return repeated("--" + browser_boundary + "\r\n", "\n\n--" + browser_boundary + "\r\n", n);
         },
         [](const std::string& body, entry_list* list) {
             return read_request(cgi_variables{"POST", nullptr, browser_type.c_str(), "1", nullptr}, body, list);
         }},
        {"multipart_empty_boundary", "multipart, `boundary=` empty, body of LFs",
         [](size_t n) { return std::string(n, '\n'); },
         [](const std::string& body, entry_list* list) {
             return read_request(
                 cgi_variables{"POST", nullptr, "multipart/form-data; boundary=", "1", nullptr}, body, list);
         }},
        {"multipart_long_boundary", "multipart, 16 KiB boundary `b...b`, one field of lines `b LF`",
         [](size_t n) {
             return repeated("--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n", "b\n", n);
         },
         [](const std::string& body, entry_list* list) {
             return read_request(cgi_variables{"POST", nullptr, long_boundary_type.c_str(), "1", nullptr}, body,
                                 list);
         }},
        {"cookie_pairs", "cookie text `a=;` x k", [](size_t n) { return repeated("", "a=;", n); },
         [](const std::string& text, entry_list* list) { return decode_cookie_text(list, text.c_str()); }},
        {"cookie_empty_pairs", "cookie text `=&` x k", [](size_t n) { return repeated("", "=&", n); },
         [](const std::string& text, entry_list* list) { return decode_cookie_text(list, text.c_str()); }},
    };
}

int measure_one(const shape& s, size_t bytes)
{
    const std::string input = s.input(bytes);

    // Counted: the memory.
    heap.on = true;
    const size_t before = heap.in_use;
    heap.peak = before;
    entry_list list{};
    const int result = s.decode(input, &list);
    const size_t peak = heap.peak - before;
    const size_t held = heap.in_use - before;
    size_t entries = 0;
    for (const entry_node* n = list.head; n != nullptr; n = n->next)
        ++entries;
    entry_list_clear(&list);
    heap.on = false;

    // Not counted: the time.
    double fastest = 1e300;
    for (int run = 0; run < 2; ++run) {
        entry_list again{};
        auto start = std::chrono::steady_clock::now();
        (void)s.decode(input, &again);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        fastest = std::min(fastest, took.count());
        entry_list_clear(&again);
    }

    const double size = static_cast<double>(input.size());
    (void)std::printf("| %s | %zu | %zu | %d | %.1f MB | **%.2f** | %.2f | %.2f | %.0f |\n", s.name, input.size(),
                      entries, result, static_cast<double>(peak) / 1e6, static_cast<double>(peak) / size,
                      static_cast<double>(held) / size, fastest * 1e9 / size, size / 1e6 / fastest);
    return 0;
}

int run_child(const std::string& shape_name, size_t bytes)
{
    std::string self = "/proc/self/exe";
    std::vector<std::string> words = {self, "--one", shape_name, std::to_string(bytes)};
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    (void)std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        execv(self.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<shape> all = shapes();
    if (argc == 4 && std::strcmp(argv[1], "--one") == 0) {
        for (const shape& s : all) {
            if (s.name == std::string_view(argv[2]))
                return measure_one(s, std::strtoull(argv[3], nullptr, 10));
        }
        (void)std::fprintf(stderr, "no shape %s\n", argv[2]);
        return 2;
    }
    const size_t kib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 8192;
    if (kib == 0) {
        (void)std::fprintf(stderr, "usage: %s [KIB] | --one SHAPE BYTES\n", argv[0]);
        return 2;
    }
    for (const shape& s : all)
        (void)std::printf("- `%s`: %s\n", s.name, s.what);
    (void)std::printf("\n| shape | input bytes | entries | result | peak heap | peak / byte | held / byte | ns / byte "
                      "| MB/s |\n|---|---|---|---|---|---|---|---|---|\n");
    (void)std::fflush(stdout);
    int failures = 0;
    for (const shape& s : all) {
        for (size_t factor : {1u, 4u}) {
            failures += run_child(s.name, kib * 1024 * factor) != 0 ? 1 : 0;
        }
    }
    return failures == 0 ? 0 : 1;
}
