// The apps module's commands against the fake Docker API, temp data roots,
// the /proc and resolver seams and loopback sockets.
#include "modules/apps/apps_module.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "fixtures/fake_docker.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "modules/apps/apps_support.h"
#include "modules/docker_api/image_use.h"

namespace corvane::apps {
namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
using test_support::FakeNetworks;
using test_support::Session;

// A loopback listener for as long as it lives.
struct Listener {
    // Opened by the default member initializer, so the descriptor already exists when the
    // constructor body binds it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    Listener() {
        // The value-initialized address leaves sin_port at 0, which makes the kernel pick an
        // unused port at bind time. Tests therefore need no fixed port numbers and can hold
        // several listeners at once.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 4);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        // getsockname has overwritten the address with the port the kernel chose, in network byte
        // order, so it is converted before tests put it into payloads and expected texts.
        port = ntohs(address.sin_port);
    }
    // Closing the socket releases the port. Nothing calls accept while the listener lives: the
    // kernel completes handshakes from the listen backlog, which is enough for a check that just
    // connects.
    ~Listener() { ::close(fd); }
};

// Returns a port number that was bound a moment ago and is released again. The return value is
// copied before the local listener is destroyed, so by the time the caller has the number nothing
// in this test listens on it.
std::uint16_t closed_port() {
    Listener gone;
    return gone.port;
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The 07777 mask drops
// the file type but keeps setuid, setgid and sticky, so a comparison with 0700 also fails if one
// of those bits is set.
mode_t mode_of(const stdfs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Members are built in declaration order: the fake Docker socket, the data root and the session
// all take their paths from dir, so dir has to stay first. It is then also destroyed last, after
// the members that use its directory.
class AppsCommands : public testing::Test {
protected:
    test::TempDir dir;
    test::ScopedEnv env;
    test::FakeDocker docker{dir.path() / "docker.sock"};
    // Just a path at this point. Tests that need the directory beforehand create it themselves,
    // and the refusal test relies on it still being absent after a rejected launch.
    stdfs::path data_root = dir.path() / "data";
    Session session{dir.path(), data_root.string()};

    // Points the commands at the fake daemon before each test body. Tests that need a dead or
    // absent socket set DOCKER_HOST again later, and the commands they run after that see the new
    // value.
    void SetUp() override { env.set("DOCKER_HOST", docker.address()); }

    // Runs one command to its end against the fixture's session. With the default AppsEnv no seam
    // is replaced; a test overrides single ones by designated initializer, as in {.meminfo =
    // path}.
    ModuleResult handle(std::string_view command, const bj::value& payload, AppsEnv apps_env = {}) {
        return test::run(apps_handle(std::string(command), payload, session.context, std::move(apps_env)));
    }
    // Turns either outcome into one string. An unexpected success shows up as "succeeded: " plus
    // the result JSON in the mismatch message instead of reading an error that is not there, and
    // the purge test uses the same prefix to check its successful results.
    std::string failure(std::string_view command, const bj::value& payload) {
        auto outcome = handle(command, payload);
        return outcome ? "succeeded: " + bj::serialize(*outcome) : outcome.error().text();
    }
    // A valid payload without ports, network or command, which tests copy and change by one or
    // more fields. The env object lists B before A, so an expected Env of A=1, B=2 shows that the
    // definition sorts the variables by name.
    bj::object launch_payload() const {
        return bj::object{{"name", "crvn-app-notes"},
                          {"image", "notes:1"},
                          {"dataSubdir", "apps/notes"},
                          {"containerDataPath", "/data"},
                          {"env", bj::object{{"B", "2"}, {"A", "1"}}},
                          {"extraHosts", bj::array{}},
                          {"restartPolicy", "unless-stopped"}};
    }
    // Counts recorded requests by the start of their path. The recorded path includes the query
    // string, so a prefix can pin down the parameters too, as the pull test does with fromImage
    // and tag.
    std::size_t docker_requests_for(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& r : docker.requests())
            if (r.path.starts_with(prefix)) ++n;
        return n;
    }
};

// ---- preflight ----------------------------------------------------------

TEST_F(AppsCommands, PreflightRunsEveryCheckInOrder) {
    docker.add_image({.id = "sha256:1", .repo_tags = std::vector<std::string>{"notes:1"}});
    // This listener occupies the host port given in the payload, so the port check has to fail,
    // while the second one plays a proxy that accepts connections.
    Listener held;
    Listener proxy;
    // MemAvailable is 2097152 kB, and 2097152 / 1048576 gives the 2.0 GiB expected below; the
    // required 1073741824 bytes are 1.0 GiB. The tiny MemTotal would give a different figure if
    // the check read that line instead.
    std::ofstream(dir.path() / "meminfo") << "MemTotal: 9 kB\nMemAvailable: 2097152 kB\n";
    // Release 6.8 has to count as older than the 6.10 in the payload. Compared part by part, 8 is
    // less than 10; compared as text or as a decimal number, 6.8 would come out higher and the
    // kernel would be refused.
    std::ofstream(dir.path() / "osrelease") << "6.8.0-45-generic\n";
    AppsEnv seams{.meminfo = dir.path() / "meminfo", .osrelease = dir.path() / "osrelease"};
    const bj::object payload{{"dataSubdir", "apps/notes"},
                             {"hostPort", held.port},
                             {"minFreeBytes", 0},
                             {"minMemoryBytes", 1073741824},
                             {"proxyBaseUrl", fmt::format("http://127.0.0.1:{}/api", proxy.port)},
                             {"kernelIncompatibleFrom", "6.10"},
                             {"kernelIncompatibleReason", "its driver fails there"}};
    auto outcome = handle(kCmdPreflight, payload, seams);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    const auto& checks = outcome->at("checks").as_array();
    // An assertion and not an expectation, because the lines below index entries 0 to 5. The
    // positions are part of what is tested: docker, disk, port, memory, proxy, kernel.
    ASSERT_EQ(checks.size(), 6u) << bj::serialize(*outcome);
    const auto field = [&](std::size_t i, std::string_view key) { return std::string(checks[i].at(key).as_string()); };
    EXPECT_EQ(field(0, "id"), "docker");
    EXPECT_EQ(field(0, "detail"), "the Docker daemon answers");
    EXPECT_EQ(field(1, "id"), "disk");
    EXPECT_EQ(field(1, "verdict"), "pass");
    EXPECT_EQ(field(2, "id"), "port");
    EXPECT_EQ(field(2, "verdict"), "fail");
    // Compared by prefix, since the text in the brackets after it is not fixed by this test.
    EXPECT_TRUE(field(2, "detail").starts_with(fmt::format("port {} is already in use (", held.port)))
        << field(2, "detail");
    EXPECT_EQ(field(2, "fix"),
              "Stop whatever holds that port on this node, or uninstall the application that took it.");
    EXPECT_EQ(field(3, "detail"), "2.0 GiB available, 1.0 GiB needed");
    EXPECT_EQ(field(4, "id"), "proxy");
    EXPECT_EQ(field(4, "detail"), fmt::format("the proxy answers at 127.0.0.1:{}", proxy.port));
    EXPECT_EQ(field(4, "fix"), "");
    EXPECT_EQ(field(5, "id"), "kernel");
    EXPECT_EQ(field(5, "detail"), "Linux 6.8 is below the 6.10 this install refuses");
    // Key order of every entry.
    EXPECT_EQ(checks[0].as_object().begin()->key(), "id");

    // A free port passes; without both kernel fields no kernel entry.
    const std::uint16_t free = closed_port();
    // The copy keeps kernelIncompatibleFrom and loses just the reason. One field of the pair is
    // not enough to run the kernel check, so six entries become five, and the entries before it
    // keep their positions.
    bj::object second = payload;
    second["hostPort"] = free;
    second.erase("kernelIncompatibleReason");
    auto again = handle(kCmdPreflight, second, seams);
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(again->at("checks").as_array().size(), 5u);
    EXPECT_EQ(again->at("checks").as_array()[2].at("detail").as_string(), fmt::format("port {} is free", free));
}

TEST_F(AppsCommands, PreflightWithoutAnsweringDockerStillRunsTheOtherChecks) {
    test_support::make_dead_socket(dir.path() / "dead.sock");
    env.set("DOCKER_HOST", "unix://" + (dir.path() / "dead.sock").string());
    const bj::object payload{{"dataSubdir", "apps/notes"},
                             {"hostPort", closed_port()},
                             {"minFreeBytes", 0},
                             {"minMemoryBytes", 0},
                             {"proxyBaseUrl", "http://host.docker.internal:4000"}};
    // The meminfo seam names a file that does not exist. Memory that cannot be read gives the
    // verdict "unknown" in entry 3, even though the payload asks for 0 bytes.
    auto outcome = handle(kCmdPreflight, payload, {.meminfo = dir.path() / "none"});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    const auto& checks = outcome->at("checks").as_array();
    ASSERT_EQ(checks.size(), 5u);
    EXPECT_EQ(checks[0].at("verdict").as_string(), "fail");
    EXPECT_TRUE(checks[0].at("detail").as_string().starts_with("the Docker daemon did not answer: "))
        << checks[0].at("detail");
    EXPECT_EQ(checks[0].at("fix").as_string(), "Start Docker on this node, then try again.");
    EXPECT_EQ(checks[3].at("verdict").as_string(), "unknown");
    // host.docker.internal is looked up through Docker's bridge gateway, so without an answering
    // daemon there is no address to try. That is reported as unknown and not as a failed proxy,
    // because nothing was learned about the proxy itself.
    EXPECT_EQ(checks[4].at("verdict").as_string(), "unknown");
    EXPECT_EQ(checks[4].at("detail").as_string(),
              "the address host.docker.internal resolves to on this node is unknown");

    // No socket at all: the connection error in full.
    env.set("DOCKER_HOST", "unix://" + (dir.path() / "absent.sock").string());
    // Same payload, but now the socket path does not exist. The docker entry then has a different
    // detail and a different remedy from a socket that exists without answering: install Docker,
    // instead of start it.
    auto absent = handle(kCmdPreflight, payload);
    ASSERT_TRUE(absent.has_value());
    const auto& first = absent->at("checks").as_array()[0];
    EXPECT_TRUE(first.at("detail").as_string().starts_with(
        "no Docker socket on this node: capability unavailable: docker socket unavailable: "))
        << first.at("detail");
    EXPECT_EQ(first.at("fix").as_string(), "Install Docker on this node, or pick another one.");
    const auto& proxy = absent->at("checks").as_array()[4];
    EXPECT_TRUE(proxy.at("detail").as_string().starts_with(
        "the host gateway could not be resolved without Docker: capability unavailable: docker socket unavailable: "))
        << proxy.at("detail");
}

TEST_F(AppsCommands, PreflightProxyThroughTheBridgeGatewayAndTheResolverSeam) {
    FakeNetworks networks(docker);
    Listener proxy;
    // The fake bridge network reports loopback as its gateway, so resolving host.docker.internal
    // leads to the listener opened above.
    networks.add("bridge", {.gateway = "127.0.0.1", .in_use = false});
    // Runs a whole preflight and returns its proxy entry, number 4. Payload fields the proxy does
    // not depend on are set to 0. If the command fails, the empty object makes the caller's at()
    // throw, so the test cannot carry on with missing data.
    const auto proxy_check = [&](std::string url, http::HostLookup lookup = {}) {
        const bj::object payload{{"dataSubdir", "apps/notes"},
                                 {"hostPort", 0},
                                 {"minFreeBytes", 0},
                                 {"minMemoryBytes", 0},
                                 {"proxyBaseUrl", url}};
        auto outcome = handle(kCmdPreflight, payload, {.lookup = std::move(lookup)});
        EXPECT_TRUE(outcome.has_value());
        return outcome ? outcome->at("checks").as_array()[4].as_object() : bj::object{};
    };
    // When the host name was translated, the detail shows both the name from the URL and the
    // address that was dialled. A URL that already holds an address shows just the address and
    // port, as the first preflight test expects.
    auto gateway = proxy_check(fmt::format("http://host.docker.internal:{}", proxy.port));
    EXPECT_EQ(gateway.at("verdict").as_string(), "pass");
    EXPECT_EQ(gateway.at("detail").as_string(),
              fmt::format("the proxy answers at host.docker.internal (127.0.0.1:{})", proxy.port));

    const std::uint16_t closed = closed_port();
    // A refused connection is a definite answer, so the verdict is "fail" and a remedy is given.
    // The https scheme is accepted like http, and the port is taken from the URL.
    auto refused = proxy_check(fmt::format("https://127.0.0.1:{}", closed));
    EXPECT_EQ(refused.at("verdict").as_string(), "fail");
    EXPECT_EQ(refused.at("detail").as_string(),
              fmt::format("the application would not reach the proxy at 127.0.0.1:{}", closed));
    EXPECT_EQ(refused.at("fix").as_string(),
              "Publish the proxy port on an address this node can reach, or the application will start and serve "
              "nothing.");

    // The resolver seam reports that the host was not found. A name this node cannot resolve gives
    // "unknown", in contrast to the refused connection above, and the detail repeats host and port
    // from the URL.
    auto no_address = proxy_check("http://proxy.invalid:81", [](const std::string&) -> http::LookupResult {
        return std::unexpected(boost::system::error_code(boost::asio::error::host_not_found));
    });
    EXPECT_EQ(no_address.at("verdict").as_string(), "unknown");
    EXPECT_EQ(no_address.at("detail").as_string(), "proxy.invalid:81 could not be resolved from this node");

    // The lookup receives the bare host name without scheme or port. The address it returns is
    // then combined with the port from the URL, which is how the check reaches the listener.
    auto named = proxy_check(fmt::format("http://proxy.test:{}", proxy.port), [](const std::string& host) {
        EXPECT_EQ(host, "proxy.test");
        return http::LookupResult(http::Addresses{boost::asio::ip::make_address("127.0.0.1")});
    });
    EXPECT_EQ(named.at("verdict").as_string(), "pass");

    // With no scheme in front, the text is not taken as a URL. The command itself still succeeds,
    // since the problem is reported inside the proxy entry.
    auto garbled = proxy_check("proxy:80");
    EXPECT_EQ(garbled.at("detail").as_string(), "proxy:80 is not an address this check can parse");
}

TEST_F(AppsCommands, PreflightFailsOnlyOnPayloadSubdirAndManifest) {
    // The dataSubdir here is invalid as well, yet the missing field is what gets reported: the
    // payload is decoded in full before the values in it are judged.
    EXPECT_EQ(failure(kCmdPreflight, bj::object{{"dataSubdir", "apps"}}), "bad payload: missing field `hostPort`");
    const bj::object payload{{"dataSubdir", "data/x"},
                             {"hostPort", 1},
                             {"minFreeBytes", 0},
                             {"minMemoryBytes", 0},
                             {"proxyBaseUrl", "http://x"}};
    EXPECT_EQ(failure(kCmdPreflight, payload), "bad payload: invalid dataSubdir data/x: expected a path under apps/");
    // The manifest is removed after the session was set up, so this failure shows that preflight
    // reads the file when the command runs. The payload is valid by now, which leaves the manifest
    // as the one cause.
    stdfs::remove(session.context->manifest_path);
    bj::object good = payload;
    good["dataSubdir"] = "apps/x";
    EXPECT_TRUE(failure(kCmdPreflight, good).starts_with("cannot read manifest: ")) << failure(kCmdPreflight, good);
}

// ---- pull -----------------------------------------------------------------

TEST_F(AppsCommands, PullReadsTheStreamMarksTheImageAndAnnounces) {
    docker.add_image({.id = "sha256:1", .repo_tags = std::vector<std::string>{"busybox:1.36"}});
    docker.set_handler([](const test::FakeDockerRequest& r) -> std::optional<test::FakeDockerReply> {
        if (!r.path.starts_with("/images/create")) return std::nullopt;
        // The reply is a stream of JSON items, one per line and ended by \r\n. The handler answers
        // just the pull route and returns nullopt for other requests.
        return test::FakeDockerReply{200, "application/json",
                                     "{\"status\":\"Pulling from library/busybox\"}\r\n{\"status\":\"Done\"}\r\n"};
    });
    // The spaces around the name are trimmed before use: both the request and the marker path
    // checked below are for the plain busybox:1.36.
    auto outcome = handle(kCmdPull, bj::object{{"image", "  busybox:1.36 "}});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_EQ(bj::serialize(*outcome), R"({"ok":true})");
    // The short name is expanded to docker.io/library/busybox with its slashes encoded as %2F, and
    // the tag travels as a separate parameter. A count of 1 also rules out a repeated pull.
    EXPECT_EQ(docker_requests_for("/images/create?fromImage=docker.io%2Flibrary%2Fbusybox&tag=1.36"), 1u);
    EXPECT_TRUE(stdfs::exists(docker_api::image_use_marker_path(session.context->runtime_dir, "busybox:1.36")));
    // Asserted before recv, so a missing event shows up as a wrong count at this line.
    ASSERT_EQ(session.receiver->size(), 1u);
    auto event = test::run(session.receiver->recv());
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->type, "worker:images_event");
    EXPECT_EQ(event->payload.at("nodeId").as_string(), "node-1");

    // The event cannot be sent: the pull still succeeds.
    session.receiver.reset();
    auto unsent = handle(kCmdPull, bj::object{{"image", "busybox:1.36"}});
    ASSERT_TRUE(unsent.has_value()) << unsent.error().text();
}

