/*
 * Reports whether this node can take an application, and separately pulls an application's image.
 * Each check turns what it finds into a verdict: pass, fail with advice, or unknown when the
 * measurement could not be made. app_preflight runs them one group after another and a failed
 * check does not stop the later ones. A bad payload, an unreadable manifest or a blocking job that
 * breaks does end the request, with an error and no list. Nothing is reserved, so the verdicts
 * describe the moment of the check.
 */
#include "modules/apps/preflight.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/io_error.h"
#include "base/text.h"
#include "config.h"
#include "fs/fd.h"
#include "fs/file_io.h"
#include "gateway/images_event.h"
#include "modules/cache/disk_reservation.h"
#include "modules/docker_api/image_reference.h"
#include "modules/docker_api/image_use.h"
#include "rt/blocking.h"
#include "rt/select.h"

namespace corvane::apps {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

PreflightCheck pass(std::string_view id, std::string detail) {
    return {std::string(id), "pass", std::move(detail), ""};
}
// For what could not be measured. It carries no advice, and it must not be read as the node
// falling short.
PreflightCheck unknown(std::string_view id, std::string detail) {
    return {std::string(id), "unknown", std::move(detail), ""};
}
// The one verdict that carries advice; the other two leave `fix` empty.
PreflightCheck fail(std::string_view id, std::string detail, std::string_view fix) {
    return {std::string(id), "fail", std::move(detail), std::string(fix)};
}

constexpr std::string_view kProxyFix =
    "Publish the proxy port on an address this node can reach, or the application will start and serve nothing.";

// NoAddress and Failed are kept apart because check_proxy reports the first as unknown and the
// second as a failure.
enum class Reach { Opened, NoAddress, Failed };

// Tries the addresses in order until one accepts.
asio::awaitable<bool> connect_any(http::Addresses addresses, std::uint16_t port) {
    // Has no time limit of its own and relies on reach to race it against the deadline. An empty
    // list gives false.
    auto executor = co_await asio::this_coro::executor;
    for (const auto& address : addresses) {
        // A new socket for each address, since one whose connect failed is not dependable for
        // another attempt.
        asio::ip::tcp::socket socket(executor);
        // as_tuple hands the error back as a value. Without it a refused address would throw and
        // the remaining ones would never be tried.
        auto [ec] = co_await socket.async_connect({address, port}, asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            boost::system::error_code ignored;
            // The connection has already proved what was asked, so an error on closing does not
            // change the answer.
            socket.close(ignored);
            co_return true;
        }
    }
    co_return false;
}

// Resolution and connection under one deadline; a resolver that finds no
// address is told apart from every other failure.
asio::awaitable<Reach> reach(std::string host, std::uint16_t port, http::HostLookup lookup) {
    rt::Clock& clock = rt::system_clock();
    // A fixed point in time rather than a duration for each step: if 5 seconds were allowed and
    // the lookup took 2, connecting would have 3 left.
    const auto deadline = rt::deadline_after(clock.now(), kProxyCheckDeadline);
    // A URL writes an IPv6 address in brackets, which the resolver must not see: "[::1]" has five
    // characters, and substr(1, 3) leaves "::1". The size test keeps the subtraction from wrapping
    // on a lone bracket.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto resolving = http::resolve_host(std::move(host), deadline, clock, std::move(lookup));
    auto resolved = co_await std::move(resolving);
    if (!resolved) {
        if (resolved.error() == asio::error::host_not_found) co_return Reach::NoAddress;
        co_return Reach::Failed;
    }
    // A lookup that succeeds with an empty list is treated like a host that was not found.
    if (resolved->empty()) co_return Reach::NoAddress;
    auto connecting = connect_any(std::move(*resolved), port);
    auto waiting = clock.sleep_until(deadline);
    auto raced = co_await rt::race(std::move(connecting), std::move(waiting));
    // Index 0 means connecting finished first, and only then may its result be read. Finishing
    // with no address accepted and running into the deadline both end as Failed.
    if (raced.index() == 0 && std::get<0>(raced)) co_return Reach::Opened;
    co_return Reach::Failed;
}

// The gateway the "bridge" network's IPAM configuration names first.
asio::awaitable<std::optional<std::string>> bridge_gateway(docker_api::SharedDockerClient client) {
    // Docker's name for its default network. A failed inspection and a network without a gateway
    // both give nullopt, which check_proxy reports as unknown.
    std::string name = "bridge";
    auto inspecting = client->inspect_network(std::move(name));
    auto bridge = co_await std::move(inspecting);
    if (!bridge) co_return std::nullopt;
    for (const auto& gateway : bridge->ipam_gateways)
        if (!gateway.empty()) co_return gateway;
    co_return std::nullopt;
}

}  // namespace

