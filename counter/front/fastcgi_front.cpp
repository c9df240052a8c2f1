#include "counter/front/fastcgi_front.h"

#include "cgi/form_reader.h"
#include "counter/front/fastcgi_connection.h"
#include "counter/front/memory_reserve.h"
#include "counter/request/page_paths.h"
#include "counter/request/request_core.h"
#include "counter/settings/site_settings.h"
#include "counter/store/hit_store.h"
#include "counter/store/log_tally.h"
#include "counter/store/store_selection.h"
#include "platform/clock.h"
#include "platform/sys_io.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <memory>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <string>
#include <string_view>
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
// ppoll that finds a descriptor ready returns without delivering it.
bool stop_pending()
{
    if (stop_requested != 0)
        return true;
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1);
}

// The CGI variables the request core looks at, from the request's
// parameters; the first of a name counts, and a value ends at a zero byte,
// as it would in an environment.
struct request_variables {
    std::string values[5];
    bool present[5] = {false, false, false, false, false};

    static constexpr std::string_view names[5] = {"REQUEST_METHOD", "QUERY_STRING", "CONTENT_TYPE",
                                                  "CONTENT_LENGTH", "HTTP_USER_AGENT"};

    const char* get(size_t index) const { return present[index] ? values[index].c_str() : nullptr; }
};

void take_variable(void* context, std::string_view name, std::string_view value)
{
    auto* variables = static_cast<request_variables*>(context);
    for (size_t index = 0; index < std::size(request_variables::names); ++index) {
        if (name == request_variables::names[index] && !variables->present[index]) {
            variables->values[index] = value.substr(0, value.find('\0'));
            variables->present[index] = true;
        }
    }
}

ssize_t read_request_body(void* context, char* buffer, size_t size)
{
    return static_cast<fastcgi_connection*>(context)->read_body(buffer, size);
}

void collect_diagnostics(void* context, const char* bytes, size_t size)
{
    static_cast<std::string*>(context)->append(bytes, size);
}

constexpr std::string_view params_refusal = "pembrix: FastCGI parameters over 1 MiB\n";

