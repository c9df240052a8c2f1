// Shared pieces of the fuzz targets: the check that turns a broken promise
// into a crash, an in-memory file holding the input, a private scratch
// directory, and the walk over a decoded entry list.
//
// A failed check prints what failed and aborts, so libFuzzer keeps the input
// as a crash and the replay driver fails its test. Nothing here is used
// outside fuzz/.
#pragma once

#include "cgi/entry_list.h"
#include "platform/sys_io.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

[[noreturn]] inline void fuzz_check_failed(const char* condition, const char* file, int line)
{
    (void)std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

// A macro, so that a failure names the condition's own text.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define FUZZ_CHECK(condition) ((condition) ? (void)0 : fuzz_check_failed(#condition, __FILE__, __LINE__))

// The input as the zero-terminated text a decoder sees: its bytes up to the
// first zero byte and a terminator, in a heap block of exactly that size, so
// that a read past the terminator is an overrun the address sanitizer sees.
std::vector<char> zero_terminated(const uint8_t* data, size_t size);

// An anonymous in-memory file holding `bytes`, positioned at its start: a
// seekable descriptor like a settings file or a request body on disk.
unique_fd memory_file(std::string_view bytes);
// A path that opens the file of `fd` anew, for operations that take a path.
std::string path_of(const unique_fd& fd);

// A directory of this process's own, created on first use and removed with
// its contents when the process exits normally.
const std::string& scratch_directory();
// Deletes every file in the scratch directory, so each input starts clean.
void empty_scratch_directory();

// The entries of `list` in order, as views into the list's strings.
struct entry_view {
    std::string_view name;
    std::string_view value;
};
std::vector<entry_view> entries_of(const entry_list& list);
// The bytes the entries hold: values, and names too unless `values_only`.
size_t bytes_held(const std::vector<entry_view>& entries, bool values_only = false);

// Releases the list when the fuzz input is done with it.
class scoped_entry_list {
public:
    scoped_entry_list() { entry_list_init(&list_); }
    ~scoped_entry_list() { entry_list_clear(&list_); }
    scoped_entry_list(const scoped_entry_list&) = delete;
    scoped_entry_list& operator=(const scoped_entry_list&) = delete;
    entry_list* get() { return &list_; }
    const entry_list& operator*() const { return list_; }

private:
    entry_list list_{};
};

// A text decoder's run on the input taken as a zero-terminated text: the
// text, its length, the decoder's result and the entries it left in the list.
struct decoded_text {
    decoded_text(const uint8_t* data, size_t size, int (*decoder)(entry_list*, const char*));

    std::vector<char> text;
    size_t length;
    scoped_entry_list list;
    int result;
    std::vector<entry_view> entries;
};
