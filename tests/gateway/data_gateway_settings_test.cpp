#include "gateway/data_gateway_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"

namespace corvane::gateway {
namespace {

using test::ScopedEnv;

TEST(DataGatewaySettings, EnabledUnlessOffInAnyCase) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, true}, {"off", false}, {"OFF", false}, {"oFf", false},
        {" off", true},       {"0", true},    {"", true},     {std::string("of\xff"), true},
    };
    for (const auto& [value, enabled] : cases) {
        SCOPED_TRACE(value.value_or("<absent>"));
        ScopedEnv env;
        env.apply("CRVN_DATA_GATEWAY", value);
        EXPECT_EQ(data_gateway_enabled(), enabled);
    }
}

TEST(DataGatewaySettings, PortFromEnvironmentAndHandover) {
    const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> cases = {
        {std::nullopt, 8300}, {"9000", 9000}, {"0", 8300}, {"65536", 8300}, {"x", 8300}, {"+9001", 9001},
        {"70000", 8300},      {" 8400", 8300},
    };
    for (const auto& [value, port] : cases) {
        SCOPED_TRACE(value.value_or("<absent>"));
        ScopedEnv env;
        env.apply("CRVN_DATA_PORT", value);
        env.unset("CRVN_HANDOVER_GENERATION");
        EXPECT_EQ(data_gateway_port(), port);
        EXPECT_EQ(data_gateway_listen_port(), port);
    }
    ScopedEnv env;
    env.set("CRVN_DATA_PORT", "9000");
    env.set("CRVN_HANDOVER_GENERATION", "g");
    env.set("CRVN_HANDOVER_TOKEN", "t");
    env.set("CRVN_HANDOVER_GATEWAY_PORT", "9400");
    env.set("CRVN_HANDOVER_OLD_PID", "77");
    EXPECT_EQ(data_gateway_listen_port(), 9400);
    // An incomplete handover environment is no handover.
    env.unset("CRVN_HANDOVER_TOKEN");
    EXPECT_EQ(data_gateway_listen_port(), 9000);
}

TEST(DataGatewaySettings, KeyFileIsTrimmedAndBlankCountsAsMissing) {
    test::TempDir dir;
    EXPECT_EQ(read_data_gateway_key(dir.path()), std::nullopt);
    const auto write = [&](const std::string& content) { std::ofstream(dir.path() / kDataGatewayKeyFile) << content; };
    write(" \n\t");
    EXPECT_EQ(read_data_gateway_key(dir.path()), std::nullopt);
    write("\n-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n\n");
    EXPECT_EQ(read_data_gateway_key(dir.path()), "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----");
}

TEST(DataGatewaySettings, BoundPortChangeWakesAWaiter) {
    boost::asio::io_context io;
    std::optional<std::uint16_t> seen;
    data_gateway_bound_port_publish(0);
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            co_await data_gateway_bound_port_notify().wait_until(
                [] { return data_gateway_bound_port().load(std::memory_order_acquire) != 0; });
            seen = data_gateway_bound_port().load(std::memory_order_acquire);
        },
        boost::asio::detached);
    io.poll();
    EXPECT_FALSE(seen);
    data_gateway_bound_port_publish(8333);
    io.run();
    EXPECT_EQ(seen, 8333);
    data_gateway_bound_port_publish(0);
}

}  // namespace
}  // namespace corvane::gateway
