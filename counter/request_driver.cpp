#include "counter/request_driver.h"

#include "cgi/entry_list.h"
#include "cgi/form_input.h"
#include "counter/badge.h"
#include "counter/counter_settings.h"
#include "counter/hit_log.h"
#include "platform/page_prefault.h"
#include "platform/std_output.h"
#include "platform/sys_io.h"
#include "util/settings_file.h"
#include "util/text_cut.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>

int derive_ini_path(const char* source, char* destination)
{
    constexpr size_t capacity = 256;
    size_t length = strnlen(source, capacity - 1);
    if (length < 3) {
        destination[0] = '\0';
        return -1;
    }
    std::memcpy(destination, source, length);
    std::memcpy(destination + length - 3, "INI", 3);
    destination[length] = '\0';
    return 0;
}

int page_id_acceptable(const char* page_id)
{
    if (page_id[0] == '\0')
        return 0;
    if (std::strpbrk(page_id, "\\/:") != nullptr || std::strstr(page_id, "..") != nullptr)
        return 0;
    // Control bytes make file names that break the owner's shell loops and
    // log viewers; no page needs them.
    size_t length = 0;
    for (; page_id[length] != '\0'; ++length) {
        const auto byte = static_cast<unsigned char>(page_id[length]);
        if (byte < 0x20 || byte == 0x7F)
            return 0;
    }
    // A hit log ending in "INI" is the page settings file of every page that
    // shares its other characters (and with the data directory beside the
    // program, pembrix.INI itself): appending to it would deface the badge.
    if (length >= 3 && std::memcmp(page_id + length - 3, "INI", 3) == 0)
        return 0;
    return 1;
}

