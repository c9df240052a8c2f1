/*
 * Prepares what the fuzz targets feed to the code under test: a zero-terminated copy cut at the
 * first zero byte, an in-memory file reachable by a /proc path, and a per-process scratch
 * directory that is emptied for each input. It also flattens decoded entry lists into views and
 * counts their bytes.
 */
#include "fuzz/fuzz_support.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

std::vector<char> zero_terminated(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    // A zero byte ends the text early, so "ab\0cd" yields 'a','b','\0'; input without one keeps
    // all size bytes and adds a terminator.
    const size_t length = strnlen(bytes, size);
    std::vector<char> text(length + 1, '\0');
    std::memcpy(text.data(), bytes, length);
    return text;
}

unique_fd memory_file(std::string_view bytes)
{
    unique_fd fd(memfd_create("pembrix-fuzz", MFD_CLOEXEC));
    FUZZ_CHECK(fd);
    FUZZ_CHECK(sys_write_full(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    // Rewinds after writing, so the reader sees the bytes from the start.
    FUZZ_CHECK(sys_lseek(fd.get(), 0, SEEK_SET) == 0);
    return fd;
}

std::string path_of(const unique_fd& fd)
{
    return "/proc/self/fd/" + std::to_string(fd.get());
}

namespace {

void remove_files_in(const std::string& directory)
{
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr)
        return;
    const std::string prefix = directory + "/";
    while (const dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            unlink((prefix + name).c_str());
    }
    closedir(dir);
}

// TMPDIR when set; otherwise memory-backed /dev/shm where there is one, as
// thousands of files a second are written and deleted there.
std::string base_directory()
{
    const char* base = std::getenv("TMPDIR");
    if (base != nullptr && *base != '\0')
        return base;
    // Creating files needs both write and search rights on /dev/shm; otherwise /tmp is used.
    return access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
}

class scratch {
public:
    scratch()
    {
        std::string pattern = base_directory() + "/pembrix-fuzz-XXXXXX";
        // mkdtemp rewrites the six Xs in place, which is why it is handed the string's mutable
        // data().
        FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
        path_ = pattern;
    }
    ~scratch()
    {
        remove_files_in(path_);
        rmdir(path_.c_str());
    }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace

const std::string& scratch_directory()
{
    // A function-local static: made on the first call, and its destructor removes the directory
    // only at normal exit.
    static scratch directory;
    return directory.path();
}

void empty_scratch_directory()
{
    remove_files_in(scratch_directory());
}

std::vector<entry_view> entries_of(const entry_list& list)
{
    std::vector<entry_view> entries;
    for (const entry_node* node = list.head; node != nullptr; node = node->next)
        entries.push_back({node->name, node->value});
    return entries;
}

size_t bytes_held(const std::vector<entry_view>& entries, bool values_only)
{
    size_t bytes = 0;
    for (const entry_view& entry : entries)
        bytes += entry.value.size() + (values_only ? 0 : entry.name.size());
    return bytes;
}

// Members are built in declaration order, so list exists before the decoder runs on it, and
// entries is read only after the decoder has filled it; reordering the struct's fields would break
// this.
decoded_text::decoded_text(const uint8_t* data, size_t size, int (*decoder)(entry_list*, const char*))
    : text(zero_terminated(data, size)), length(text.size() - 1), result(decoder(list.get(), text.data())),
      entries(entries_of(*list))
{
}
