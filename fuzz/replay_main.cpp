// The replay driver: runs every input file named on the command line, or
// found in a directory named there, through the fuzz target once, in name
// order. Used in builds without libFuzzer, so that the seed corpus and every
// input that ever crashed are checked by the ordinary test run.
//
// Exit status 0 when all inputs ran; 1 when a path cannot be read or no input
// was found at all (an empty corpus proves nothing). A failing input aborts
// the process with its name as the last line printed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>

#include "platform/sys_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool read_whole(const std::string& path, std::vector<uint8_t>& bytes)
{
    unique_fd fd(sys_open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    struct stat status {};
    if (sys_fstat(fd.get(), &status) != 0)
        return false;
    bytes.resize(static_cast<size_t>(status.st_size));
    return sys_read_full(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// The files a path stands for: itself, or the regular files of a directory.
bool collect(const std::filesystem::path& path, std::vector<std::string>& inputs)
{
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
        inputs.push_back(path.string());
        return true;
    }
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        if (entry.is_regular_file())
            found.push_back(entry.path().string());
    }
    if (error)
        return false;
    std::sort(found.begin(), found.end());
    inputs.insert(inputs.end(), found.begin(), found.end());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], inputs)) {
            (void)std::fprintf(stderr, "replay: cannot list %s\n", argv[i]);
            return 1;
        }
    }
    if (inputs.empty()) {
        (void)std::fprintf(stderr, "replay: no inputs\n");
        return 1;
    }
    std::vector<uint8_t> bytes;
    for (const std::string& input : inputs) {
        if (!read_whole(input, bytes)) {
            (void)std::fprintf(stderr, "replay: cannot read %s\n", input.c_str());
            return 1;
        }
        (void)std::fprintf(stderr, "replay: %s (%zu bytes)\n", input.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    (void)std::fprintf(stderr, "replay: %zu inputs, all passed\n", inputs.size());
    return 0;
}
