// A multipart/form-data request from the input: its first line is the
// CONTENT_TYPE value, its second the HTTP_USER_AGENT value, the rest the body.
// Uploads go to a scratch directory that is emptied after every decoding. The
// form reader core decodes the same request, without a limit (as the decoder
// does) and with limits (as the decoder does on the part of the body within
// the limit, never taking more).
#include "cgi/form_reader.h"
#include "cgi/multipart.h"
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <dirent.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace {

// Takes the text up to the next LF (the LF dropped); all of it without one.
std::string take_line(std::string_view& input)
{
    size_t end = input.find('\n');
    std::string line(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    return line;
}

// The uploads left in the scratch directory; each must be an ordinary file.
struct uploads {
    size_t files = 0;
    size_t bytes = 0;
};

uploads uploads_in(const std::string& directory)
{
    uploads found;
    DIR* dir = opendir(directory.c_str());
    FUZZ_CHECK(dir != nullptr);
    const std::string prefix = directory + "/";
    while (const dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat status {};
        FUZZ_CHECK(lstat((prefix + name).c_str(), &status) == 0 && S_ISREG(status.st_mode));
        ++found.files;
        found.bytes += static_cast<size_t>(status.st_size);
    }
    closedir(dir);
    return found;
}

bool same_entries(const std::vector<entry_view>& a, const std::vector<entry_view>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const entry_view& x, const entry_view& y) {
        return x.name == y.name && x.value == y.value;
    });
}

// The core on `body` with `limit`; the list is left in `list`.
form_reading read_with_core(const cgi_variables& variables, std::string_view body, uint64_t limit,
                            const char* upload_directory, entry_list* list, size_t& taken)
{
    form_memory_body held{body.data(), body.size(), 0};
    const form_reader_limits limits{limit, upload_directory};
    form_reading reading = read_form(&variables, form_memory_source(&held), form_diagnostics{}, &limits, list);
    taken = held.taken;
    FUZZ_CHECK(taken <= limit);
    return reading;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string content_type = take_line(input);
    std::string user_agent = take_line(input);
    unique_fd body = memory_file(input);

    const std::string& directory = scratch_directory();
    scoped_entry_list list;
    int result = decode_multipart_body(list.get(), body.get(), content_type.c_str(), user_agent.c_str(),
                                       directory.c_str());
    std::vector<entry_view> entries = entries_of(*list);
    FUZZ_CHECK(result >= 0 && static_cast<size_t>(result) == entries.size());
    // An upload is a file part's entry with no content entry behind it, so
    // there are never more files than entries.
    uploads written = uploads_in(directory);
    FUZZ_CHECK(written.files <= entries.size());
    // Every value and every file is taken from its own stretch of the body (a
    // field name may share its header line with a file name: names are left out).
    FUZZ_CHECK(bytes_held(entries, true) + written.bytes <= input.size());
    empty_scratch_directory();

    // The core, without a limit: the same entries, the same files, the whole
    // body read. The marker makes the request multipart whatever the first
    // line holds; the boundary is still the first "boundary=" of that line.
    const std::string type = "multipart/form-data; " + std::string(content_type.c_str());
    const cgi_variables variables{"POST", nullptr, type.c_str(), "0", user_agent.c_str()};
    size_t taken = 0;
    scoped_entry_list unlimited;
    form_reading reading = read_with_core(variables, input, UINT64_MAX, directory.c_str(), unlimited.get(), taken);
    FUZZ_CHECK(reading.rejection == nullptr && reading.result == result && taken == input.size());
    FUZZ_CHECK(same_entries(entries_of(*unlimited), entries));
    uploads again = uploads_in(directory);
    FUZZ_CHECK(again.files == written.files && again.bytes == written.bytes);
    empty_scratch_directory();

    // With a limit: what the core gives on the whole body is what it gives
    // without a limit on the body's first `limit` bytes, which is all it takes.
    for (uint64_t limit : {input.size() / 2, input.size() > 0 ? input.size() - 1 : 0}) {
        scoped_entry_list limited;
        reading = read_with_core(variables, input, limit, nullptr, limited.get(), taken);
        FUZZ_CHECK(reading.rejection == nullptr);
        scoped_entry_list prefix;
        size_t prefix_taken = 0;
        form_reading expected =
            read_with_core(variables, input.substr(0, limit), UINT64_MAX, nullptr, prefix.get(), prefix_taken);
        FUZZ_CHECK(taken == prefix_taken && reading.result == expected.result);
        FUZZ_CHECK(same_entries(entries_of(*limited), entries_of(*prefix)));

        // A declared length above the limit is rejected before any byte is read.
        const std::string above = std::to_string(limit + 1);
        const cgi_variables declared{"POST", nullptr, type.c_str(), above.c_str(), user_agent.c_str()};
        scoped_entry_list rejected;
        reading = read_with_core(declared, input, limit, nullptr, rejected.get(), taken);
        FUZZ_CHECK(reading.rejection != nullptr && taken == 0 && (*rejected).head == nullptr);
    }
    return 0;
}
