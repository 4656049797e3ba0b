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

TEST(SharedSettings, ListenerConnectionLimitAcceptsOneToCeiling) {
    struct Case {
        std::optional<std::string> value;
        std::size_t expected;
    };
    const Case cases[] = {
        {std::nullopt, 64}, {"1024", 1024}, {"1", 1},   {"+5", 5}, {"1025", 64}, {"0", 64},
        {"-3", 64},         {" 5", 64},     {"5 ", 64}, {"", 64},  {"++5", 64},  {"99999999999999999999999", 64},
    };
    for (const Case& c : cases) {
        const auto v = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
        EXPECT_EQ(listener_connection_limit("CRVN_MODEL_TRANSFER_MAX_CONNS", v, 64, 1024), c.expected)
            << c.value.value_or("<unset>");
    }
    EXPECT_EQ(listener_connection_limit("CRVN_DATA_GATEWAY_MAX_CONNS", "4096", 256, 4096), 4096u);
    EXPECT_EQ(listener_connection_limit("CRVN_DATA_GATEWAY_MAX_CONNS", "4097", 256, 4096), 256u);
}

TEST(SharedSettings, ConnectionLimitIsFixedAtFirstUseButThePortIsReadEachTime) {
    test::ScopedEnv env;
    env.set("CRVN_MODEL_TRANSFER_MAX_CONNS", "7");
    EXPECT_EQ(model_transfer_max_connections(), 7u);
    env.set("CRVN_MODEL_TRANSFER_MAX_CONNS", "9");
    EXPECT_EQ(model_transfer_max_connections(), 7u);

    const std::pair<std::optional<std::string>, std::uint16_t> ports[] = {
        {std::nullopt, 8301}, {"65535", 65535}, {"+80", 80},   {"65536", 8301},
        {"0", 8301},          {"http", 8301},   {" 80", 8301},
    };
    for (const auto& [value, expected] : ports) {
        env.apply("CRVN_MODEL_TRANSFER_PORT", value);
        EXPECT_EQ(model_transfer_port_from_env(), expected) << value.value_or("<unset>");
    }
}

}  // namespace
}  // namespace corvane::gateway
