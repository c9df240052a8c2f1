/*
 * Starts Redis servers by running a shell script in a scratch directory, queries them with
 * redis-cli, and stops them through the same script when the object is destroyed. The constructor
 * keeps the ports the script prints, in the order printed. Per-server calls map an index to that
 * port, or to a node directory below the scratch directory.
 */
#include "tests/support/redis_servers.h"

#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

namespace {

const std::string script = std::string(PEMBRIX_SCRIPTS_DIR) + "/redis_test_servers.sh";

process_options script_run(const std::vector<std::string>& arguments)
{
    process_options options;
    options.argv = {"/bin/bash", script};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    // The environment is replaced, not inherited: the script sees only this PATH.
    options.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}};
    options.timeout_ms = 60000;
    return options;
}

} // namespace

redis_servers::redis_servers(kind what) : kind_(what)
{
    const process_result result =
        run_process(script_run({what == kind::standalone ? "standalone" : "cluster", dir_.path()}));
    // On failure ports_ stays empty, so started() reports false and error() carries the message.
    if (result.status != 0) {
        error_ = result.err.empty() ? "redis_test_servers.sh failed" : result.err;
        return;
    }
    std::istringstream printed(result.out);
    // Reads whitespace-separated numbers until the first one that does not parse, so
    // "6379\n6380\n" gives {6379, 6380}.
    for (int port = 0; printed >> port;)
        ports_.push_back(port);
}

// Runs "stop" on the scratch directory whether or not starting succeeded, and its result is
// ignored.
redis_servers::~redis_servers()
{
    (void)run_process(script_run({"stop", dir_.path()}));
}

std::string redis_servers::node_dir(size_t index) const
{
    // Cluster nodes are counted from one, so index 0 is node1.
    return kind_ == kind::standalone ? dir_.file("standalone") : dir_.file("node" + std::to_string(index + 1));
}

std::string redis_servers::setting(size_t index) const
{
    return "redis://127.0.0.1:" + std::to_string(ports_.at(index));
}

std::string redis_servers::socket_path(size_t index) const
{
    return node_dir(index) + "/redis.sock";
}

void redis_servers::kill_server(size_t index, int signal)
{
    const std::string pid_text = read_file(node_dir(index) + "/redis.pid");
    // std::stol throws when the pid file does not begin with a number.
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    ::kill(pid, signal);
    // A stopped or resumed server stays alive, so there is nothing to wait for.
    if (signal == SIGSTOP || signal == SIGCONT)
        return;
    // Signal 0 only checks that the process exists. Up to 200 checks 10 ms apart bound the wait to
    // about two seconds, after which the method returns anyway.
    for (int attempt = 0; attempt < 200 && ::kill(pid, 0) == 0; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool redis_servers::restart(size_t index)
{
    return run_process(script_run({"restart", node_dir(index)})).status == 0;
}

std::string redis_servers::cli(size_t index, const std::vector<std::string>& arguments) const
{
    process_options options;
    options.argv = {"redis-cli", "-p", std::to_string(ports_.at(index))};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.program = "/usr/bin/redis-cli";
    options.env = {{"PATH", "/usr/bin:/bin"}};
    return run_process(options).out;
}

bool redis_servers::cluster_ok() const
{
    for (int attempt = 0; attempt < 300; ++attempt) {
        bool ok = true;
        // Once one node fails the check, ok stays false and the remaining nodes are not asked.
        for (size_t i = 0; i < ports_.size(); ++i)
            ok = ok && cli(i, {"cluster", "info"}).find("cluster_state:ok") != std::string::npos;
        if (ok)
            return true;
        // 300 rounds 50 ms apart give about 15 seconds of sleep before giving up.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}