namespace {

constexpr size_t path_capacity = 256;
constexpr size_t page_id_capacity = 80;

// What a request asks for: the badge, or (HEAD) only the header that the
// badge's answer would begin with, for link checkers and monitors. A HEAD
// request logs no hit.
enum class wanted_answer { whole, header_only };

int answer_plain_text_error(wanted_answer wanted)
{
    stdout_puts(wanted == wanted_answer::whole ? "Content-type: text/plain\n\n pembrix error"
                                               : "Content-type: text/plain\n\n");
    return -1;
}

constexpr const char* error_badge_header = "Content-type: image/gif\r\n\r\n";
constexpr const char* counter_badge_header = "Content-type: image/gif\n\n";

// The header goes out as text mode would write it (CR LF), but in the same
// write as the GIF: an image that cannot be made or sent leaves standard
// output empty rather than holding a header without its image.
int answer_error_badge(wanted_answer wanted)
{
    if (wanted == wanted_answer::header_only) {
        stdout_set_raw_mode();
        (void)stdout_puts(error_badge_header);
        return 1;
    }
    gdImagePtr image = create_badge_image();
    if (image == nullptr)
        return 1;
    draw_error_word(image);
    stdout_set_raw_mode();
    write_badge_gif(image, error_badge_header);
    return 1;
}

// A page settings file that cannot be opened or read leaves the settings as
// they were. Opening it is the test for whether a page has one: a separate
// check first would open the file twice. Like a hit log it lies in the data
// directory, so it is read only when it is an ordinary file reached without a
// symbolic link; a FIFO must not hang the request.
void read_page_settings_file(const char* path, counter_settings* settings)
{
    unique_fd fd(sys_open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat status {};
    if (fd && sys_fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode))
        read_counter_settings(fd.get(), settings, settings_form::page_form);
}

// The form input of the request; a HEAD request names its page as a GET does.
void read_request_form(entry_list* entries, wanted_answer wanted)
{
    if (wanted == wanted_answer::header_only)
        setenv("REQUEST_METHOD", "GET", 1);
    read_form_input(entries);
}

int answer_request(int argc, char** argv)
{
    const char* method = std::getenv("REQUEST_METHOD");
    const wanted_answer wanted =
        method != nullptr && std::strcmp(method, "HEAD") == 0 ? wanted_answer::header_only : wanted_answer::whole;
    // Without a program path there is no settings file to find.
    if (argc < 1 || argv == nullptr || argv[0] == nullptr)
        return answer_plain_text_error(wanted);
    char settings_path[path_capacity];
    if (derive_ini_path(argv[0], settings_path) != 0)
        return answer_plain_text_error(wanted);
    unique_fd settings_fd(sys_open(settings_path, O_RDONLY | O_CLOEXEC));
    if (!settings_fd)
        return answer_plain_text_error(wanted);
    counter_settings settings{};
    counter_settings_defaults(&settings);
    // A settings file that cannot be read (a directory, a read error) counts
    // as one that cannot be opened: the defaults would put the hit logs into
    // whatever the working directory is.
    if (read_counter_settings(settings_fd.get(), &settings, settings_form::main_form) != 0)
        return answer_plain_text_error(wanted);
    settings_fd.close();

    entry_list entries{};
    entry_list_init(&entries);
    read_request_form(&entries, wanted);
    if (entries.head == nullptr)
        return answer_error_badge(wanted);
    char page_id[page_id_capacity];
    copy_cut(page_id, entries.head->name);
    entry_list_clear(&entries);
    if (!page_id_acceptable(page_id))
        return answer_error_badge(wanted);

    // A path cut to fit would drop the end of the page id, and every page
    // would land in one shared log.
    char hit_log_path[path_capacity];
    const size_t directory_length = std::strlen(settings.datpath);
    const size_t page_id_length = std::strlen(page_id);
    if (directory_length + page_id_length >= sizeof hit_log_path)
        return answer_error_badge(wanted);
    std::memcpy(hit_log_path, settings.datpath, directory_length);
    std::memcpy(hit_log_path + directory_length, page_id, page_id_length + 1);

    // A hit log path too short to derive a page settings path from is taken
    // as a log that cannot be created: no page settings and no new record.
    char page_settings_path[path_capacity];
    const bool usable_log_path = derive_ini_path(hit_log_path, page_settings_path) == 0;
    hit_log_access access = hit_log_access::read_only;
    if (usable_log_path && wanted == wanted_answer::whole)
        access = settings.new_pages_allowed ? hit_log_access::append_or_create : hit_log_access::append_existing;
    opened_hit_log log = open_hit_log(hit_log_path, access);
    // Without new pages, only a page whose log exists gets a badge: nothing
    // is created for any other.
    if (!settings.new_pages_allowed && log.missing)
        return answer_error_badge(wanted);
    if (wanted == wanted_answer::header_only) {
        stdout_set_raw_mode();
        return stdout_puts(counter_badge_header) == 0 ? 0 : 1;
    }
    if (usable_log_path)
        read_page_settings_file(page_settings_path, &settings);

    counter_definition definitions[3];
    parse_counter_definition(settings.cou1, &definitions[0]);
    parse_counter_definition(settings.cou2, &definitions[1]);
    parse_counter_definition(settings.cou3, &definitions[2]);

    gdImagePtr image = create_badge_image();
    if (image == nullptr)
        return 1;
    prepare_counter_badge(image, &settings, definitions);

    const uint32_t now = current_time();
    if (log.writable)
        (void)append_record(log.fd.get(), now);
    const int32_t windows[3] = {definitions[0].window, definitions[1].window, definitions[2].window};
    int32_t counts[3] = {0, 0, 0};
    if (log.fd)
        (void)count_open_log(log.fd.get(), now, windows, counts);
    (void)log.fd.close();
    draw_counter_texts(image, &settings, definitions, counts);

    stdout_set_raw_mode();
    int written = write_badge_gif(image, counter_badge_header);
    stdout_flush();
    return written == 0 ? 0 : 1;
}

// Memory put aside at the start and handed back when an allocation is first
// refused. Throwing std::bad_alloc takes memory itself; without something to
// hand back, a refusal at the edge of the limit ends in std::terminate (a
// crash) instead of an orderly exit. The block is small enough for the C
// library to carve it from its heap: a larger one gets a mapping of its own,
// two system calls and a page fault more. It is kept until the process ends:
// freeing it at the end would only make the C library shrink its heap, one
// more system call, just before the exit does so anyway. A second run in the
// same process takes the same block.
class memory_reserve {
public:
    memory_reserve()
    {
        if (block_ == nullptr)
            block_ = std::malloc(size);
        if (block_ != nullptr)
            std::set_new_handler(&hand_back);
    }
    ~memory_reserve() { std::set_new_handler(nullptr); }
    memory_reserve(const memory_reserve&) = delete;
    memory_reserve& operator=(const memory_reserve&) = delete;

    bool held() const { return block_ != nullptr; }

    // The run's own allocations (the image and its rows, the encoded GIF,
    // some 20 KiB) are carved from the heap right after the block: their
    // pages are mapped in one batch.
    void prefault_following(size_t bytes) const { prefault_heap_after(block_, size, bytes); }

private:
    static constexpr size_t size = 64 * 1024;
    // The new-handler is called without context, so the block it hands back
    // has to be reachable from a static.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
    static inline void* block_ = nullptr;

    // The allocation is retried after this returns; should it fail again,
    // there is no handler left and it throws.
    static void hand_back()
    {
        std::free(block_);
        block_ = nullptr;
        std::set_new_handler(nullptr);
    }
};

} // namespace

int run_request(int argc, char** argv)
{
    // The GIF encoder alone takes some 50 KiB of stack; mapping it in one batch
    // saves a dozen page faults per request.
    prefault_stack(64 * 1024);
    // A reader that goes away (a client that left, a server that timed out)
    // must not kill the run mid-answer: the write fails instead, and the
    // answer is simply not delivered.
    (void)std::signal(SIGPIPE, SIG_IGN);
    // Nothing is written before the answer's one write at the very end, so
    // memory refused on the way ends the run with standard output empty.
    memory_reserve reserve;
    if (!reserve.held())
        return 1;
    reserve.prefault_following(24 * 1024);
    try {
        return answer_request(argc, argv);
    } catch (const std::bad_alloc&) {
        return 1;
    }
}