TEST_F(AppsCommands, PullErrorsFromStatusAndStream) {
    // Three ways for a pull to go wrong, told apart by image name: an error status, an error item
    // inside a stream that began with status 200, and a stream that stops in the middle of an
    // item.
    docker.set_handler([](const test::FakeDockerRequest& r) -> std::optional<test::FakeDockerReply> {
        if (r.path.find("fromImage=docker.io%2Flibrary%2Fmissing") != std::string::npos)
            return test::FakeDockerReply{404, "application/json", R"({"message":"pull access denied for missing"})"};
        // Docker can report a failed pull after it has already answered 200, so the status alone
        // does not prove success. The items have to be read, and the first one with an error
        // decides the result.
        if (r.path.find("fromImage=docker.io%2Flibrary%2Fbroken") != std::string::npos)
            return test::FakeDockerReply{200, "application/json",
                                         "{\"status\":\"Pulling\"}\n{\"errorDetail\":{\"message\":\"unexpected EOF\"},"
                                         "\"error\":\"unexpected EOF\"}\n{\"status\":\"never read\"}\n"};
        // The body ends inside an open string, so not one complete item arrives. Taking the end of
        // the body for success would report a truncated pull as finished.
        if (r.path.starts_with("/images/create"))
            return test::FakeDockerReply{200, "application/json", "{\"status\":\"Pull"};
        return std::nullopt;
    });
    EXPECT_EQ(failure(kCmdPull, bj::object{{"image", "missing"}}),
              "pull missing: Docker responded with status code 404: pull access denied for missing");
    // The error names the trimmed reference, broken:2, and not the text with spaces that was sent.
    EXPECT_EQ(failure(kCmdPull, bj::object{{"image", " broken:2 "}}), "pull broken:2: unexpected EOF");
    EXPECT_EQ(failure(kCmdPull, bj::object{{"image", "cut"}}), "pull cut: the progress stream ended inside an item");
    EXPECT_EQ(failure(kCmdPull, bj::object{{"image", "  "}}), "bad payload: image is required");
    // None of the failed pulls above may leave a use marker behind; even the directory for them
    // has not been created.
    EXPECT_FALSE(stdfs::exists(session.context->runtime_dir / "image-use"));
}

