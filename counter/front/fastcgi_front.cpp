#include "counter/front/fastcgi_front.h"

#include "cgi/form_reader.h"
#include "counter/front/memory_reserve.h"
#include "counter/request/page_paths.h"
#include "counter/request/request_core.h"
#include "counter/settings/site_settings.h"
#include "counter/store/hit_store.h"
#include "platform/clock.h"
#include "platform/sys_io.h"

#include <fcgiapp.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <new>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Set by the handler of SIGTERM and SIGINT, which are blocked except while a
// worker waits for its next request.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
volatile sig_atomic_t stop_requested = 0;

void note_stop(int)
{
    stop_requested = 1;
}

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// A stop signal that came while the worker was answering stays pending: a
// ppoll that finds its descriptor ready returns without delivering it.
bool stop_pending()
{
    if (stop_requested != 0)
        return true;
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1);
}

ssize_t read_request_input(void* context, char* buffer, size_t size)
{
    auto* input = static_cast<FCGX_Stream*>(context);
    const int got = FCGX_GetStr(buffer, size > INT_MAX ? INT_MAX : static_cast<int>(size), input);
    return got == 0 && FCGX_GetError(input) != 0 ? -1 : got;
}

void write_request_stream(void* context, const char* bytes, size_t size)
{
    auto* stream = static_cast<FCGX_Stream*>(context);
    while (size > 0) {
        const int part = size > INT_MAX ? INT_MAX : static_cast<int>(size);
        if (FCGX_PutStr(bytes, part, stream) != part)
            return;
        bytes += part;
        size -= static_cast<size_t>(part);
    }
}

// Reads and drops what the request left of FCGI_STDIN, so that the next
// request on a kept connection starts at a record of its own. A peer that
// sends more than the limit loses the connection instead.
void discard_unread_input(FCGX_Request* request)
{
    char scrap[8192];
    size_t dropped = 0;
    while (FCGX_HasSeenEOF(request->in) == 0 && FCGX_GetError(request->in) == 0) {
        const int got = FCGX_GetStr(scrap, sizeof scrap, request->in);
        if (got <= 0)
            break;
        dropped += static_cast<size_t>(got);
        if (dropped > max_discarded_input) {
            request->keepConnection = 0;
            return;
        }
    }
}

void answer(FCGX_Request* request, const request_services& services, memory_reserve* reserve)
{
    badge_request badge{};
    badge.variables.request_method = FCGX_GetParam("REQUEST_METHOD", request->envp);
    badge.variables.query_string = FCGX_GetParam("QUERY_STRING", request->envp);
    badge.variables.content_type = FCGX_GetParam("CONTENT_TYPE", request->envp);
    badge.variables.content_length = FCGX_GetParam("CONTENT_LENGTH", request->envp);
    badge.variables.http_user_agent = FCGX_GetParam("HTTP_USER_AGENT", request->envp);
    badge.body = {request->in, read_request_input};
    badge.diagnostics = {request->err, write_request_stream};
    int status = 1;
    // Memory refused on the way leaves this request without an answer (the
    // server makes it an error), as it leaves a CGI run's standard output
    // empty; the worker goes on with the next.
    if (reserve->rearm()) {
        try {
            const badge_answer reply = answer_badge_request(badge, services);
            write_request_stream(request->err, reply.err.data(), reply.err.size());
            write_request_stream(request->out, reply.out.data(), reply.out.size());
            status = reply.status;
        } catch (const std::bad_alloc&) {
            status = 1;
        }
    }
    FCGX_SetExitStatus(status, request->out);
    discard_unread_input(request);
}

// The errors of accept that say nothing about the socket itself: another
// worker took the connection, or the client left before it was taken.
bool passing_accept_error(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO;
}