// Keeps the order of the checks and writes all four keys each time, so `fix` is present but empty
// when there is no advice.
bj::value preflight_reply_json(const std::vector<PreflightCheck>& checks) {
    bj::array list;
    for (const auto& check : checks)
        list.push_back(
            bj::object{{"id", check.id}, {"verdict", check.verdict}, {"detail", check.detail}, {"fix", check.fix}});
    return bj::object{{"checks", std::move(list)}};
}

// Reads the kernel's estimate of memory that programs can still get, which includes cache it can
// reclaim. "MemAvailable:   2048 kB" is trimmed to "2048 kB", then to "2048", and gives 2097152
// bytes.
std::optional<std::uint64_t> meminfo_available_bytes(std::string_view meminfo) {
    constexpr std::string_view kKey = "MemAvailable:";
    while (!meminfo.empty()) {
        const auto end = meminfo.find('\n');
        std::string_view line = meminfo.substr(0, end);
        // A last line without a newline leaves `end` at npos. The rest is then cleared by hand,
        // because end + 1 would wrap to 0 and the loop would read the same line forever.
        meminfo = end == std::string_view::npos ? std::string_view() : meminfo.substr(end + 1);
        if (!line.starts_with(kKey)) continue;
        std::string_view value = text::trim(line.substr(kKey.size()));
        while (value.ends_with(" kB")) value.remove_suffix(3);
        // Trimmed a second time because removing the unit can leave spaces behind the number.
        value = text::trim(value);
        auto kib = parse_decimal<std::uint64_t>(value);
        // Once the key is found its line decides: a value that cannot be parsed ends the search
        // instead of moving on to later lines.
        if (!kib) return std::nullopt;
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        // Stops at the largest value instead of wrapping, since a wrapped product could make a
        // huge amount look like too little.
        return *kib > kMax / 1024 ? kMax : *kib * 1024;
    }
    return std::nullopt;
}

// Takes the first two runs of digits and ignores what lies between and after them.
// "6.8.0-45-generic" gives 6 and 8, "6" gives 6 and 0, and text without digits gives nullopt.
std::optional<KernelVersion> kernel_version_parse(std::string_view text) {
    text = text::trim(text);
    std::vector<std::string_view> runs;
    std::size_t i = 0;
    while (i < text.size() && runs.size() < 2) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        runs.push_back(text.substr(start, i - start));
    }
    if (runs.empty()) return std::nullopt;
    auto major = parse_decimal<std::uint32_t>(runs[0]);
    if (!major) return std::nullopt;
    std::uint32_t minor = 0;
    // An unreadable minor number counts as 0, while an unreadable major number makes the whole
    // version unknown.
    if (runs.size() > 1) minor = parse_decimal<std::uint32_t>(runs[1]).value_or(0);
    return KernelVersion{*major, minor};
}