// ---- launch -----------------------------------------------------------------

TEST_F(AppsCommands, LaunchCreatesTheDefinitionAndStarts) {
    docker.add_image({.id = "sha256:1", .repo_tags = std::vector<std::string>{"notes:1"}});
    // The fake starts without crvn-app-net, so the launch has to create that network before it can
    // attach the container to it.
    FakeNetworks networks(docker);
    bj::object payload = launch_payload();
    payload["hostPort"] = 18080;
    payload["containerPort"] = 8080;
    payload["network"] = "crvn-app-net";
    payload["networkAlias"] = "notes";
    payload["extraHosts"] = bj::array{"host.docker.internal:host-gateway"};
    payload["command"] = bj::array{"serve", "--port", "8080"};
    auto outcome = handle(kCmdLaunch, payload);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    const auto containers = docker.containers();
    ASSERT_EQ(containers.size(), 1u);
    EXPECT_EQ(outcome->at("containerId").as_string(), containers[0].id);
    EXPECT_TRUE(containers[0].running);

    // The bind source is the canonical path of the data directory. The expected value is resolved
    // the same way, so the comparison also holds when the temp directory itself is reached through
    // a link.
    const std::string data_dir = stdfs::canonical(data_root / "apps/notes").string();
    // The directory did not exist before the launch, so this mode was set by the command and gives
    // access to the owner alone.
    EXPECT_EQ(mode_of(data_root / "apps/notes"), 0700u);
    // Both sides are compared as parsed JSON, where the order of object keys and the whitespace do
    // not matter but array order does. That keeps Env sorted and the command arguments in
    // sequence. The doubled braces are fmt's escape for literal ones.
    const bj::value expected = bj::parse(fmt::format(
        R"({{"Image":"notes:1","Env":["A=1","B=2"],"Cmd":["serve","--port","8080"],
            "ExposedPorts":{{"8080/tcp":{{}}}},
            "HostConfig":{{"Binds":["{}:/data"],
              "PortBindings":{{"8080/tcp":[{{"HostIp":"0.0.0.0","HostPort":"18080"}}]}},
              "RestartPolicy":{{"Name":"unless-stopped"}},
              "LogConfig":{{"Type":"json-file","Config":{{"max-size":"10m","max-file":"3"}}}},
              "NetworkMode":"crvn-app-net","ExtraHosts":["host.docker.internal:host-gateway"]}},
            "NetworkingConfig":{{"EndpointsConfig":{{"crvn-app-net":{{"Aliases":["notes"]}}}}}}}})",
        data_dir));
    EXPECT_EQ(bj::parse(containers[0].create_body), expected) << containers[0].create_body;

    // The missing network was created with Docker's defaults.
    ASSERT_EQ(networks.create_bodies().size(), 1u);
    EXPECT_EQ(bj::parse(networks.create_bodies()[0]),
              bj::parse(R"({"Name":"crvn-app-net","CheckDuplicate":false,"Driver":"","Internal":false,
                "Attachable":false,"Ingress":false,"IPAM":{"Driver":"default","Config":[],"Options":{}},
                "EnableIPv6":false,"Options":{},"Labels":{}})"));
}

