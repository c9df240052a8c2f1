// The program's FastCGI worker with a clock that refuses memory on every
// second request: it throws std::bad_alloc, as an allocation refused anywhere
// in the request would. The tests see that such a request gets no answer and
// that the worker goes on. Started like the program: a listening socket on
// standard input, pembrix.INI found from argv[0].
#include "counter/front/fastcgi_front.h"
#include "counter/request/page_paths.h"

#include <cstdint>
#include <ctime>
#include <new>
#include <unistd.h>

namespace {

uint32_t refusing_clock()
{
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
    static unsigned calls = 0;
    if (++calls % 2 == 0)
        throw std::bad_alloc();
    return static_cast<uint32_t>(std::time(nullptr));
}

} // namespace

int main(int argc, char** argv)
{
    char settings_path[path_capacity] = "";
    if (argc >= 1)
        (void)derive_ini_path(argv[0], settings_path);
    return run_fastcgi_worker(STDIN_FILENO, settings_path, refusing_clock);
}
