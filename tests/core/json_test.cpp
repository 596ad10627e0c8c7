#include <gtest/gtest.h>

#include "core/ipc.h"

using namespace ravo_core;

TEST(Smoke, StatusRoundTrip) {
    std::string in = R"({"ipc_version":"1","daemon_version":"0.3.0","uptime_secs":5,"api_key_configured":true,"upstream_base":"https://x","listen_port":7878,"proxy_state":"running"})";
    auto s = json::read<DaemonStatus>(in);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*json::write(*s), in);
}