// Calls the definition builder directly, without Docker or a data directory, to pin down which
// optional keys are left out when their fields are unset.
TEST_F(AppsCommands, LaunchDefinitionVariants) {
    LaunchPayload p;
    p.name = "crvn-app-x";
    p.image = "i";
    p.data_subdir = "apps/x";
    // The spaces are kept as given: the bind below reads "/r/apps/x: /d ". The builder puts the
    // two paths together without trimming the container side.
    p.container_data_path = " /d ";
    p.restart_policy = "no";
    auto plain = app_container_definition(p, "/r/apps/x");
    EXPECT_FALSE(plain.contains("Cmd"));
    EXPECT_FALSE(plain.contains("ExposedPorts"));
    EXPECT_FALSE(plain.contains("NetworkingConfig"));
    EXPECT_FALSE(plain.at("HostConfig").as_object().contains("ExtraHosts"));
    EXPECT_FALSE(plain.at("HostConfig").as_object().contains("PortBindings"));
    EXPECT_EQ(plain.at("HostConfig").at("Binds").as_array()[0].as_string(), "/r/apps/x: /d ");
    // A host port with no container port publishes nothing, because a binding needs a container
    // port as its key. The reverse case below exposes 8080/tcp but binds no host port;
    // PortBindings appears when both are set, as in the launch test above.
    p.host_port = 18080;
    EXPECT_FALSE(app_container_definition(p, "/r").at("HostConfig").as_object().contains("PortBindings"));
    p.host_port.reset();
    p.container_port = 8080;
    auto exposed = app_container_definition(p, "/r");
    EXPECT_TRUE(exposed.at("ExposedPorts").as_object().contains("8080/tcp"));
    EXPECT_FALSE(exposed.at("HostConfig").as_object().contains("PortBindings"));
    // A network without an alias still gets its endpoint entry, as an empty object and without an
    // Aliases key.
    p.network = "crvn-app-n";
    EXPECT_EQ(bj::serialize(app_container_definition(p, "/r").at("NetworkingConfig")),
              R"({"EndpointsConfig":{"crvn-app-n":{}}})");
}

