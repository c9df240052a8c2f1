/*
 * Builds FastCGI 1.0 request records byte by byte, sends them over a Unix or loopback TCP
 * connection, and parses the worker's reply records into a `reply`. It also starts a worker
 * process with a listening socket as its standard input, and inspects processes through /proc.
 * `request_bytes` composes the begin record, the parameter stream and the stdin stream.
 * `connection::ask` sends those bytes, and `read_reply` pulls records through `next_record`, which
 * grows `buffer_` via `fill` until a whole record is present. Records for other request ids are
 * parked in `held_`, so interleaved replies can be read in any order. `worker` caches its exit
 * status in `status_`, so `wait`, `running` and the destructor share a single reap.
 */
#include "tests/support/fastcgi_client.h"

#include "platform/sys_io.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fastcgi {

namespace {

constexpr uint8_t version = 1;
constexpr uint16_t responder = 1;
constexpr uint8_t keep_conn_flag = 1;
constexpr size_t header_size = 8;
// The content length is a 16-bit header field, so one record carries at most 65535 bytes;
// `stream_records` splits longer streams at this size.
constexpr size_t max_content = 65535;

// Name-value lengths take one byte below 128, otherwise four big-endian bytes with the top bit set
// to mark the long form; for example, 300 becomes 0x80 0x00 0x01 0x2C.
std::string length_bytes(size_t length)
{
    if (length < 128)
        return std::string(1, static_cast<char>(length));
    std::string bytes(4, '\0');
    bytes[0] = static_cast<char>(((length >> 24) & 0x7f) | 0x80);
    bytes[1] = static_cast<char>((length >> 16) & 0xff);
    bytes[2] = static_cast<char>((length >> 8) & 0xff);
    bytes[3] = static_cast<char>(length & 0xff);
    return bytes;
}

// The path and its terminating NUL must both fit in sun_path, hence the >= test; a longer path
// throws rather than being cut.
sockaddr_un unix_address(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

} // namespace

std::string record(uint8_t type, uint16_t id, std::string_view content)
{
    if (content.size() > max_content)
        throw std::invalid_argument("record content over 65535 bytes");
    // Header layout: version, type, request id big-endian in bytes 2–3, content length big-endian
    // in bytes 4–5, padding length in byte 6, and byte 7 left zero as reserved.
    std::string bytes(header_size, '\0');
    bytes[0] = static_cast<char>(version);
    bytes[1] = static_cast<char>(type);
    bytes[2] = static_cast<char>(id >> 8);
    bytes[3] = static_cast<char>(id & 0xff);
    bytes[4] = static_cast<char>(content.size() >> 8);
    bytes[5] = static_cast<char>(content.size() & 0xff);
    // Padding to a multiple of eight, as FastCGI 1.0 recommends, so
    // that the worker's handling of it is exercised.
    const size_t padding = (8 - content.size() % 8) % 8;
    // For example, 13 content bytes give (8 - 5) % 8 = 3 padding bytes, while 16 give (8 - 0) % 8
    // = 0; the outer % 8 stops an exact multiple from getting eight bytes of padding.
    bytes[6] = static_cast<char>(padding);
    bytes.append(content);
    bytes.append(padding, '\0');
    return bytes;
}

// Empty input yields an empty string, not an empty record; 70000 bytes become one record of 65535
// and one of 4465.
std::string stream_records(uint8_t type, uint16_t id, std::string_view bytes)
{
    std::string records;
    while (!bytes.empty()) {
        const size_t part = std::min(bytes.size(), max_content);
        records += record(type, id, bytes.substr(0, part));
        bytes.remove_prefix(part);
    }
    return records;
}

std::string name_value(std::string_view name, std::string_view value)
{
    return length_bytes(name.size()) + length_bytes(value.size()) + std::string(name) + std::string(value);
}

// The body holds the role big-endian in bytes 0–1 and the flags in byte 2; the five remaining
// bytes stay zero as reserved.
std::string begin(uint16_t id, bool keep_connection)
{
    std::string body(8, '\0');
    body[0] = static_cast<char>(responder >> 8);
    body[1] = static_cast<char>(responder & 0xff);
    body[2] = static_cast<char>(keep_connection ? keep_conn_flag : 0);
    return record(begin_request, id, body);
}

std::string request_head(uint16_t id, const param_list& parameters, bool keep_connection)
{
    std::string pairs;
    for (const auto& [name, value] : parameters)
        pairs += name_value(name, value);
    // The pairs are joined first and then split into records, so one pair may straddle two
    // FCGI_PARAMS records; the trailing empty record ends the stream.
    return begin(id, keep_connection) + stream_records(params, id, pairs) + record(params, id, "");
}

// An empty body sends only the empty FCGI_STDIN record that closes the stream.
std::string request_bytes(uint16_t id, const param_list& parameters, std::string_view body, bool keep_connection)
{
    return request_head(id, parameters, keep_connection) + stream_records(stdin_stream, id, body) +
           record(stdin_stream, id, "");
}

param_list get(const std::string& query)
{
    return {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}};
}