std::optional<ProxyAddress> proxy_address_parse(std::string_view url) {
    constexpr std::string_view kSeparator = "://";
    const auto split = url.find(kSeparator);
    // A scheme must come before the separator, whatever it is.
    if (split == std::string_view::npos || split == 0) return std::nullopt;
    std::string_view rest = url.substr(split + kSeparator.size());
    rest = rest.substr(0, rest.find(kSeparator));
    const std::string_view authority = rest.substr(0, rest.find('/'));
    ProxyAddress out;
    // Searched from the end, because an IPv6 host contains colons of its own before the one that
    // introduces the port.
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        const std::string_view port_text = authority.substr(colon + 1);
        auto port = parse_decimal<std::uint16_t>(port_text);
        // The port has to fit in 16 bits, and a leading plus sign is refused as a separate case. A
        // rejected port makes the whole address unparsable rather than falling back to a default.
        if (!port || port_text.starts_with('+')) return std::nullopt;
        out.host = std::string(authority.substr(0, colon));
        out.port = *port;
    } else {
        out.host = std::string(authority);
        out.port = url.starts_with("https") ? 443 : 80;
    }
    if (out.host.empty()) return std::nullopt;
    return out;
}

// Having a client and getting an answer are tested separately because the advice differs: install
// Docker in the first case, start it in the second.
asio::awaitable<PreflightCheck> check_docker() {
    auto connecting = apps_docker_connect();
    auto client = co_await std::move(connecting);
    if (!client) {
        co_return fail("docker", fmt::format("no Docker socket on this node: {}", client.error().text()),
                       "Install Docker on this node, or pick another one.");
    }
    auto pinging = (*client)->ping();
    auto pinged = co_await std::move(pinging);
    if (!pinged) {
        co_return fail("docker", fmt::format("the Docker daemon did not answer: {}", pinged.error().text),
                       "Start Docker on this node, then try again.");
    }
    co_return pass("docker", "the Docker daemon answers");
}

PreflightCheck check_disk_blocking(const std::string& data_root, std::uint64_t min_free_bytes) {
    // Only this check becomes unknown without a data root and the others still run, whereas
    // app_launch refuses to go on in the same situation.
    if (data_root.empty())
        return unknown("disk", "this node's manifest declares no data root, so free space cannot be measured");
    auto free = cache::filesystem_available_bytes(data_root);
    if (!free) return unknown("disk", fmt::format("free space on {} could not be read", data_root));
    // The limit is inclusive: exactly the required number of bytes passes.
    if (*free >= min_free_bytes)
        return pass("disk",
                    fmt::format("{} free on {}, {} needed", format_gib(*free), data_root, format_gib(min_free_bytes)));
    return fail("disk",
                fmt::format("only {} free on {}, {} needed", format_gib(*free), data_root, format_gib(min_free_bytes)),
                "Free disk space on this node, or install on a node with more room.");
}

// Tests the port by really taking it, on all IPv4 addresses just as the container's binding does.
// The socket is closed when the function returns, so the port is free again for the launch.
PreflightCheck check_port_blocking(std::uint16_t port) {
    const auto refused = [port](const IoError& error) {
        return fail("port", fmt::format("port {} is already in use ({})", port, error.text()),
                    "Stop whatever holds that port on this node, or uninstall the application that took it.");
    };
    fs::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return refused(IoError::last_os_error());
    // As the platform's listeners do, so a port left in TIME_WAIT counts as free.
    const int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return refused(IoError::last_os_error());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    // The listen is part of the test. With SO_REUSEADDR, Linux can let two sockets bind the same
    // port while neither listens, so a successful bind alone would not show that the port is
    // usable.
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), 1) != 0)
        return refused(IoError::last_os_error());
    return pass("port", fmt::format("port {} is free", port));
}

PreflightCheck check_memory_blocking(const std::filesystem::path& meminfo, std::uint64_t min_memory_bytes) {
    auto text = fs::read_file(meminfo);
    std::optional<std::uint64_t> available;
    if (text) available = meminfo_available_bytes(*text);
    // A file that cannot be read and one without a usable MemAvailable line end up here alike.
    if (!available) return unknown("memory", "available memory could not be read on this node");
    if (*available >= min_memory_bytes)
        return pass("memory",
                    fmt::format("{} available, {} needed", format_gib(*available), format_gib(min_memory_bytes)));
    return fail("memory",
                fmt::format("only {} available, {} needed", format_gib(*available), format_gib(min_memory_bytes)),
                "Free memory on this node, or install on a node with more.");
}