TEST_F(AppsCommands, LaunchRefusalsComeBeforeDockerAndOutsideTheRootNothingIsMade) {
    // Each row replaces one field of the otherwise valid payload, so the expected error can come
    // from that field alone. A blank containerDataPath counts as missing, while restartPolicy has
    // to match exactly in case and spacing. 70000 is above 65535, the largest 16-bit value, and is
    // already refused while decoding.
    const struct {
        std::string_view key;
        bj::value value;
        std::string_view error;
    } cases[] = {
        {"name", "app-x",
         "bad payload: refusing to launch app-x: a companion app container must be named crvn-app-<slug>"},
        {"dataSubdir", "apps", "bad payload: invalid dataSubdir apps: expected a path under apps/"},
        {"containerDataPath", "  ", "bad payload: containerDataPath is required"},
        {"restartPolicy", "Always", "bad payload: unsupported restartPolicy Always"},
        {"restartPolicy", " always", "bad payload: unsupported restartPolicy  always"},
        {"hostPort", 70000, "bad payload: invalid value: integer `70000`, expected u16"},
    };
    for (const auto& c : cases) {
        bj::object payload = launch_payload();
        payload[c.key] = c.value;
        EXPECT_EQ(failure(kCmdLaunch, payload), c.error) << c.key;
    }
    // The fake has recorded no request and the data root still does not exist, so all of these
    // refusals came before anything was created or sent.
    EXPECT_TRUE(docker.requests().empty());
    EXPECT_FALSE(stdfs::exists(data_root));

    // A network without the prefix: refused once the data directory is ready,
    // before any network or container is made.
    bj::object payload = launch_payload();
    // The network name has to follow the same crvn-app- rule as the container name, and the
    // refusal uses the same wording with the network's name in it.
    payload["network"] = "bridge";
    EXPECT_EQ(failure(kCmdLaunch, payload),
              "bad payload: refusing to launch bridge: a companion app container must be named crvn-app-<slug>");
    EXPECT_TRUE(stdfs::is_directory(data_root / "apps/notes"));
    EXPECT_EQ(docker_requests_for("/networks"), 0u);
    EXPECT_EQ(docker_requests_for("/containers"), 0u);

    stdfs::create_directories(dir.path() / "other");
    // A dataRoot of blanks counts as not declared. This session lives in a directory of its own,
    // apart from the fixture's.
    Session blank(dir.path() / "other", " ");
    auto outcome = test::run(apps_handle(std::string(kCmdLaunch), launch_payload(), blank.context));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text(), "the node manifest declares no dataRoot — cannot place the app's data");
}

TEST_F(AppsCommands, LaunchFollowsLinksOnlyInsideTheAppsRoot) {
    docker.add_image({.id = "sha256:1", .repo_tags = std::vector<std::string>{"notes:1"}});
    const stdfs::path outside = dir.path() / "outside";
    stdfs::create_directories(outside);
    // The mode is set explicitly so that it does not depend on the umask. Had the launch followed
    // the link and applied its 0700, the later check for 0755 would show it.
    stdfs::permissions(outside, stdfs::perms(0755));
    stdfs::create_directories(data_root / "apps/real");
    stdfs::create_symlink(outside, data_root / "apps/escape");
    stdfs::create_symlink(data_root / "apps/real", data_root / "apps/alias");
    const std::string canonical_outside = stdfs::canonical(outside).string();
    const std::string apps_root = (data_root / "apps").string();

    // The link as the last component: nothing re-moded outside.
    bj::object last = launch_payload();
    last["dataSubdir"] = "apps/escape";
    EXPECT_EQ(failure(kCmdLaunch, last),
              fmt::format("refusing to bind {}: it resolves outside {}", canonical_outside, apps_root));
    EXPECT_EQ(mode_of(outside), 0755u);

    // The link in the middle: nothing created outside.
    bj::object middle = launch_payload();
    // Neither deeper nor x exists. The error names the link's target and not the full path below
    // it, and the directory is still empty of them afterwards: the walk stops at the link that
    // leaves the root, before it creates the rest.
    middle["dataSubdir"] = "apps/escape/deeper/x";
    EXPECT_EQ(failure(kCmdLaunch, middle),
              fmt::format("refusing to bind {}: it resolves outside {}", canonical_outside, apps_root));
    EXPECT_FALSE(stdfs::exists(outside / "deeper"));
    EXPECT_EQ(docker_requests_for("/containers"), 0u);

    // A component that is a plain file: the directory cannot be made.
    std::ofstream(data_root / "apps/file") << "x";
    bj::object through_file = launch_payload();
    through_file["dataSubdir"] = "apps/file/x";
    EXPECT_EQ(failure(kCmdLaunch, through_file),
              fmt::format("cannot create {}: Not a directory (os error 20)", (data_root / "apps/file/x").string()));

    // A link that stays inside is followed, and the canonical path is bound.
    bj::object inside = launch_payload();
    // apps/alias leads to apps/real, which is still below the root, so sub is created there with
    // mode 0700. Docker is given the path under apps/real, so the mount does not depend on the
    // link staying as it was.
    inside["dataSubdir"] = "apps/alias/sub";
    auto outcome = handle(kCmdLaunch, inside);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_EQ(mode_of(data_root / "apps/real/sub"), 0700u);
    // The refused launches above made no container, so index 0 is the one from this launch.
    const auto body = bj::parse(docker.containers().at(0).create_body);
    EXPECT_EQ(body.at("HostConfig").at("Binds").as_array()[0].as_string(),
              stdfs::canonical(data_root / "apps/real/sub").string() + ":/data");
}

