#include "platform/std_output.h"

#include "platform/sys_io.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

// Standard output is one per process, and so is the mode it is written in.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
bool raw_mode = false;

int write_translated(const char* bytes, size_t size)
{
    // Copy runs between line feeds into a stack buffer with CR LF in place of
    // each LF, so that a long text still goes out in few writes.
    char chunk[4096];
    size_t used = 0;
    for (size_t i = 0; i < size; ++i) {
        if (used + 2 > sizeof chunk) {
            if (sys_write_full(STDOUT_FILENO, chunk, used) < 0)
                return -1;
            used = 0;
        }
        if (bytes[i] == '\n')
            chunk[used++] = '\r';
        chunk[used++] = bytes[i];
    }
    if (used > 0 && sys_write_full(STDOUT_FILENO, chunk, used) < 0)
        return -1;
    return 0;
}

} // namespace

int stdout_write(const void* data, size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    if (raw_mode)
        return sys_write_full(STDOUT_FILENO, bytes, size) < 0 ? -1 : 0;
    return write_translated(bytes, size);
}

int stdout_puts(const char* text)
{
    return stdout_write(text, std::strlen(text));
}

// C-style variadic so that -Wformat checks every call against its format.
int stdout_printf(const char* format, ...) // NOLINT(cert-dcl50-cpp)
{
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return -1;
    }
    int result = -1;
    if (static_cast<size_t>(length) < sizeof small) {
        result = stdout_write(small, static_cast<size_t>(length));
    } else {
        // malloc rather than a container: a C caller cannot be handed an
        // exception, so memory refused is the failure result.
        const size_t size = static_cast<size_t>(length) + 1;
        const std::unique_ptr<char, decltype(&std::free)> large(static_cast<char*>(std::malloc(size)), &std::free);
        if (large != nullptr) {
            // The same format and arguments: the same length as measured above.
            (void)std::vsnprintf(large.get(), size, format, again);
            result = stdout_write(large.get(), static_cast<size_t>(length));
        }
    }
    va_end(again);
    return result < 0 ? -1 : length;
}

void stdout_set_raw_mode()
{
    raw_mode = true;
}

bool stdout_is_raw_mode()
{
    return raw_mode;
}

int stdout_flush()
{
    return 0;
}
