/*
 * Provides the benchmarks' input-size switch, a scratch directory shared by every benchmark, and a
 * file writer that aborts on failure. The directory is made only on the first bench_path call,
 * through a function-local static, and is removed with all its contents when the program ends
 * normally.
 */
#include "bench/bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace {

// The scratch directory, removed with its contents when the program ends.
class scratch_directory {
public:
    scratch_directory()
    {
        // An unset or empty PEMBRIX_BENCH_DIR falls back to TMPDIR, and an unset or empty TMPDIR
        // falls back to /tmp.
        const char* base = std::getenv("PEMBRIX_BENCH_DIR");
        if (base == nullptr || *base == '\0')
            base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pembrix-bench.XXXXXX";
        // mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern holds the path it
        // made.
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("pembrix bench: mkdtemp");
            std::abort();
        }
        path_ = pattern;
    }
    ~scratch_directory()
    {
        // The error_code overload keeps a failed removal at exit from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace

size_t bench_size(size_t full, size_t tiny)
{
    // Any value counts, even an empty one.
    const char* tiny_mode = std::getenv("PEMBRIX_BENCH_TINY");
    return tiny_mode != nullptr ? tiny : full;
}

std::string bench_path(std::string_view name)
{
    static scratch_directory directory;
    return directory.path() + "/" + std::string(name);
}

void bench_write_file(const std::string& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The stream is closed before it is checked, so a failure to flush the last bytes also aborts.
    if (!out) {
        (void)std::fprintf(stderr, "pembrix bench: cannot write %s\n", path.c_str());
        std::abort();
    }
}