// Answers one request; false when the connection is to be closed.
bool answer(fastcgi_connection* connection, const fastcgi_request& request, const request_services& services,
            memory_reserve* reserve)
{
    try {
        if (request.params_too_large)
            return connection->finish_request({}, params_refusal, 1);
        // A stream that breaks off inside a pair keeps the pairs before it.
        request_variables variables;
        (void)visit_fastcgi_pairs(request.params, &variables, take_variable);
        badge_request badge{};
        badge.variables.request_method = variables.get(0);
        badge.variables.query_string = variables.get(1);
        badge.variables.content_type = variables.get(2);
        badge.variables.content_length = variables.get(3);
        badge.variables.http_user_agent = variables.get(4);
        badge.body = {connection, read_request_body};
        std::string err;
        badge.diagnostics = {&err, collect_diagnostics};
        badge_answer reply;
        reply.status = 1;
        // Memory refused on the way leaves this request without an answer
        // (the server makes it an error), as it leaves a CGI run's standard
        // output empty; the worker goes on with the next.
        if (reserve->rearm()) {
            try {
                reply = answer_badge_request(badge, services);
            } catch (const std::bad_alloc&) {
                reply.out.clear();
                reply.err.clear();
                reply.status = 1;
            }
        }
        err += reply.err;
        return connection->finish_request(reply.out, err, static_cast<uint32_t>(reply.status));
    } catch (const std::bad_alloc&) {
        // Not even the answer's records could be made: the connection goes.
        return false;
    }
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

// FCGI_WEB_SERVER_ADDRS: the addresses a TCP peer may come from, separated
// by commas; unset or empty lets every peer in. Unix sockets are not
// checked: their file's permissions say who may connect.
bool peer_allowed(const sockaddr_storage& peer, const char* allowed)
{
    if (allowed == nullptr || *allowed == '\0')
        return true;
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET) {
        const auto* address = reinterpret_cast<const sockaddr_in*>(&peer);
        (void)inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    } else if (peer.ss_family == AF_INET6) {
        const auto* address = reinterpret_cast<const sockaddr_in6*>(&peer);
        (void)inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
    } else {
        return true;
    }
    std::string_view list(allowed);
    while (!list.empty()) {
        const size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        if (!item.empty() && item == text)
            return true;
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

// A peer that stops sending in the middle of a request loses its connection
// after this long, so that it cannot hold the worker (and its stop) for ever.
constexpr int read_timeout_seconds = 30;

struct open_connection {
    std::unique_ptr<fastcgi_connection> connection;
    uint64_t last_used = 0;
};

class worker_loop {
public:
    worker_loop(int listen_fd, const request_services& services, const sigset_t* waiting_mask)
        : listen_fd_(listen_fd), services_(services), waiting_mask_(waiting_mask),
          allowed_peers_(std::getenv("FCGI_WEB_SERVER_ADDRS"))
    {
    }

    int run()
    {
        // Several workers wait on the one socket and all wake for each
        // connection; the ones that lose the race must come back here, not
        // block in accept where no stop signal reaches them.
        const int flags = sys_fcntl(listen_fd_, F_GETFL);
        if (flags < 0 || sys_fcntl(listen_fd_, F_SETFL, flags | O_NONBLOCK) < 0)
            return 1;
        for (;;) {
            bool incoming = false;
            std::vector<size_t> ready;
            for (size_t index = 0; index < open_.size(); ++index) {
                if (open_[index].connection->buffered())
                    ready.push_back(index);
            }
            if (ready.empty()) {
                const int waited = wait(&incoming, &ready);
                if (waited != 0)
                    return waited < 0 ? 1 : 0;
            }
            for (const size_t index : ready) {
                if (stop_pending())
                    return 0;
                serve(&open_[index]);
            }
            std::erase_if(open_, [](const open_connection& open) { return !open.connection; });
            if (incoming && !accept_one())
                return 1;
        }
    }

private:
    // Waits for a connection or the socket to be readable, with the stop
    // signals let through: 1 when one came, -1 when the socket failed, else 0.
    int wait(bool* incoming, std::vector<size_t>* ready)
    {
        std::vector<pollfd> watched;
        watched.reserve(open_.size() + 1);
        watched.push_back({listen_fd_, POLLIN, 0});
        for (const open_connection& open : open_)
            watched.push_back({open.connection->fd(), POLLIN, 0});
        for (;;) {
            const int count = ppoll(watched.data(), watched.size(), nullptr, waiting_mask_);
            if (stop_pending())
                return 1;
            if (count >= 0)
                break;
            if (errno != EINTR)
                return -1;
        }
        if ((watched[0].revents & (POLLERR | POLLNVAL)) != 0)
            return -1;
        *incoming = (watched[0].revents & POLLIN) != 0;
        for (size_t index = 1; index < watched.size(); ++index) {
            if (watched[index].revents != 0)
                ready->push_back(index - 1);
        }
        return 0;
    }

    void serve(open_connection* open)
    {
        open->last_used = ++uses_;
        fastcgi_request request;
        const fastcgi_connection::next found = open->connection->next_request(&request);
        if (found == fastcgi_connection::next::idle)
            return;
        if (found == fastcgi_connection::next::closed || !answer(open->connection.get(), request, services_, &reserve_))
            open->connection.reset();
    }

    // False when the socket itself fails.
    bool accept_one()
    {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        if (fd < 0) {
            if (passing_accept_error(errno))
                return true;
            if (shortage_accept_error(errno)) {
                const timespec pause{0, 100 * 1000 * 1000};
                (void)ppoll(nullptr, 0, &pause, waiting_mask_);
                return true;
            }
            return false;
        }
        unique_fd accepted(fd);
        if (!peer_allowed(peer, allowed_peers_))
            return true;
        const timeval timeout{read_timeout_seconds, 0};
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (open_.size() >= static_cast<size_t>(max_fastcgi_connections)) {
            // The connection idle longest makes room: a server opens a new
            // one when it needs it.
            const auto oldest = std::min_element(open_.begin(), open_.end(), [](const auto& a, const auto& b) {
                return a.last_used < b.last_used;
            });
            open_.erase(oldest);
        }
        open_.push_back({std::make_unique<fastcgi_connection>(std::move(accepted)), ++uses_});
        return true;
    }

    int listen_fd_;
    const request_services& services_;
    const sigset_t* waiting_mask_;
    const char* allowed_peers_;
    memory_reserve reserve_;
    std::vector<open_connection> open_;
    uint64_t uses_ = 0;
};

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
    // The worker: the signal mask the supervisor was started with, and an
    // end of its own when the supervisor goes.
    (void)sigprocmask(SIG_SETMASK, original_mask, nullptr);
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != supervisor)
        _exit(0);
    _exit(run_fastcgi_worker(listen_fd, settings_path, clock_seconds));
}