TEST_F(AppsCommands, LaunchRefusesADataDirectoryThatIsTheWholeAppsRoot) {
    docker.add_image({.id = "sha256:1", .repo_tags = std::vector<std::string>{"notes:1"}});
    const stdfs::path apps_root = data_root / "apps";
    stdfs::create_directories(apps_root / "notes");
    stdfs::create_directories(apps_root / "other");
    stdfs::permissions(apps_root, stdfs::perms(0755));
    // What one app can leave in its own data folder.
    stdfs::create_symlink("..", apps_root / "notes/up");
    stdfs::create_symlink(apps_root, apps_root / "notes/root");

    for (const char* subdir : {"apps/notes/up", "apps/notes/root"}) {
        bj::object payload = launch_payload();
        payload["dataSubdir"] = subdir;
        EXPECT_EQ(failure(kCmdLaunch, payload), "refusing to bind the whole apps data root") << subdir;
        // The refusal has to come before the mode is applied; otherwise the shared root would have
        // become 0700 although the launch failed.
        EXPECT_EQ(mode_of(apps_root), 0755u) << subdir;
    }
    EXPECT_EQ(docker_requests_for("/containers"), 0u);

    // Through the link to a folder below the root is still a folder of its own.
    bj::object below = launch_payload();
    // Resolves step by step: notes/up is the apps root, and other below it is apps/other. That
    // existing directory is set to 0700, while the root passed on the way keeps 0755.
    below["dataSubdir"] = "apps/notes/up/other";
    auto outcome = handle(kCmdLaunch, below);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_EQ(mode_of(apps_root / "other"), 0700u);
    EXPECT_EQ(mode_of(apps_root), 0755u);
}

TEST_F(AppsCommands, LaunchInAPolicyRefusedRootFailsAfterCreatingTheDirectory) {
    // /dev/shm lies in the /dev system tree and is a scratch area tests may use.
    std::string scratch = "/dev/shm/corvane-apps-XXXXXX";
    if (::mkdtemp(scratch.data()) == nullptr) GTEST_SKIP() << "no writable /dev/shm";
    struct Cleanup {
        std::string path;
        ~Cleanup() {
            // The overload with an error code does not report a failed removal by throwing, which
            // must not happen in a destructor. The struct also cleans up when an assertion leaves
            // the test early.
            std::error_code ec;
            stdfs::remove_all(path, ec);
        }
    } cleanup{scratch};
    stdfs::create_directories(dir.path() / "s");
    Session refused(dir.path() / "s", scratch);
    auto outcome = test::run(apps_handle(std::string(kCmdLaunch), launch_payload(), refused.context));
    ASSERT_FALSE(outcome.has_value());
    // The system-directory rule is applied after the data directory was made, which is why the
    // directory exists below, and before Docker is contacted, which is why no request was
    // recorded.
    EXPECT_EQ(outcome.error().text(),
              fmt::format("\"{}/apps/notes\" is at or under the system directory /dev", scratch));
    EXPECT_TRUE(stdfs::is_directory(scratch + "/apps/notes"));
    EXPECT_TRUE(docker.requests().empty());
}

TEST_F(AppsCommands, LaunchDockerFailures) {
    docker.add_image({.id = "sha256:1", .repo_tags = std::vector<std::string>{"notes:1"}});
    FakeNetworks networks(docker);
    networks.add("crvn-app-existing");
    // The hook gives the named containers a prepared reply for their start. Creation succeeds and
    // the start fails, which is the point where a launch has something to clean up.
    docker.set_on_create([](test::FakeDockerContainer& c) {
        if (c.names.front() == "/crvn-app-busy")
            c.start_reply = std::make_shared<test::FakeDockerReply>(test::FakeDockerReply{
                500, "application/json",
                R"({"message":"driver failed programming external connectivity: Bind for 0.0.0.0:18080 failed: port is already allocated"})"});
        if (c.names.front() == "/crvn-app-broken")
            c.start_reply = std::make_shared<test::FakeDockerReply>(
                test::FakeDockerReply{500, "application/json", R"({"message":"OCI runtime create failed"})"});
    });

    bj::object busy = launch_payload();
    busy["name"] = "crvn-app-busy";
    busy["hostPort"] = 18080;
    busy["containerPort"] = 80;
    busy["network"] = "crvn-app-existing";
    // Docker reports the conflict as a general 500 with a long message. The launch recognizes the
    // allocated port in it and names the host port from the payload instead.
    EXPECT_EQ(failure(kCmdLaunch, busy), "host port 18080 is already in use");
    // The container had been created by the time its start failed, so the launch has to remove it
    // again. Left behind, it would keep the name and block the next attempt. The existing network
    // was found and not created a second time.
    EXPECT_TRUE(docker.containers().empty());
    EXPECT_TRUE(networks.create_bodies().empty());

    bj::object broken = launch_payload();
    broken["name"] = "crvn-app-broken";
    // A start error that is not about a port is passed on with Docker's own text, prefixed by the
    // step that failed. The container is removed in this case too.
    EXPECT_EQ(failure(kCmdLaunch, broken),
              "start_container: Docker responded with status code 500: OCI runtime create failed");
    EXPECT_TRUE(docker.containers().empty());

    bj::object missing = launch_payload();
    missing["image"] = "absent:1";
    EXPECT_EQ(failure(kCmdLaunch, missing),
              "create_container: Docker responded with status code 404: No such image: absent:1");

    // A network Docker refuses to create: the data directory stays.
    bj::object refused = launch_payload();
    refused["network"] = "crvn-app-new";
    refused["dataSubdir"] = "apps/kept";
    docker.set_handler([](const test::FakeDockerRequest& r) -> std::optional<test::FakeDockerReply> {
        // Tested before the prefix below, which this path matches as well. The 404 for a lookup
        // tells the launch that the network is missing, so it goes on to the creation that is
        // refused here.
        if (r.path == "/networks/create")
            return test::FakeDockerReply{500, "application/json", R"({"message":"pool overlaps"})"};
        if (r.path.starts_with("/networks/"))
            return test::FakeDockerReply{404, "application/json", R"({"message":"not found"})"};
        return std::nullopt;
    });
    EXPECT_EQ(failure(kCmdLaunch, refused),
              "cannot create the network crvn-app-new: Docker responded with status code 500: pool overlaps");
    EXPECT_TRUE(stdfs::is_directory(data_root / "apps/kept"));

    // Done last, because the cases above need the fake daemon to answer.
    env.set("DOCKER_HOST", "unix://" + (dir.path() / "absent.sock").string());
    EXPECT_TRUE(
        failure(kCmdLaunch, launch_payload()).starts_with("capability unavailable: docker socket unavailable: "));
}

