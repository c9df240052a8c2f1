// A multipart/form-data request from the input: its first line is the
// CONTENT_TYPE value, its second the HTTP_USER_AGENT value, the rest the body.
// Uploads go to a scratch directory that is emptied after every input.
#include "cgi/multipart.h"
#include "fuzz/fuzz_support.h"

#include <dirent.h>
#include <string>
#include <string_view>
#include <sys/stat.h>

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
    return 0;
}