asio::awaitable<PreflightCheck> check_proxy(std::string proxy_base_url, http::HostLookup lookup) {
    auto address = proxy_address_parse(proxy_base_url);
    if (!address) co_return unknown("proxy", fmt::format("{} is not an address this check can parse", proxy_base_url));
    std::string target_host = address->host;
    // `label` is for messages and `target_host` is what gets contacted. They start out the same
    // and part only for the host gateway alias.
    std::string label = fmt::format("{}:{}", address->host, address->port);
    // The alias is not looked up by name. The gateway of Docker's bridge network takes its place,
    // so this branch needs Docker even though the check itself is a plain TCP connection.
    if (address->host == kHostGatewayAlias) {
        auto connecting = apps_docker_connect();
        auto client = co_await std::move(connecting);
        if (!client) {
            co_return unknown("proxy", fmt::format("the host gateway could not be resolved without Docker: {}",
                                                   client.error().text()));
        }
        auto finding = bridge_gateway(std::move(*client));
        auto gateway = co_await std::move(finding);
        if (!gateway) {
            co_return unknown("proxy",
                              fmt::format("the address {} resolves to on this node is unknown", kHostGatewayAlias));
        }
        // Built before the gateway is moved from on the next line. It shows the alias together
        // with the address tried, so a failure tells the reader both.
        label = fmt::format("{} ({}:{})", kHostGatewayAlias, *gateway, address->port);
        target_host = std::move(*gateway);
    }
    auto reaching = reach(std::move(target_host), address->port, std::move(lookup));
    const Reach outcome = co_await std::move(reaching);
    switch (outcome) {
        case Reach::Opened: co_return pass("proxy", fmt::format("the proxy answers at {}", label));
        // A name without an address shows nothing about the proxy itself, so it is unknown. Only
        // an attempt that was refused, broke off or ran out of time counts as a failure.
        case Reach::NoAddress:
            co_return unknown("proxy", fmt::format("{} could not be resolved from this node", label));
        case Reach::Failed: break;
    }
    co_return fail("proxy", fmt::format("the application would not reach the proxy at {}", label), kProxyFix);
}

PreflightCheck check_kernel_blocking(const std::filesystem::path& osrelease, std::string_view incompatible_from,
                                     std::string_view reason) {
    auto release = fs::read_file(osrelease);
    if (!release) return unknown("kernel", fmt::format("cannot read the kernel version: {}", release.error().text()));
    const auto running = kernel_version_parse(*release);
    const auto refused = kernel_version_parse(incompatible_from);
    // The limit from the request is parsed by the same rules as the running version, and if either
    // has no usable major number there is no comparison.
    if (!running || !refused) {
        return unknown("kernel", fmt::format("cannot compare kernel {} with {}", text::utf8_lossy(text::trim(*release)),
                                             incompatible_from));
    }
    // The limit itself is refused too. With a limit of 6.12, a node on 6.12.3 fails because the
    // third number is not read, while 6.9 passes because the parts are compared as numbers, not as
    // text.
    if (*running >= *refused) {
        return fail("kernel", fmt::format("this node runs Linux {}.{}, and {}", running->major, running->minor, reason),
                    "Install this application on a node with an older kernel, or wait for a compatible image "
                    "upstream.");
    }
    return pass("kernel", fmt::format("Linux {}.{} is below the {} this install refuses", running->major,
                                      running->minor, incompatible_from));
}