// ---- network removal ---------------------------------------------------------

TEST_F(AppsCommands, NetworkRemoval) {
    FakeNetworks networks(docker);
    networks.add("crvn-app-a");
    networks.add("crvn-app-busy", {.gateway = "", .in_use = true});
    // Expects the command to succeed for each name it is given, so a network that is already gone,
    // is in use or cannot be checked has to come back as removed: false and not as an error.
    const auto removed = [&](std::string name) {
        auto outcome = handle(kCmdNetworkRemove, bj::object{{"network", name}});
        EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().text());
        return outcome ? bj::serialize(*outcome) : std::string();
    };
    EXPECT_EQ(removed("crvn-app-a"), R"({"removed":true})");
    EXPECT_FALSE(networks.has("crvn-app-a"));
    EXPECT_EQ(removed("crvn-app-a"), R"({"removed":false})");
    EXPECT_EQ(removed("crvn-app-busy"), R"({"removed":false})");
    EXPECT_TRUE(networks.has("crvn-app-busy"));

    // The request count before and after shows that a name without the prefix is refused before
    // Docker is asked. Docker's own bridge network is thus never touched by this command.
    const std::size_t before = docker.requests().size();
    EXPECT_EQ(failure(kCmdNetworkRemove, bj::object{{"network", "bridge"}}),
              "bad payload: refusing to launch bridge: a companion app container must be named crvn-app-<slug>");
    EXPECT_EQ(docker.requests().size(), before);

    test_support::make_dead_socket(dir.path() / "dead.sock");
    env.set("DOCKER_HOST", "unix://" + (dir.path() / "dead.sock").string());
    // With no daemon answering, the removal still counts as a success that removed nothing.
    EXPECT_EQ(removed("crvn-app-busy"), R"({"removed":false})");
}

// ---- purge ---------------------------------------------------------------------

TEST_F(AppsCommands, PurgeDeletesBelowTheAppsRootOnly) {
    // Goes through failure(), so a success comes back as "succeeded: " plus its JSON and both
    // kinds of outcome can be compared as text.
    const auto purge = [&](std::string subdir) { return failure(kCmdPurgeData, bj::object{{"dataSubdir", subdir}}); };
    const std::string apps_root = (data_root / "apps").string();
    stdfs::create_directories(data_root / "apps/notes/db/deep");
    std::ofstream(data_root / "apps/notes/db/deep/file") << "x";
    const stdfs::path outside = dir.path() / "outside";
    stdfs::create_directories(outside / "keep");
    std::ofstream(outside / "keep/file") << "precious";
    // Links inside the purged tree are removed, never followed.
    stdfs::create_symlink(outside, data_root / "apps/notes/db/to-outside");
    stdfs::create_symlink(outside / "keep/file", data_root / "apps/notes/file-link");

    EXPECT_EQ(purge("apps/notes"), R"(succeeded: {"ok":true,"removed":true})");
    EXPECT_FALSE(stdfs::exists(data_root / "apps/notes"));
    EXPECT_TRUE(stdfs::exists(outside / "keep/file"));
    // Purging twice is not an error: a directory that is already gone gives ok with removed set to
    // false, the same as one that never existed.
    EXPECT_EQ(purge("apps/notes"), R"(succeeded: {"ok":true,"removed":false})");
    EXPECT_EQ(purge("apps/never"), R"(succeeded: {"ok":true,"removed":false})");

    stdfs::create_symlink(outside, data_root / "apps/escape");
    // Here the purged path itself is a link out of the root, unlike the links inside a tree above.
    // It is resolved first and then refused, and the text names the resolved target beside the
    // root as configured.
    EXPECT_EQ(purge("apps/escape"), fmt::format("refusing to purge {}: it resolves outside {}",
                                                stdfs::canonical(outside).string(), apps_root));
    EXPECT_TRUE(stdfs::exists(outside / "keep/file"));

    // Resolves to the root itself, which lies inside the allowed area but holds the data of all
    // apps, so it has a refusal of its own.
    stdfs::create_symlink(data_root / "apps", data_root / "apps/self");
    EXPECT_EQ(purge("apps/self"), "refusing to purge the whole apps data root");

    std::ofstream(data_root / "apps/plain") << "x";
    // The target has to be a directory. Unlike the message about leaving the root, this one shows
    // the canonical path, hence the resolved apps_root in the expected text.
    EXPECT_EQ(purge("apps/plain"), fmt::format("cannot purge {}/plain: Not a directory (os error 20)",
                                               stdfs::canonical(apps_root).string()));

    EXPECT_EQ(purge("apps"), "bad payload: invalid dataSubdir apps: expected a path under apps/");
}

TEST_F(AppsCommands, PurgeRefusesTheWholeRootReachedThroughALinkedDataRoot) {
    stdfs::create_directories(dir.path() / "real/apps");
    stdfs::create_directories(dir.path() / "s");
    stdfs::create_symlink(dir.path() / "real", dir.path() / "linked");
    Session linked(dir.path() / "s", (dir.path() / "linked").string());
    // up leads to linked/apps, which resolves to real/apps, while the configured root is spelled
    // linked/apps. Comparing the resolved target with the configured text would see two different
    // paths, so the root has to be resolved as well before it can be recognized.
    stdfs::create_symlink(dir.path() / "linked/apps", dir.path() / "real/apps/up");
    auto outcome =
        test::run(apps_handle(std::string(kCmdPurgeData), bj::object{{"dataSubdir", "apps/up"}}, linked.context));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text(), "refusing to purge the whole apps data root");
    EXPECT_TRUE(stdfs::exists(dir.path() / "real/apps"));

    Session blank(dir.path() / "s", "");
    auto no_root =
        test::run(apps_handle(std::string(kCmdPurgeData), bj::object{{"dataSubdir", "apps/up"}}, blank.context));
    ASSERT_FALSE(no_root.has_value());
    EXPECT_EQ(no_root.error().text(), "the node manifest declares no dataRoot — nothing to purge");
}

