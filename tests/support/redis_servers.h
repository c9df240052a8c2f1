// Redis servers for the tests, started from scripts/redis_test_servers.sh on
// free loopback ports in a scratch directory and stopped when the object goes.
//
// Starting fails the test with the script's message (which names the Debian
// package to install when redis-server is missing).
#pragma once

#include "tests/support/process.h"

#include <string>
#include <vector>

class redis_servers {
public:
    enum class kind { standalone, cluster };
    explicit redis_servers(kind what);
    ~redis_servers();
    redis_servers(const redis_servers&) = delete;
    redis_servers& operator=(const redis_servers&) = delete;

    bool started() const { return !ports_.empty(); }
    const std::string& error() const { return error_; }
    // The servers' ports: one for a standalone server, three for the cluster.
    const std::vector<int>& ports() const { return ports_; }
    // The store setting that names server `index`.
    std::string setting(size_t index = 0) const;
    // The unix socket of server `index`.
    std::string socket_path(size_t index = 0) const;
    // Kills server `index` with `signal` and waits until it is gone.
    void kill_server(size_t index, int signal);
    // Starts server `index` again from its files; true when it answers.
    bool restart(size_t index);
    // Runs redis-cli against server `index` with `arguments`; its output.
    std::string cli(size_t index, const std::vector<std::string>& arguments) const;
    // Waits until every node of the cluster reports cluster_state:ok.
    bool cluster_ok() const;

private:
    std::string node_dir(size_t index) const;

    kind kind_;
    temp_dir dir_;
    std::vector<int> ports_;
    std::string error_;
};