// Out of descriptors or memory: the connection stays in the queue, and the
// worker tries again after a pause rather than spinning on it.
bool shortage_accept_error(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Waits until `fd` is readable, with the stop signals let through: -1 when
// one came (or the wait failed), else 0. With fd < 0, waits for `timeout_ms`.
int wait_readable(int fd, const sigset_t* waiting_mask, int timeout_ms)
{
    pollfd watched{fd, POLLIN, 0};
    timespec timeout{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
    for (;;) {
        const int ready = ppoll(&watched, fd < 0 ? 0 : 1, timeout_ms < 0 ? nullptr : &timeout, waiting_mask);
        if (stop_pending())
            return -1;
        if (ready >= 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// The worker's one request record. A connection still kept open when the
// worker ends is between requests, with nothing left to send: it is closed
// at once, without libfcgi's lingering close (which waits up to two seconds
// for the peer to close first).
class request_slot {
public:
    explicit request_slot(int listen_fd) { (void)FCGX_InitRequest(&request_, listen_fd, 0); }
    ~request_slot()
    {
        if (request_.ipcFd >= 0)
            (void)sys_close(request_.ipcFd);
        request_.ipcFd = -1;
        FCGX_Free(&request_, 0);
    }
    request_slot(const request_slot&) = delete;
    request_slot& operator=(const request_slot&) = delete;
    FCGX_Request* get() { return &request_; }

private:
    FCGX_Request request_{};
};

int serve_requests(int listen_fd, const request_services& services, const sigset_t* waiting_mask)
{
    // Several workers wait on the one socket and all wake for each
    // connection; the ones that lose the race must come back here, not block
    // in accept where no stop signal reaches them.
    const int flags = sys_fcntl(listen_fd, F_GETFL);
    if (flags < 0 || sys_fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return 1;
    memory_reserve reserve;
    request_slot slot(listen_fd);
    FCGX_Request* request = slot.get();
    for (;;) {
        // A kept connection is where the next request comes from: libfcgi
        // reads it before it looks at the socket again.
        const int next = request->ipcFd >= 0 ? request->ipcFd : listen_fd;
        if (wait_readable(next, waiting_mask, -1) != 0)
            return stop_requested != 0 || stop_pending() ? 0 : 1;
        const int accepted = FCGX_Accept_r(request);
        if (accepted < 0) {
            // A kept connection that the peer closed lands here too: libfcgi
            // drops it and finds no new one waiting.
            if (passing_accept_error(-accepted))
                continue;
            if (shortage_accept_error(-accepted)) {
                if (wait_readable(-1, waiting_mask, 100) != 0)
                    return 0;
                continue;
            }
            return 1;
        }
        answer(request, services, &reserve);
        FCGX_Finish_r(request);
    }
}

int settings_path_of(int argc, char** argv, char (&settings_path)[path_capacity])
{
    settings_path[0] = '\0';
    if (argc >= 1 && argv != nullptr && argv[0] != nullptr)
        return derive_ini_path(argv[0], settings_path);
    return -1;
}

// PEMBRIX_WORKERS as a count; 0 when it is not one.
int worker_count(const char* text)
{
    if (text == nullptr || *text == '\0')
        return 1;
    int count = 0;
    for (const char* digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9')
            return 0;
        count = count * 10 + (*digit - '0');
        if (count > max_workers)
            return 0;
    }
    return count;
}

// The places of the supervisor's workers: the process in each (0: none) and
// when it was started.
struct worker_place {
    pid_t pid = 0;
    time_t started = 0;
};

pid_t start_worker(int listen_fd, const char* settings_path, const sigset_t* original_mask)
{
    const pid_t supervisor = getpid();
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The worker: its own signal dispositions over the mask it was born with.
    (void)signal(SIGCHLD, SIG_DFL);
    (void)sigprocmask(SIG_SETMASK, original_mask, nullptr);
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != supervisor)
        _exit(0);
    _exit(run_fastcgi_worker(listen_fd, settings_path, clock_seconds));
}

int supervise_workers(int count, int listen_fd, const char* settings_path)
{
    sigset_t watched = stop_signals();
    sigaddset(&watched, SIGCHLD);
    sigset_t original_mask;
    if (sigprocmask(SIG_BLOCK, &watched, &original_mask) != 0)
        return 1;
    std::vector<worker_place> places(static_cast<size_t>(count));
    bool stopping = false;
    int stop_signal = SIGTERM;
    for (;;) {
        const time_t now = std::time(nullptr);
        bool waiting_to_restart = false;
        size_t running = 0;
        for (worker_place& place : places) {
            if (place.pid == 0 && !stopping) {
                // A worker that dies as soon as it starts would otherwise be
                // restarted in a tight loop.
                if (place.started != 0 && now - place.started < 1) {
                    waiting_to_restart = true;
                    continue;
                }
                place.started = now;
                const pid_t pid = start_worker(listen_fd, settings_path, &original_mask);
                place.pid = pid > 0 ? pid : 0;
                waiting_to_restart = waiting_to_restart || pid <= 0;
            }
            running += place.pid != 0 ? 1 : 0;
        }
        if (stopping && running == 0)
            return 0;
        siginfo_t info{};
        const timespec pause{1, 0};
        const int received = sigtimedwait(&watched, &info, waiting_to_restart ? &pause : nullptr);
        if ((received == SIGTERM || received == SIGINT) && !stopping) {
            stopping = true;
            stop_signal = received;
            for (const worker_place& place : places) {
                if (place.pid != 0)
                    (void)kill(place.pid, stop_signal);
            }
        }
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
            for (worker_place& place : places) {
                if (place.pid == ended)
                    place.pid = 0;
            }
        }
    }
}

} // namespace

bool started_as_fastcgi()
{
    int listening = 0;
    socklen_t size = sizeof listening;
    return getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

int run_fastcgi_worker(int listen_fd, const char* settings_path, uint32_t (*clock)())
{
#if defined(__GLIBC__)
    // A hostile request's large blocks (its parameters, a long query) are
    // given back when it ends. Left to itself, the C library raises its
    // thresholds after the first large block is freed and keeps up to twice
    // that much of the heap for good.
    (void)mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    (void)mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
    if (FCGX_Init() != 0)
        return 1;
    // A peer that goes away mid-answer makes the write fail instead.
    (void)signal(SIGPIPE, SIG_IGN);
    const sigset_t stops = stop_signals();
    sigset_t waiting_mask;
    if (sigprocmask(SIG_BLOCK, &stops, &waiting_mask) != 0)
        return 1;
    (void)sigdelset(&waiting_mask, SIGTERM);
    (void)sigdelset(&waiting_mask, SIGINT);
    struct sigaction action {};
    action.sa_handler = note_stop;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGTERM, &action, nullptr) != 0 || sigaction(SIGINT, &action, nullptr) != 0)
        return 1;

    int status = 1;
    try {
        site_settings settings(settings_path);
        file_hit_store store;
        const request_services services{&settings, &store, clock};
        status = serve_requests(listen_fd, services, &waiting_mask);
    } catch (const std::bad_alloc&) {
        status = 1;
    }
    return status;
}

int answer_fastcgi_connection(int fd, const request_services& services)
{
    if (FCGX_Init() != 0) {
        (void)sys_close(fd);
        return 0;
    }
    memory_reserve reserve;
    request_slot slot(-1);
    FCGX_Request* request = slot.get();
    request->ipcFd = fd;
    // As if a request had kept it: libfcgi begins by finishing the request
    // before, and would close the connection otherwise.
    request->keepConnection = 1;
    int answered = 0;
    // Once the connection is gone libfcgi looks for a new one on the
    // socket -1, which fails: the end.
    while (request->ipcFd >= 0 && FCGX_Accept_r(request) >= 0) {
        answer(request, services, &reserve);
        FCGX_Finish_r(request);
        ++answered;
    }
    return answered;
}

int serve_fastcgi(int argc, char** argv)
{
    const char* workers_text = std::getenv("PEMBRIX_WORKERS");
    const int workers = worker_count(workers_text);
    if (workers == 0) {
        static constexpr char message[] = "pembrix: PEMBRIX_WORKERS must be a whole number from 1 to 64\n";
        (void)sys_write_full(STDERR_FILENO, message, sizeof message - 1);
        return 1;
    }
    char settings_path[path_capacity];
    (void)settings_path_of(argc, argv, settings_path);
    if (workers == 1)
        return run_fastcgi_worker(STDIN_FILENO, settings_path, clock_seconds);
    return supervise_workers(workers, STDIN_FILENO, settings_path);
}