connection::connection(const std::string& socket_path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    if (fd_ < 0)
        throw std::runtime_error("socket failed");
    const sockaddr_un address = unix_address(socket_path);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved before close, because close may overwrite it and the message must show
        // why connect failed.
        const int error = errno;
        close(fd_);
        fd_ = -1;
        throw std::runtime_error("connect failed: " + std::string(std::strerror(error)));
    }
}

connection::connection(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket call is caught in the same test; the fd_ check keeps close from being called
    // on -1.
    if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        throw std::runtime_error("connect failed: " + std::string(std::strerror(error)));
    }
}

connection::~connection()
{
    if (fd_ >= 0)
        close(fd_);
}

bool connection::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer show up as an error return instead of a SIGPIPE that
        // would end the test process. The loop resends the rest after a partial send and retries
        // after EINTR.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

bool connection::fill(size_t wanted, int timeout_ms)
{
    // `buffer_` may already hold bytes from an earlier read, including parts of later records, so
    // reading stops as soon as `wanted` bytes are present. The timeout applies to each wait for
    // data, not to the whole fill.
    while (buffer_.size() < wanted) {
        pollfd readable{fd_, POLLIN, 0};
        const int ready = poll(&readable, 1, timeout_ms);
        if (ready == 0)
            throw std::runtime_error("no reply from the worker within the time limit");
        if (ready < 0 && errno == EINTR)
            continue;
        char chunk[65536];
        const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // recv returning 0 means the peer closed; the caller decides whether that is a normal end
        // or a cut record.
        if (got <= 0)
            return false;
        buffer_.append(chunk, static_cast<size_t>(got));
    }
    return true;
}

bool connection::next_record(received* next, int timeout_ms)
{
    // Only a connection that ends before a full header counts as a normal end; once a header has
    // arrived, a short body throws instead.
    if (!fill(header_size, timeout_ms))
        return false;
    const auto byte = [this](size_t at) { return static_cast<unsigned char>(buffer_[at]); };
    if (byte(0) != version)
        throw std::runtime_error("reply record of version " + std::to_string(byte(0)));
    const size_t length = (static_cast<size_t>(byte(4)) << 8) | byte(5);
    const size_t padding = byte(6);
    if (!fill(header_size + length + padding, timeout_ms))
        throw std::runtime_error("reply record cut short");
    next->type = byte(1);
    next->id = static_cast<uint16_t>((byte(2) << 8) | byte(3));
    next->content = buffer_.substr(header_size, length);
    // Only this record's header, content and padding are consumed; any bytes after them stay
    // buffered for the next call.
    buffer_.erase(0, header_size + length + padding);
    return true;
}

reply connection::read_reply(uint16_t id, int timeout_ms)
{
    reply answer;
    for (;;) {
        received next{};
        // Parked records for this id are used before any new bytes are read, so records that
        // arrived while another id was being read keep their order.
        const auto held = std::find_if(held_.begin(), held_.end(), [id](const received& r) { return r.id == id; });
        if (held != held_.end()) {
            next = std::move(*held);
            held_.erase(held);
        } else if (!next_record(&next, timeout_ms)) {
            // The connection ended before FCGI_END_REQUEST, so the reply keeps protocol_status -1
            // and ended() is false.
            return answer;
        }
        if (next.id != id) {
            held_.push_back(std::move(next));
            continue;
        }
        switch (next.type) {
        case stdout_stream:
            answer.out += next.content;
            // An empty FCGI_STDOUT record closes the stdout stream; once seen, the flag stays set.
            answer.out_ended = answer.out_ended || next.content.empty();
            break;
        case stderr_stream:
            answer.err += next.content;
            break;
        case get_values_result:
        case unknown_type:
            // A management reply is a single record, so it finishes the reply at once.
            answer.management_type = next.type;
            answer.management = next.content;
            return answer;
        case end_request: {
            if (next.content.size() != 8)
                throw std::runtime_error("FCGI_END_REQUEST of " + std::to_string(next.content.size()) + " bytes");
            const auto byte = [&next](size_t at) { return static_cast<uint32_t>(static_cast<unsigned char>(next.content[at])); };
            // The body carries appStatus as four big-endian bytes, then protocolStatus in byte 4,
            // then three reserved bytes.
            answer.app_status = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
            answer.protocol_status = static_cast<int>(byte(4));
            return answer;
        }
        default:
            throw std::runtime_error("unexpected reply record of type " + std::to_string(next.type));
        }
    }
}

reply connection::ask(const param_list& parameters, std::string_view body, bool keep_connection, uint16_t id)
{
    // When sending fails, no reply is read and the default reply is returned, with ended() false.
    if (!send(request_bytes(id, parameters, body, keep_connection)))
        return {};
    return read_reply(id);
}