asio::awaitable<ModuleResult> app_preflight(bj::value payload, std::shared_ptr<const ModuleContext> context,
                                            AppsEnv env) {
    auto decoded = decode_preflight_payload(payload);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    // The rule app_launch applies to the same field, so a subdirectory that the launch would
    // refuse is already refused here.
    if (auto checked = app_data_subdir_check(decoded->data_subdir); !checked)
        co_return std::unexpected(std::move(checked.error()));
    const PreflightPayload request = std::move(*decoded);

    std::vector<PreflightCheck> checks;
    auto docker_checking = check_docker();
    // A missing or silent Docker is an entry in the list, not an error, so the remaining checks
    // still report.
    checks.push_back(co_await std::move(docker_checking));

    auto loading = load_manifest(context->manifest_path);
    auto manifest = co_await std::move(loading);
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));

    // Disk, port and memory touch the file system and the socket layer.
    auto local_job = [data_root = manifest_data_root(*manifest), request, meminfo = env.meminfo] {
        std::vector<PreflightCheck> out;
        out.push_back(check_disk_blocking(data_root, request.min_free_bytes));
        out.push_back(check_port_blocking(request.host_port));
        out.push_back(check_memory_blocking(meminfo, request.min_memory_bytes));
        return out;
    };
    auto local_checking = rt::blocking(std::move(local_job), module_error_from_join);
    auto local = co_await std::move(local_checking);
    if (!local) co_return std::unexpected(std::move(local.error()));
    // Appended after Docker and before the proxy, which keeps the reply's order the same from one
    // request to the next.
    for (auto& check : *local) checks.push_back(std::move(check));

    auto proxy_checking = check_proxy(request.proxy_base_url, env.lookup);
    checks.push_back(co_await std::move(proxy_checking));

    // Runs only when both the version and its reason are given, because the failure text quotes
    // the reason. The reply therefore holds five checks without it and six with it.
    if (request.kernel_incompatible_from && request.kernel_incompatible_reason) {
        auto kernel_job = [osrelease = env.osrelease, from = *request.kernel_incompatible_from,
                           reason = *request.kernel_incompatible_reason] {
            return check_kernel_blocking(osrelease, from, reason);
        };
        auto kernel_checking = rt::blocking(std::move(kernel_job), module_error_from_join);
        auto kernel = co_await std::move(kernel_checking);
        if (!kernel) co_return std::unexpected(std::move(kernel.error()));
        checks.push_back(std::move(*kernel));
    }
    co_return preflight_reply_json(checks);
}

asio::awaitable<ModuleResult> app_pull(bj::value payload, std::shared_ptr<const ModuleContext> context) {
    auto decoded = decode_pull_payload(payload);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    // Trimmed once here, so the pull, the error text and the use mark all work from the same
    // spelling.
    const std::string image(text::trim(decoded->image));
    if (image.empty()) co_return std::unexpected(ModuleError::bad_payload("image is required"));

    auto connecting = apps_docker_connect();
    auto client = co_await std::move(connecting);
    if (!client) co_return std::unexpected(std::move(client.error()));

    // Docker is given repository and tag separately, while `image` stays whole for the message and
    // the mark below.
    auto [repository, tag] = docker_api::image_ref_repo_and_tag(image);
    auto pulling = (*client)->pull_image(std::move(repository), std::move(tag));
    auto pulled = co_await std::move(pulling);
    if (!pulled) co_return std::unexpected(ModuleError::failed(fmt::format("pull {}: {}", image, pulled.error().text)));

    // Reached only after a successful pull. The result of the job is dropped, so trouble in
    // recording the use does not turn a finished pull into a failure.
    auto mark_job = [base = context->runtime_dir, image] { docker_api::image_use_mark(base, image); };
    auto marking = rt::spawn_blocking(std::move(mark_job));
    (void)co_await std::move(marking);

    // Comes after the pull and the mark, so a failed pull announces nothing. The reply waits until
    // the event has been dealt with.
    auto announcing = gateway::send_images_event(*context);
    co_await std::move(announcing);
    co_return bj::value(bj::object{{"ok", true}});
}

}  // namespace corvane::apps