int supervise_workers(int count, int listen_fd, const char* settings_path)
{
    // The signals are taken with sigtimedwait, so they are blocked for good
    // (a blocked SIGCHLD is kept pending even at its default disposition).
    sigset_t watched = stop_signals();
    sigaddset(&watched, SIGCHLD);
    sigset_t original_mask;
    if (sigprocmask(SIG_BLOCK, &watched, &original_mask) != 0)
        return 1;
    std::vector<worker_place> places(static_cast<size_t>(count));
    bool stopping = false;
    for (;;) {
        const time_t now = std::time(nullptr);
        bool waiting_to_restart = false;
        size_t running = 0;
        for (worker_place& place : places) {
            if (place.pid == 0 && !stopping) {
                // A worker that dies as soon as it starts is restarted at
                // most once a second, not in a tight loop.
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
            for (const worker_place& place : places) {
                if (place.pid != 0)
                    (void)kill(place.pid, received);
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

    try {
        site_settings settings(settings_path);
        // What the worker learns of each page's log, so that a count reads
        // only what was appended since (bounded: counter/store/log_tally.h).
        log_tally_cache tally;
        file_hit_store files(&tally);
        // Where pembrix.INI's store= says the hits are: the files, or a Redis
        // kept connected across requests.
        store_selection store(&files);
        const request_services services{&settings, &store, clock};
        worker_loop loop(listen_fd, services, &waiting_mask);
        return loop.run();
    } catch (const std::bad_alloc&) {
        return 1;
    }
}

int answer_fastcgi_connection(int fd, const request_services& services)
{
    fastcgi_connection connection{unique_fd(fd)};
    memory_reserve reserve;
    int answered = 0;
    fastcgi_request request;
    for (;;) {
        const fastcgi_connection::next found = connection.next_request(&request);
        if (found == fastcgi_connection::next::closed)
            break;
        if (found == fastcgi_connection::next::idle)
            continue; // nothing to wait for but the connection itself
        ++answered;
        if (!answer(&connection, request, services, &reserve))
            break;
    }
    return answered;
}

int serve_fastcgi(int argc, char** argv)
{
    const int workers = worker_count(std::getenv("PEMBRIX_WORKERS"));
    if (workers == 0) {
        static constexpr char message[] = "pembrix: PEMBRIX_WORKERS must be a whole number from 1 to 64\n";
        (void)sys_write_full(STDERR_FILENO, message, sizeof message - 1);
        return 1;
    }
    char settings_path[path_capacity] = "";
    if (argc >= 1 && argv != nullptr && argv[0] != nullptr)
        (void)derive_ini_path(argv[0], settings_path);
    if (workers == 1)
        return run_fastcgi_worker(STDIN_FILENO, settings_path, clock_seconds);
    return supervise_workers(workers, STDIN_FILENO, settings_path);
}