bool connection::closed_by_peer(int timeout_ms)
{
    pollfd readable{fd_, POLLIN, 0};
    // A poll timeout means the connection is open and idle.
    if (poll(&readable, 1, timeout_ms) <= 0)
        return false;
    char byte = 0;
    // MSG_PEEK leaves any pending byte in the socket; only a read of end-of-stream or an error
    // counts as closed, and readable data gives false.
    return recv(fd_, &byte, 1, MSG_PEEK) <= 0;
}

// `dir_` is declared before `socket_path_`, so it already exists when `dir_.file` runs in this
// initializer.
worker::worker(const process_options& options, bool tcp) : socket_path_(dir_.file("worker.sock"))
{
    unique_fd listener(socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener)
        throw std::runtime_error("socket failed");
    if (tcp) {
        sockaddr_in address{};
        // The port stays zero, so bind takes a port the system picks, and getsockname reads back
        // which one it was.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot make the listening TCP socket");
        port_ = ntohs(address.sin_port);
    } else {
        const sockaddr_un address = unix_address(socket_path_);
        if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot make the listening socket");
    }
    if (listen(listener.get(), 64) != 0)
        throw std::runtime_error("cannot listen");
    const std::string errors = dir_.file("stderr");
    // The file is opened before fork, so the child only has to dup2 it onto descriptor 2.
    const unique_fd error_fd(open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));

    // The environment and argv arrays are built before fork, so the child only makes system calls.
    // The argv strings are copied because execve needs mutable char pointers.
    std::vector<std::string> env_strings;
    env_strings.reserve(options.env.size());
    for (const auto& [key, value] : options.env)
        env_strings.push_back(std::string(key).append("=").append(value));
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (auto& text : env_strings)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& text : args)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    // When `program` is empty, argv[0] is used; with both empty, at() throws before anything is
    // forked.
    const std::string program = options.program.empty() ? options.argv.at(0) : options.program;

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // dup2 clears the close-on-exec flag on descriptor 0, so the listener survives execve as
        // standard input while its original descriptor closes.
        dup2(listener.get(), 0);
        const int nowhere = open("/dev/null", O_WRONLY);
        dup2(nowhere, 1);
        dup2(error_fd.get(), 2);
        sigset_t none;
        sigemptyset(&none);
        // A signal mask survives both fork and exec, so the worker starts with no signals blocked,
        // whatever the test process had blocked.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0)
            _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
}

worker::~worker()
{
    // wait(0) checks once without blocking; a worker still running gets SIGKILL and is then waited
    // for up to ten seconds. For a TCP worker, the unlink below has no socket file to remove.
    if (wait(0) < 0) {
        kill(pid_, SIGKILL);
        (void)wait(10000);
    }
    // Workers the program started itself end with it (they get SIGTERM when
    // their supervisor dies).
    unlink(socket_path_.c_str());
}

void worker::signal(int number) const
{
    kill(pid_, number);
}

int worker::wait(int timeout_ms)
{
    // A process can be reaped only once, so the first status found is kept and returned by every
    // later call.
    if (status_ >= 0)
        return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int wstatus = 0;
        const pid_t ended = waitpid(pid_, &wstatus, WNOHANG);
        if (ended == pid_) {
            // A signal death is reported as 128 plus the signal; for example, SIGKILL (9) gives
            // 137.
            status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
            return status_;
        }
        // A waitpid error, such as a child already reaped, also returns -1, the same as a timeout.
        if (ended < 0 || std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool worker::running()
{
    return wait(0) < 0;
}

std::string worker::own_errors() const
{
    return read_file(dir_.file("stderr"));
}

namespace {

// A file of /proc, or "" when it cannot be read whole (the process may end
// while it is read).
std::string read_proc_file(const std::string& path)
{
    const unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    char chunk[4096];
    for (;;) {
        // A file that cannot be opened takes the error path and yields "". Any read error drops
        // the text gathered so far, so a partly read file never comes back.
        const ssize_t got = fd ? read(fd.get(), chunk, sizeof chunk) : -1;
        if (got < 0)
            return "";
        if (got == 0)
            return text;
        text.append(chunk, static_cast<size_t>(got));
    }
}

} // namespace

long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> children;
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc)
        return children;
    while (const dirent* entry = readdir(proc.get())) {
        // Non-numeric entries such as "self" parse to 0 and are skipped.
        const auto pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (pid <= 0)
            continue;
        // The fields after the command's closing parenthesis: state, then ppid.
        const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
        // The command name sits in parentheses and may itself contain spaces or parentheses, so
        // the search takes the last ')' before the fields are split.
        const size_t end_of_name = stat.rfind(')');
        if (end_of_name == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(end_of_name + 1));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        // Zombie children (state Z) are left out, so only children still alive are listed.
        if (ppid == parent && state != "Z")
            children.push_back(pid);
    }
    return children;
}

bool wait_in_syscall(pid_t pid, long number, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    while (std::chrono::steady_clock::now() < deadline) {
        std::istringstream text(read_proc_file(path));
        long current = -1;
        // The first field is the number of the system call the process is blocked in; when the
        // field is not a number, the parse fails and polling continues every 2 ms.
        if (text >> current && current == number)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

} // namespace fastcgi
