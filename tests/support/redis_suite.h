// A GoogleTest fixture for suites that share one standalone Redis: started
// before the suite's first test, stopped after its last, so that each test
// does not pay for a server start. Tests keep out of each other's way by
// their page names or databases.
#pragma once

#include "tests/support/redis_servers.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>

class shared_redis_suite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { servers_ = std::make_unique<redis_servers>(redis_servers::kind::standalone); }
    static void TearDownTestSuite() { servers_.reset(); }
    void SetUp() override { ASSERT_TRUE(servers_->started()) << servers_->error(); }

    // The server's clock, which records the hits.
    static uint32_t server_now() { return static_cast<uint32_t>(std::stoul(servers_->cli(0, {"TIME"}))); }

    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
    static inline std::unique_ptr<redis_servers> servers_;
};
