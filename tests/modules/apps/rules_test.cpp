// The apps module's shared rules, payloads and parsers, and the image
// reference helpers it pulls with.
#include "modules/apps/apps_module.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "modules/docker_api/image_reference.h"
#include "modules/host_paths/host_path.h"

namespace corvane::apps {
namespace {

namespace bj = boost::json;

// Flattens a check's result to one string, so a table can hold success and refusal in the same
// column: "ok" for a value, otherwise the error's full text including its "bad payload: " prefix.
std::string error_text(const std::expected<void, ModuleError>& result) {
    return result ? std::string("ok") : result.error().text();
}

TEST(AppsRules, NamingRuleForContainersAndNetworks) {
    // The name is filled in per case, and fmt::runtime is needed because this format string is a
    // std::string that fmt cannot check at compile time. The message quotes the name as it was
    // given, leading slash included.
    const std::string refused =
        "bad payload: refusing to launch {}: a companion app container must be named crvn-app-<slug>";
    // The prefix alone is not enough: at least one character must follow "crvn-app-". The match is
    // case-sensitive, and an empty name is refused with the same message.
    for (std::string_view name : {"crvn-app-", "crvn-app", "app-x", "/crvn-app-", "", "CRVN-APP-x"})
        EXPECT_EQ(error_text(app_name_check(name)), fmt::format(fmt::runtime(refused), name)) << name;
    // Leading slashes are ignored, however many there are, and a dot is accepted inside the slug.
    for (std::string_view name : {"crvn-app-x", "/crvn-app-x", "//crvn-app-a.b"})
        EXPECT_EQ(error_text(app_name_check(name)), "ok") << name;
}

TEST(AppsRules, DataSubdirRule) {
    // The rows show three refusals in order of precedence. The path's shape comes first, so
    // "/apps/a" is called non-canonical and not outside apps/. Next comes the place: "apps" is
    // canonical but has nothing below it, and "appsx/y" only shares leading letters. Last come the
    // characters a bind source cannot hold, since Docker separates source and target with ':'.
    const struct {
        std::string_view subdir;
        std::string_view outcome;
    } cases[] = {
        {"apps/a", "ok"},
        {"apps/a/b", "ok"},
        {"apps/", "bad payload: invalid dataSubdir: expected a canonical relative path"},
        {"apps/../x", "bad payload: invalid dataSubdir: expected a canonical relative path"},
        {"/apps/a", "bad payload: invalid dataSubdir: expected a canonical relative path"},
        {"apps", "bad payload: invalid dataSubdir apps: expected a path under apps/"},
        {"data/x", "bad payload: invalid dataSubdir data/x: expected a path under apps/"},
        {"appsx/y", "bad payload: invalid dataSubdir appsx/y: expected a path under apps/"},
        {"apps/:/data",
         "bad payload: invalid dataSubdir apps/:/data: a bind source cannot hold ':' or surrounding white space"},
        {"apps/a ",
         "bad payload: invalid dataSubdir apps/a : a bind source cannot hold ':' or surrounding white space"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(app_data_subdir_check(c.subdir)), c.outcome) << c.subdir;
}

TEST(AppsRules, FormatGib) {
    EXPECT_EQ(format_gib(0), "0.0 GiB");
    EXPECT_EQ(format_gib(1073741824), "1.0 GiB");
    EXPECT_EQ(format_gib(1610612736), "1.5 GiB");
    // 107374182 bytes is a hair under a tenth of 1073741824, so "0.1" proves the single decimal is
    // rounded; cutting it off would print 0.0.
    EXPECT_EQ(format_gib(107374182), "0.1 GiB");
}

TEST(AppsRules, PayloadsDecodeObjectsAndArraysAndReportTheReader) {
    // An unknown field such as "extra" is tolerated, a null command reads as absent, and a
    // hostPort that is left out stays empty instead of failing the decode.
    auto launch = decode_launch_payload(bj::parse(
        R"({"name":"crvn-app-a","image":"i","dataSubdir":"apps/a","containerDataPath":"/data",
            "env":{"B":"2","A":"1"},"extraHosts":[],"restartPolicy":"no","command":null,"extra":1})"));
    ASSERT_TRUE(launch.has_value()) << launch.error().text();
    EXPECT_FALSE(launch->command.has_value());
    EXPECT_FALSE(launch->host_port.has_value());
    // B comes first in the JSON, so finding A at the front shows that env is ordered by key and
    // not by arrival.
    EXPECT_EQ(launch->env.begin()->first, "A");

    // A payload may also be an array, whose elements are matched to the fields by position.
    auto pull = decode_pull_payload(bj::parse(R"(["busybox"])"));
    ASSERT_TRUE(pull.has_value());
    EXPECT_EQ(pull->image, "busybox");

    // 70000 is above 65535, the largest 16-bit port. The decoder must refuse it, because a plain
    // narrowing would quietly turn it into 4464.
    auto range = decode_preflight_payload(bj::parse(
        R"({"dataSubdir":"apps/a","hostPort":70000,"minFreeBytes":0,"minMemoryBytes":0,"proxyBaseUrl":"http://x"})"));
    ASSERT_FALSE(range.has_value());
    EXPECT_EQ(range.error().text(), "bad payload: invalid value: integer `70000`, expected u16");

    auto missing = decode_purge_payload(bj::parse(R"({})"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "bad payload: missing field `dataSubdir`");

    auto wrong = decode_network_payload(bj::parse(R"({"network":5})"));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().text(), "bad payload: invalid type: integer `5`, expected a string");
}

TEST(AppsModule, FrameTableCapabilityAndUnknownCommand) {
    const auto module = make_apps_module();
    EXPECT_EQ(module->name(), "apps");
    ASSERT_EQ(module->commands().size(), 5u);
    // The order of the command table is pinned by its first and last entries, so reordering or
    // inserting commands breaks this test.
    EXPECT_EQ(module->commands()[0], "cmd:app_preflight");
    EXPECT_EQ(module->commands()[4], "cmd:app_purge_data");
    ModuleContext context;
    const auto capability = module->capability(context);
    EXPECT_TRUE(capability.available);
    EXPECT_EQ(capability.detail, "companion application containers");
    EXPECT_FALSE(module->status(context).has_value());

    // The bare prefix "cmd:app_" must not match anything: the handler compares whole command names
    // and returns the refusal as an error value.
    auto outcome = test::run(apps_handle("cmd:app_", bj::object{}, std::make_shared<ModuleContext>()));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text(), "capability unavailable: apps owns no command cmd:app_");
}

TEST(AppsRules, PathWithinRootsComparesComponentsOfCanonicalRoots) {
    test::TempDir dir;
    const auto root = dir.path() / "apps";
    std::filesystem::create_directories(root / "a");
    std::filesystem::create_directories(dir.path() / "appsx");
    std::filesystem::create_symlink(root, dir.path() / "link");
    // The first root does not exist and must be skipped without ending the search. The second is a
    // symlink to apps, so it matches only once it has been resolved to its canonical form.
    const std::filesystem::path roots[] = {dir.path() / "missing", dir.path() / "link"};
    EXPECT_TRUE(path_within_roots(std::filesystem::canonical(root / "a"), roots));
    // A root counts as lying within itself.
    EXPECT_TRUE(path_within_roots(std::filesystem::canonical(root), roots));
    // "appsx" begins with the same characters as "apps", so a plain string prefix test would
    // wrongly accept it.
    EXPECT_FALSE(path_within_roots(std::filesystem::canonical(dir.path() / "appsx"), roots));
    EXPECT_FALSE(path_within_roots(std::filesystem::canonical(dir.path()), roots));
}

TEST(AppsParsers, MeminfoAvailable) {
    // The figure is in kB and is multiplied by 1024, with or without a unit after it. A product
    // too large for 64 bits saturates at UINT64_MAX, and the first of two MemAvailable lines wins.
    // A negative or non-numeric figure gives no value, never zero, so callers can tell
    // "unreadable" from "none left".
    const struct {
        std::string_view text;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"MemTotal: 100 kB\nMemAvailable:    2048 kB\n", 2048ull * 1024},
        {"MemAvailable: 7\n", 7ull * 1024},
        {"MemAvailable:  5 kB kB \n", 5ull * 1024},
        {"MemAvailable: 18446744073709551615 kB\n", UINT64_MAX},
        {"MemAvailable: 1\nMemAvailable: 2\n", 1024},
        {"MemFree: 5 kB\n", std::nullopt},
        {"MemAvailable: many kB\n", std::nullopt},
        {"MemAvailable: -1 kB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(meminfo_available_bytes(c.text), c.bytes) << c.text;
}

TEST(AppsParsers, KernelVersion) {
    // Only major and minor are kept, and a leading 'v' is allowed. A minor that is missing or too
    // large to hold becomes 0, while a major that is missing or too large makes the whole version
    // unparseable.
    const struct {
        std::string_view text;
        std::optional<KernelVersion> version;
    } cases[] = {
        {"6.8.0-45-generic\n", KernelVersion{6, 8}},
        {"v5.15", KernelVersion{5, 15}},
        {"6", KernelVersion{6, 0}},
        {"6.99999999999", KernelVersion{6, 0}},
        {"99999999999.1", std::nullopt},
        {"generic", std::nullopt},
        {"  ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kernel_version_parse(c.text), c.version) << c.text;
}

TEST(AppsParsers, ProxyAddress) {
    const struct {
        std::string_view url;
        std::optional<std::pair<std::string, std::uint16_t>> address;
    } cases[] = {
        {"http://proxy.lan:8080/v1", std::pair{"proxy.lan", 8080}},
        {"https://proxy.lan/v1", std::pair{"proxy.lan", 443}},
        {"http://proxy.lan", std::pair{"proxy.lan", 80}},
        {"ws://127.0.0.1:9000://more", std::pair{"127.0.0.1", 9000}},
        {"http://host.docker.internal:4000", std::pair{"host.docker.internal", 4000}},
        {"proxy.lan:8080", std::nullopt},
        {"://proxy.lan:8080", std::nullopt},
        {"http://:8080", std::nullopt},
        {"http://", std::nullopt},
        {"http://proxy:99999", std::nullopt},
        {"http://proxy:", std::nullopt},
        {"http://proxy:+80", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = proxy_address_parse(c.url);
        // This has to be an ASSERT: the lines below dereference the expected address whenever
        // parsing succeeded, so the two must agree first.
        ASSERT_EQ(parsed.has_value(), c.address.has_value()) << c.url;
        if (parsed) {
            EXPECT_EQ(parsed->host, c.address->first) << c.url;
            EXPECT_EQ(parsed->port, c.address->second) << c.url;
        }
    }
}

TEST(AppsChecks, MemoryAndKernelFromTheirFiles) {
    test::TempDir dir;
    const auto meminfo = dir.path() / "meminfo";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the check opens the file. 1048576 kB times 1024 is exactly 1 GiB.
    std::ofstream(meminfo) << "MemAvailable: 1048576 kB\n";
    // Available equals needed here, so the comparison must be inclusive to pass.
    auto enough = check_memory_blocking(meminfo, 1073741824);
    EXPECT_EQ(enough.verdict, "pass");
    EXPECT_EQ(enough.detail, "1.0 GiB available, 1.0 GiB needed");
    auto short_of = check_memory_blocking(meminfo, 1610612736);
    EXPECT_EQ(short_of.verdict, "fail");
    EXPECT_EQ(short_of.detail, "only 1.0 GiB available, 1.5 GiB needed");
    EXPECT_EQ(short_of.fix, "Free memory on this node, or install on a node with more.");
    // Even a need of 0 bytes gives "unknown" when the file cannot be read; the check does not pass
    // on a figure it never had.
    auto unreadable = check_memory_blocking(dir.path() / "none", 0);
    EXPECT_EQ(unreadable.verdict, "unknown");
    EXPECT_EQ(unreadable.detail, "available memory could not be read on this node");

    const auto osrelease = dir.path() / "osrelease";
    std::ofstream(osrelease) << "6.8.0-45-generic\n";
    // "from" is the first refused version, inclusive: Linux 6.8 fails against 6.8 and 6.5 but
    // passes against 6.9. "7" is compared as 7.0 yet quoted as written. When "from" cannot be
    // parsed, the detail shows the full release string without its newline.
    const struct {
        std::string_view from;
        std::string_view verdict;
        std::string_view detail;
    } cases[] = {
        {"6.8", "fail", "this node runs Linux 6.8, and it breaks"},
        {"6.5", "fail", "this node runs Linux 6.8, and it breaks"},
        {"6.9", "pass", "Linux 6.8 is below the 6.9 this install refuses"},
        {"7", "pass", "Linux 6.8 is below the 7 this install refuses"},
        {"later", "unknown", "cannot compare kernel 6.8.0-45-generic with later"},
    };
    for (const auto& c : cases) {
        auto check = check_kernel_blocking(osrelease, c.from, "it breaks");
        EXPECT_EQ(check.id, "kernel");
        EXPECT_EQ(check.verdict, c.verdict) << c.from;
        EXPECT_EQ(check.detail, c.detail) << c.from;
        // Only a failure carries a fix; "pass" and "unknown" both leave it empty.
        EXPECT_EQ(check.fix.empty(), c.verdict != "fail") << c.from;
    }
    auto missing = check_kernel_blocking(dir.path() / "none", "6.0", "x");
    EXPECT_EQ(missing.verdict, "unknown");
    EXPECT_TRUE(missing.detail.starts_with("cannot read the kernel version: ")) << missing.detail;
}

TEST(AppsChecks, DiskVerdicts) {
    test::TempDir dir;
    EXPECT_EQ(check_disk_blocking("", 0).detail,
              "this node's manifest declares no data root, so free space cannot be measured");
    // A root not yet created is measured on its nearest existing ancestor.
    const std::string root = (dir.path() / "not-yet").string();
    auto enough = check_disk_blocking(root, 0);
    EXPECT_EQ(enough.verdict, "pass");
    // The free amount depends on the machine running the test, so only the tail is compared. It
    // names the root that was asked for, not the ancestor that was measured.
    EXPECT_TRUE(enough.detail.ends_with(fmt::format(" free on {}, 0.0 GiB needed", root))) << enough.detail;
    auto short_of = check_disk_blocking(root, UINT64_MAX);
    EXPECT_EQ(short_of.verdict, "fail");
    EXPECT_TRUE(short_of.detail.starts_with("only ")) << short_of.detail;
    EXPECT_EQ(short_of.fix, "Free disk space on this node, or install on a node with more room.");
}

TEST(ImageReferences, ParseAndPullArguments) {
    // The first path component is a registry only if it contains a dot or a colon, or is
    // "localhost"; otherwise docker.io is assumed, and a single-component name also gains
    // "library/". A colon before a slash is a port, so "host:5000/app" still defaults to "latest".
    // When both a tag and a digest are present, the digest wins and the tag is dropped.
    const struct {
        std::string_view text;
        std::string_view repository;
        std::string_view tag_or_digest;
        bool digest;
    } cases[] = {
        {"nginx", "docker.io/library/nginx", "latest", false},
        {"user/app:v2", "docker.io/user/app", "v2", false},
        {"localhost/app", "localhost/app", "latest", false},
        {"host:5000/app", "host:5000/app", "latest", false},
        {"host:5000/app:v1", "host:5000/app", "v1", false},
        {"registry.lan/team/app:1", "registry.lan/team/app", "1", false},
        {"app@sha256:abc", "docker.io/library/app", "sha256:abc", true},
        {"app:v1@sha256:abc", "docker.io/library/app", "sha256:abc", true},
        {"host:5000/app@sha256:abc", "host:5000/app", "sha256:abc", true},
    };
    for (const auto& c : cases) {
        const auto parsed = docker_api::parse_image_reference(c.text);
        EXPECT_EQ(parsed.repository, c.repository) << c.text;
        EXPECT_EQ(parsed.tag_or_digest, c.tag_or_digest) << c.text;
        EXPECT_EQ(parsed.is_digest, c.digest) << c.text;
    }
    EXPECT_EQ(docker_api::image_ref_repo_and_tag("busybox:1.36"),
              (std::pair<std::string, std::string>("docker.io/library/busybox", "1.36")));
    // A digest stays attached to the repository and the tag is left empty, unlike the tagged form,
    // which is split in two.
    EXPECT_EQ(docker_api::image_ref_repo_and_tag("app@sha256:abc"),
              (std::pair<std::string, std::string>("docker.io/library/app@sha256:abc", "")));
}

TEST(HostPathValue, CanonicalAllowedOrRefused) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "real");
    std::filesystem::create_symlink(dir.path() / "real", dir.path() / "link");
    // Surrounding white space is trimmed before the path is resolved, and the result is the link's
    // target rather than the link.
    auto allowed = host_paths::host_path_value_parse("  " + (dir.path() / "link").string() + "\n");
    ASSERT_TRUE(allowed.has_value()) << allowed.error();
    EXPECT_EQ(*allowed, std::filesystem::canonical(dir.path() / "real").string());

    EXPECT_EQ(host_paths::host_path_value_parse(" \t").error(), "refusing an empty bind-mount source");
    const std::string missing = (dir.path() / "missing").string();
    // Resolving the path requires it to exist, so a missing source is refused here instead of
    // being passed on.
    EXPECT_EQ(host_paths::host_path_value_parse(missing).error(),
              fmt::format("refusing to bind-mount {}: cannot resolve path (No such file or directory (os error 2))",
                          missing));
    EXPECT_EQ(host_paths::host_path_value_parse("/etc").error(), "\"/etc\" is at or under the system directory /etc");
    // /home has a message of its own, asking for a subdirectory, where /etc is refused as a system
    // directory.
    EXPECT_EQ(host_paths::host_path_value_parse("/home").error(),
              "Browse to a specific subdirectory before selecting a cache folder.");
}

TEST(PullProgressItems, SplitAnywhereAndErrorsFound) {
    const std::string stream =
        "{\"status\":\"Pulling from library/busybox\",\"id\":\"1\"}\r\n"
        "{\"status\":\"Downloading\",\"progressDetail\":{\"current\":5}}\r\n"
        "{\"errorDetail\":{\"message\":\"manifest unknown\"},\"error\":\"manifest unknown\"}\r\n";
    // Tries each split that leaves both halves non-empty, so the cut also falls inside keys,
    // inside strings and between '\r' and '\n'. A fresh parser is needed per cut because it
    // carries the unfinished item from one feed to the next.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        docker_api::JsonItemStream items;
        std::vector<std::optional<std::string>> seen;
        auto take = [&](const bj::value& item) -> std::expected<void, std::string> {
            seen.push_back(docker_api::pull_item_error(item));
            return {};
        };
        ASSERT_TRUE(items.feed(std::string_view(stream).substr(0, cut), take).has_value()) << cut;
        ASSERT_TRUE(items.feed(std::string_view(stream).substr(cut), take).has_value()) << cut;
        // finish marks the end of the input and succeeds only if no item is left half read; the
        // trailing line break does not count as one.
        ASSERT_TRUE(items.finish().has_value()) << cut;
        ASSERT_EQ(seen.size(), 3u) << cut;
        EXPECT_FALSE(seen[0] || seen[1]);
        EXPECT_EQ(seen[2], "manifest unknown");
    }
    // None of these three inputs should deliver an item, so no callback is supplied. Bad syntax
    // already fails in feed, whereas a truncated object is accepted by feed and reported only by
    // finish.
    docker_api::JsonItemStream garbled;
    EXPECT_FALSE(garbled.feed("{\"status\":}", {}).has_value());
    docker_api::JsonItemStream cut_short;
    ASSERT_TRUE(cut_short.feed("{\"status\":\"x\"", {}).has_value());
    EXPECT_FALSE(cut_short.finish().has_value());
    // The item is 38 characters long against a bound of 16, so feed must refuse it instead of
    // buffering without limit.
    docker_api::JsonItemStream bounded(16);
    EXPECT_FALSE(bounded.feed("{\"status\":\"a very long progress line\"}", {}).has_value());
    // With no "error" field, the message is taken from errorDetail.
    EXPECT_EQ(docker_api::pull_item_error(bj::parse(R"({"errorDetail":{"message":"only detail"}})")), "only detail");
}

}  // namespace
}  // namespace corvane::apps