// A component swapped between the check and the deletion does not redirect it.
TEST(AppsPurge, SwappedComponentsAreNotFollowed) {
    test::TempDir dir;
    const stdfs::path victim = dir.path() / "victim";
    stdfs::create_directories(victim);
    std::ofstream(victim / "file") << "precious";
    const stdfs::path checked = dir.path() / "apps/target";
    stdfs::create_directories(checked / "sub");
    // Device and inode identify the directory that was checked, whatever its path leads to later.
    // The purge receives them along with the path and can tell whether it opened the same
    // directory.
    struct stat st {};
    ASSERT_EQ(::lstat(checked.c_str(), &st), 0);
    // Taken before the swaps, as the real check would do; afterwards the same path would resolve
    // to the victim.
    const std::string canonical = stdfs::canonical(checked).string();

    // The checked directory replaced by a link.
    stdfs::rename(checked, dir.path() / "moved");
    stdfs::create_symlink(victim, checked);
    auto as_link = purge_directory_blocking(canonical, st.st_dev, st.st_ino);
    ASSERT_FALSE(as_link.has_value());
    // Opening a link without following it fails with ELOOP, or with ENOTDIR when a directory is
    // demanded as well, so either code is accepted.
    EXPECT_TRUE(as_link.error().code() == ELOOP || as_link.error().code() == ENOTDIR) << as_link.error().text();
    EXPECT_TRUE(stdfs::exists(victim / "file"));

    // A parent replaced by a link.
    stdfs::remove(checked);
    stdfs::rename(dir.path() / "apps", dir.path() / "apps-old");
    // Gives the path through the swapped parent a real directory to land on. Without it the purge
    // would fail merely because target is missing, and the test would not show that the parent
    // link is not followed.
    stdfs::create_directories(victim / "target");
    stdfs::create_symlink(victim, dir.path() / "apps");
    auto parent_link = purge_directory_blocking(canonical, st.st_dev, st.st_ino);
    ASSERT_FALSE(parent_link.has_value());
    EXPECT_TRUE(stdfs::exists(victim / "target"));

    // Another directory in its place.
    stdfs::remove(dir.path() / "apps");
    stdfs::create_directories(checked);
    std::ofstream(checked / "other") << "y";
    auto replaced = purge_directory_blocking(canonical, st.st_dev, st.st_ino);
    ASSERT_FALSE(replaced.has_value());
    // No link is involved this time and the path opens normally. Just the device and inode differ
    // from the recorded ones, which is reported as ESTALE before anything in the new directory is
    // deleted.
    EXPECT_EQ(replaced.error().code(), ESTALE);
    EXPECT_TRUE(stdfs::exists(checked / "other"));
}

// Highest descriptor number open now, plus one.
int descriptors_in_use() {
    int highest = -1;
    // RLIMIT_NOFILE limits the descriptor number and not how many are open, so the highest number
    // is what counts. The iterator's own descriptor is in the listing too, which can make the
    // result slightly larger than needed.
    for (const auto& entry : stdfs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        highest = std::max(highest, fd);
    }
    return highest + 1;
}

// A tree far deeper than the descriptors the purge may open.
TEST(AppsPurge, DeepTreesNeedOnlyAFewDescriptors) {
    test::TempDir dir;
    const stdfs::path top = dir.path() / "apps/deep";
    stdfs::create_directories(top);
    const stdfs::path outside = dir.path() / "outside";
    stdfs::create_directories(outside);
    std::ofstream(outside / "keep") << "precious";
    constexpr int kDepth = 300;
    {
        // Holds the current level while the tree is built. The lower levels are opened relative to
        // it, and it is closed once the next one is open, so building needs just a few descriptors
        // however deep the tree gets.
        int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(at, 0);
        for (int i = 0; i < kDepth; ++i) {
            // Siblings on the way down, so levels are left and re-entered.
            ASSERT_EQ(::mkdirat(at, "side", 0755), 0);
            const int side = ::openat(at, "side", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(side, 0);
            ::close(::openat(side, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
            ::close(side);
            // Every level has a link to the outside directory, so following even one of them would
            // delete the file that is checked at the end.
            ASSERT_EQ(::symlinkat(outside.c_str(), at, "link"), 0);
            ASSERT_EQ(::mkdirat(at, "d", 0755), 0);
            const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(next, 0);
            ::close(at);
            at = next;
        }
        ::close(::openat(at, "bottom", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        ::close(at);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(top.c_str(), &st), 0);
    const std::string canonical = stdfs::canonical(top).string();

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    // Room for the walk from "/" and a bounded window, far below the depth.
    low.rlim_cur = static_cast<rlim_t>(descriptors_in_use() + 40);
    // Guards the test's own meaning: with 260 or more descriptors already in use the limit would
    // reach the depth, and the purge could pass without having to economize.
    ASSERT_LT(low.rlim_cur, static_cast<rlim_t>(kDepth));
    // Lowers the soft limit and leaves the hard one as it was, so the process is allowed to raise
    // it again afterwards.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto purged = purge_directory_blocking(canonical, st.st_dev, st.st_ino);
    // Restored before the result is examined. A failed assertion returns from the test at once,
    // and the low limit would then stay in force for the tests that follow in this process.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    ASSERT_TRUE(purged.has_value()) << purged.error().text();
    // symlink_status does not follow links, so this also fails if something other than a
    // directory, even a dangling link, were left at the path.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(top)));
    EXPECT_TRUE(stdfs::exists(outside / "keep"));
}

}  // namespace
}  // namespace corvane::apps
