/*
 * Checks which host directories the worker lets a caller browse or create, from the path policy
 * alone up to a command routed through the session's module set. The policy sorts a path into
 * denied, traversable (may be opened but not chosen) or selectable, and both operations apply it
 * to the path after links are resolved. Creation reports a refusal as a failed result, while
 * browsing answers a normal JSON object with an error member. The tests work on real temp trees
 * and also on the machine's own /etc, /usr, /home and /var, so refused creations are followed by
 * checks that nothing appeared there.
 */
#include "modules/host/host_module.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "framework/outbound.h"
#include "json/write.h"
#include "modules/module_set.h"
#include "rt/runtime.h"

namespace corvane::host {
namespace {

namespace stdfs = std::filesystem;
using corvane::test::TempDir;

// Compared as compact text, so both the wording and the member order must match what the module
// writes.
std::string scope_json() {
    return R"({"root":"/","reason":"Sensitive system trees are excluded by the fixed node policy."})";
}

// The message goes through the JSON writer because denials quote the path, and those quotes must
// be escaped inside the string.
std::string error_json(const std::string& message) {
    return R"({"error":)" + json::to_compact(boost::json::value(message)) + R"(,"scope":)" + scope_json() + "}";
}

// Keeps the listing's own order, so callers can check the sorting as well as the content.
std::vector<std::string> entry_names(const boost::json::value& listing) {
    std::vector<std::string> names;
    for (const auto& entry : listing.at("dirs").as_array()) names.emplace_back(entry.at("name").as_string());
    return names;
}

// The pointer leads into the listing, which must outlive it; null means no entry has that name.
const boost::json::object* find_entry(const boost::json::value& listing, std::string_view name) {
    for (const auto& entry : listing.at("dirs").as_array())
        if (entry.at("name").as_string() == name) return &entry.as_object();
    return nullptr;
}

// A temp tree with its canonical path (the temp root may itself sit behind a link).
struct Tree {
    TempDir dir;
    // Members are initialized in the order they are declared, so dir must stay above root:
    // canonical() needs the directory to exist already.
    std::string root = stdfs::canonical(dir.path()).string();
    // A plain join with no clean-up, so links and missing parts reach the code under test as
    // written.
    std::string at(std::string_view rel) const { return root + "/" + std::string(rel); }
};

TEST(HostScopeVerdict, FixedPolicyByComponents) {
    struct Case {
        std::string_view path;
        host_paths::VerdictKind kind;
        std::string_view tree;  // the tree named by a denial
    };
    // Whole components are compared, not characters: /var/lib/dockerd is selectable although
    // /var/lib/docker is denied, and /etcetera is not /etc. Doubled and trailing slashes and "."
    // do not count, so /var/./ is judged as /var. A traversable directory passes nothing down:
    // /root cannot be chosen, but /root/cache can. /var/lib is selectable even though it holds
    // denied trees.
    const Case cases[] = {
        {"/", host_paths::VerdictKind::Traversable, ""},
        {"//", host_paths::VerdictKind::Traversable, ""},
        {"/root", host_paths::VerdictKind::Traversable, ""},
        {"/home/", host_paths::VerdictKind::Traversable, ""},
        {"//var", host_paths::VerdictKind::Traversable, ""},
        {"/var/./", host_paths::VerdictKind::Traversable, ""},
        {"/etc", host_paths::VerdictKind::Denied, "/etc"},
        {"/etc/ssl/certs", host_paths::VerdictKind::Denied, "/etc"},
        {"/usr//local/", host_paths::VerdictKind::Denied, "/usr"},
        {"/libx32", host_paths::VerdictKind::Denied, "/libx32"},
        {"/var/run/x", host_paths::VerdictKind::Denied, "/var/run"},
        {"/var/lib/docker", host_paths::VerdictKind::Denied, "/var/lib/docker"},
        {"/var/lib/containerd/io", host_paths::VerdictKind::Denied, "/var/lib/containerd"},
        {"/var/lib/kubelet", host_paths::VerdictKind::Denied, "/var/lib/kubelet"},
        {"/var/lib", host_paths::VerdictKind::Selectable, ""},
        {"/var/lib/dockerd", host_paths::VerdictKind::Selectable, ""},
        {"/etcetera", host_paths::VerdictKind::Selectable, ""},
        {"/lib64x", host_paths::VerdictKind::Selectable, ""},
        {"/home/alice/models", host_paths::VerdictKind::Selectable, ""},
        {"/root/cache", host_paths::VerdictKind::Selectable, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const host_paths::ScopeVerdict verdict = host_paths::browse_scope_verdict(c.path);
        EXPECT_EQ(verdict.kind, c.kind);
        switch (c.kind) {
            case host_paths::VerdictKind::Denied:
                // The reason quotes the path as it was given but names the tree in its plain form:
                // "/usr//local/" keeps its double slash and is reported under /usr.
                EXPECT_EQ(verdict.reason,
                          "\"" + std::string(c.path) + "\" is at or under the system directory " + std::string(c.tree));
                break;
            case host_paths::VerdictKind::Traversable:
                EXPECT_EQ(verdict.reason, "Browse to a specific subdirectory before selecting a cache folder.");
                break;
            case host_paths::VerdictKind::Selectable:
                EXPECT_EQ(verdict.reason, "Allowed by the fixed node policy.");
                break;
        }
    }
}

TEST(HostMkdir, RefusedPathsAndTheirTexts) {
    struct Case {
        std::string_view path;
        std::string_view error;
    };
    // The cases also fix the order of the checks. "/tmp/../etc/x" is refused for its "..", before
    // the policy could name /etc, and "/tmp/a/.." is refused although it would resolve to a
    // harmless place. Traversable paths such as /home are refused too, since only a selectable
    // path may be created. The NUL cases give their length, 9 and 6, because a view built from the
    // literal alone would stop at the NUL.
    const Case cases[] = {
        {"", "bad payload: path is required"},
        {" \t\n", "bad payload: path is required"},
        {"relative/dir", "bad payload: path must be absolute"},
        {" ./x", "bad payload: path must be absolute"},
        {"/tmp/../etc/x", "path traversal ('..') is not allowed"},
        {"/tmp/a/..", "path traversal ('..') is not allowed"},
        {std::string_view("/lib32\0/x", 9), "bad payload: path must not contain NUL"},
        {std::string_view("/tmp/\0", 6), "bad payload: path must not contain NUL"},
        {"/home", "Browse to a specific subdirectory before selecting a cache folder."},
        {"/", "Browse to a specific subdirectory before selecting a cache folder."},
        {"/etc/corvane-never-created/x", "\"/etc/corvane-never-created/x\" is at or under the system directory /etc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = host_mkdir_blocking(c.path);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), c.error);
    }
    // The first missing level is checked, not the full path: creating level by level would leave
    // this directory behind even if the last step failed.
    EXPECT_FALSE(stdfs::exists("/etc/corvane-never-created"));

    // The policy would judge the whole name while mkdir made the part before
    // the NUL.
    Tree tree;
    // The NUL is added as a one-character string, since appending the literal "\0" would add
    // nothing.
    auto nul = host_mkdir_blocking(tree.at("made") + std::string(1, '\0') + "/x");
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().text(), "bad payload: path must not contain NUL");
    EXPECT_FALSE(stdfs::exists(tree.at("made")));
}

TEST(HostMkdir, CreatesMissingLevelsAndAnswersTheCanonicalPath) {
    Tree tree;
    stdfs::create_directory(tree.at("real"));
    stdfs::create_directory_symlink(tree.at("real"), tree.at("alias"));

    // Surrounding blanks, doubled separators and a link are all resolved.
    auto created = host_mkdir_blocking("  " + tree.root + "//alias/one/two/  ");
    ASSERT_TRUE(created.has_value()) << created.error().text();
    // The answer names the place behind the link: alias leads to real, and the two missing levels
    // one and two are made there.
    const std::string expected = tree.at("real/one/two");
    EXPECT_EQ(json::to_compact(*created),
              R"({"ok":true,"path":)" + json::to_compact(boost::json::value(expected)) + R"(,"exists":true})");
    EXPECT_TRUE(stdfs::is_directory(expected));

    // Asking again for a directory that exists succeeds.
    auto again = host_mkdir_blocking(expected);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->at("path").as_string(), expected);

    std::ofstream(tree.at("file")) << "x";
    // Only an existing directory counts as success; a file of that name gives errno 17.
    auto on_file = host_mkdir_blocking(tree.at("file"));
    ASSERT_FALSE(on_file.has_value());
    EXPECT_EQ(on_file.error().text(), "cannot create " + tree.at("file") + ": File exists (os error 17)");
    // Here the file stands where a parent directory is needed, which gives errno 20; the message
    // names the full path requested.
    auto below_file = host_mkdir_blocking(tree.at("file/sub"));
    ASSERT_FALSE(below_file.has_value());
    EXPECT_EQ(below_file.error().text(), "cannot create " + tree.at("file/sub") + ": Not a directory (os error 20)");
}

TEST(HostMkdir, LinksIntoSystemTreesNeverLeadToACreation) {
    Tree tree;
    stdfs::create_directory_symlink("/usr/share", tree.at("usr_link"));
    // The part that exists is resolved first, usr_link to /usr/share, and the missing name is
    // added after it. The policy judges that result, which is why the message shows /usr/share and
    // not the temp tree.
    auto through_link = host_mkdir_blocking(tree.at("usr_link/corvane-never-created"));
    ASSERT_FALSE(through_link.has_value());
    EXPECT_EQ(through_link.error().text(),
              "\"/usr/share/corvane-never-created\" is at or under the system directory /usr");
    EXPECT_FALSE(stdfs::exists("/usr/share/corvane-never-created"));

    // A dangling link does not exist, so the request resolves inside the tree;
    // creation must still not follow it to its target.
    stdfs::create_symlink("/usr/share/corvane-never-created-dangling", tree.at("dangling"));
    // The link itself and a path below it can fail for different system reasons, so only the start
    // of the message is compared.
    for (const std::string& path : {tree.at("dangling"), tree.at("dangling/sub")}) {
        SCOPED_TRACE(path);
        auto result = host_mkdir_blocking(path);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().text().starts_with("cannot create " + path + ": ")) << result.error().text();
    }
    EXPECT_FALSE(stdfs::exists("/usr/share/corvane-never-created-dangling"));
    // exists() above follows links, while is_symlink() looks at the link itself: it must still be
    // there and not have been replaced by a directory.
    EXPECT_TRUE(stdfs::is_symlink(tree.at("dangling")));
}

TEST(HostBrowse, ListsDirectoriesAndLinksWithTheirVerdicts) {
    Tree tree;
    // A second tree gives link_out a permitted target outside the directory being listed.
    Tree outside;
    for (const char* dir : {"b", "a", "Z", ".hidden", ".cache", "dir with space"})
        stdfs::create_directory(tree.at(dir));
    std::ofstream(tree.at("file.txt")) << "x";
    stdfs::create_directory(outside.at("target"));
    stdfs::create_directory_symlink(outside.at("target"), tree.at("link_out"));
    stdfs::create_directory_symlink("/usr/share", tree.at("link_usr"));
    stdfs::create_directory_symlink("/etc", tree.at("link_etc"));
    stdfs::create_directory_symlink("/home", tree.at("link_home"));
    stdfs::create_symlink(tree.at("missing"), tree.at("broken"));
    stdfs::create_symlink(tree.at("file.txt"), tree.at("link_file"));

    const boost::json::value listing = host_browse_blocking(tree.root + "/");
    // Names are in byte order, so "Z" comes before "a". Missing from the list are .hidden (.cache
    // is kept), the plain file and the link to it, the broken link, and the links to /usr/share
    // and /etc, whose targets are denied. link_home stays because /home is traversable.
    EXPECT_EQ(entry_names(listing),
              (std::vector<std::string>{".cache", "Z", "a", "b", "dir with space", "link_home", "link_out"}));

    const std::string parent = stdfs::path(tree.root).parent_path().string();
    // Built in the order name, path, verdict, reason, because the texts are compared and member
    // order counts.
    boost::json::object a;
    a["name"] = "a";
    a["path"] = tree.at("a");
    a["verdict"] = "selectable";
    a["reason"] = "Allowed by the fixed node policy.";
    EXPECT_EQ(json::to_compact(*find_entry(listing, "a")), json::to_compact(a));

    const auto* out = find_entry(listing, "link_out");
    ASSERT_NE(out, nullptr);
    // A link keeps its own name but carries its target's path, so browsing on from the entry goes
    // to the real directory.
    EXPECT_EQ(out->at("path").as_string(), outside.at("target"));
    const auto* home = find_entry(listing, "link_home");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(home->at("path").as_string(), "/home");
    EXPECT_EQ(home->at("verdict").as_string(), "traversable");

    // Members in their fixed order.
    std::vector<std::string> keys;
    // Boost.JSON objects iterate in insertion order, so this sees the order in which the module
    // added the members.
    for (const auto& member : listing.as_object()) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "exists", "parent", "dirs", "scope", "verdict", "reason"}));
    EXPECT_EQ(listing.at("path").as_string(), tree.root);
    EXPECT_EQ(listing.at("exists").as_bool(), true);
    EXPECT_EQ(listing.at("parent").as_string(), parent);
    EXPECT_EQ(json::to_compact(listing.at("scope")), scope_json());
    EXPECT_EQ(listing.at("verdict").as_string(), "selectable");
}

TEST(HostBrowse, MissingDirectoryIsListedAsAbsent) {
    Tree tree;
    stdfs::create_directory(tree.at("real"));
    stdfs::create_directory_symlink(tree.at("real"), tree.at("alias"));
    // Only alias exists; it resolves to real and the rest is added, giving real/new/deeper. An
    // absent directory is no error: the list is empty, the parent real/new may be missing as well,
    // and the verdict is still worked out.
    const boost::json::value listing = host_browse_blocking(tree.at("alias/new/deeper"));
    const std::string resolved = tree.at("real/new/deeper");
    EXPECT_EQ(json::to_compact(listing),
              R"({"path":)" + json::to_compact(boost::json::value(resolved)) + R"(,"exists":false,"parent":)" +
                  json::to_compact(boost::json::value(tree.at("real/new"))) + R"(,"dirs":[],"scope":)" + scope_json() +
                  R"(,"verdict":"selectable","reason":"Allowed by the fixed node policy."})");
}

TEST(HostBrowse, ProblemsAnswerTheErrorObject) {
    Tree tree;
    stdfs::create_directory_symlink("/usr/share", tree.at("usr_link"));
    struct Case {
        std::string path;
        std::string error;
    };
    // The texts lack the "bad payload: " prefix that creation puts before the same problems. The
    // usr_link/missing case shows that a denial wins over absence: the path does not exist, yet it
    // is refused and not listed as empty.
    const Case cases[] = {
        {"relative", "path must be absolute"},
        {"/tmp/../etc", "path traversal ('..') is not allowed"},
        {std::string("/lib32\0/x", 9), "path must not contain NUL"},
        {"/etc/ssl", "\"/etc/ssl\" is at or under the system directory /etc"},
        {"/usr", "\"/usr\" is at or under the system directory /usr"},
        {tree.at("usr_link"), "\"/usr/share\" is at or under the system directory /usr"},
        {tree.at("usr_link/missing"), "\"/usr/share/missing\" is at or under the system directory /usr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(json::to_compact(host_browse_blocking(c.path)), error_json(c.error));
    }
}

TEST(HostBrowse, RootHidesSystemTrees) {
    // No path and a blank path both mean the root here, whereas creation refuses a blank one.
    for (const std::optional<std::string_view> path :
         {std::optional<std::string_view>(), std::optional<std::string_view>("  ")}) {
        const boost::json::value listing = host_browse_blocking(path);
        EXPECT_EQ(listing.at("path").as_string(), "/");
        EXPECT_TRUE(listing.at("parent").is_null());
        EXPECT_EQ(listing.at("verdict").as_string(), "traversable");
        const auto names = entry_names(listing);
        // A tree that this machine does not have passes too, since only its absence from the list
        // is checked.
        for (const char* hidden : {"bin", "etc", "usr", "proc", "sys", "dev", "run", "boot", "sbin", "lib"})
            EXPECT_EQ(std::count(names.begin(), names.end(), hidden), 0) << hidden;
        for (const char* traversable : {"home", "root", "var"}) {
            // Small systems may lack one of these directories, and then there is nothing to find.
            if (!stdfs::is_directory(std::string("/") + traversable)) continue;
            const auto* entry = find_entry(listing, traversable);
            ASSERT_NE(entry, nullptr) << traversable;
            EXPECT_EQ(entry->at("verdict").as_string(), "traversable");
        }
    }
    const boost::json::value var = host_browse_blocking("/var");
    const auto* lib = find_entry(var, "lib");
    // lib is offered although docker, containerd and kubelet below it are denied; run is hidden
    // because /var/run is itself a denied tree.
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(lib->at("verdict").as_string(), "selectable");
    EXPECT_EQ(find_entry(var, "run"), nullptr);
}

TEST(HostModule, HandleRoutesOnTheBlockingPool) {
    auto runtime = rt::Runtime::build(2);
    ASSERT_TRUE(runtime.has_value());
    Tree tree;

    boost::json::object payload;
    payload["path"] = tree.at("made");
    // An unknown member must not make the payload invalid.
    payload["ignored"] = 1;
    auto made = (*runtime)->block_on(host_handle(std::string(kCmdMkdir), payload));
    ASSERT_TRUE(made.has_value()) << made.error().text();
    EXPECT_TRUE(stdfs::is_directory(tree.at("made")));

    // The same payload works for both commands, and the directory just made is now the one listed.
    auto listed = (*runtime)->block_on(host_handle(std::string(kCmdBrowse), payload));
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->at("path").as_string(), tree.at("made"));

    // A path that is not a text counts as absent.
    auto no_path = (*runtime)->block_on(host_handle(std::string(kCmdMkdir), boost::json::value(42)));
    ASSERT_FALSE(no_path.has_value());
    EXPECT_EQ(no_path.error().text(), "bad payload: path is required");
    boost::json::object numeric;
    numeric["path"] = 7;
    auto root = (*runtime)->block_on(host_handle(std::string(kCmdBrowse), numeric));
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->at("path").as_string(), "/");

    // Sharing the host prefix is not enough: an unknown command is answered with an error that
    // names it.
    auto other = (*runtime)->block_on(host_handle("cmd:host_status", payload));
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().text(), "host owns no command cmd:host_status");
}

TEST(HostModule, CapabilityByEngineRuntime) {
    const ModuleCapability process = host_capability("process");
    EXPECT_FALSE(process.available);
    EXPECT_EQ(process.detail, "host filesystem controls unavailable in process runtime");
    const ModuleCapability docker = host_capability("docker");
    EXPECT_TRUE(docker.available);
    EXPECT_EQ(docker.detail, "fixed browse scope /; system paths excluded");

    // The module asks the session's context, not the environment.
    test::ScopedEnv env;
    // With the variable unset, a module that read the environment would report itself available,
    // as the routed test below shows. The refusal can therefore only come from the context.
    env.unset("CRVN_ENGINE_RUNTIME");
    ModuleContext context;
    // The view points to a string literal, which lives for the whole program, so returning it from
    // the lambda does not dangle.
    context.engine_runtime = [] { return std::string_view("process"); };
    const auto module = make_host_module();
    const ModuleCapability asked = module->capability(context);
    EXPECT_EQ(asked.name, "host");
    EXPECT_FALSE(asked.available);
    EXPECT_EQ(asked.detail, process.detail);
}

// The module as the session's router sees it.
TEST(HostModule, RoutedThroughTheSessionModuleSet) {
    auto runtime = std::move(*rt::Runtime::build(2));
    // The sending end moves into the context, and the test keeps the receiving end to read the
    // answers.
    auto [tx, rx] = make_outbound_queue();
    auto context = std::make_shared<ModuleContext>();
    context->outbound = std::move(tx);
    context->reconnect = std::make_shared<rt::Notify>();
    context->executor = runtime->executor();
    const auto modules = build_module_set(modules::session_module_factories());
    // Runs one command to its end and then takes one message from the queue. This pairing holds
    // only while each command sends exactly one answer; an extra one would be read as the reply to
    // the next command.
    auto run = [&](std::string command, std::string path) {
        boost::json::object payload;
        payload["path"] = path;
        runtime->block_on(run_module_command(std::move(command), "r", payload, modules, context));
        auto message = runtime->block_on(rx.recv());
        EXPECT_TRUE(message.has_value());
        return message ? message->payload : boost::json::value();
    };
    Tree tree;
    test::ScopedEnv env;

    // The capital letter is deliberate: the value must count as the process runtime whatever its
    // case. The modules were built before it was set, so the runtime is looked up when a command
    // runs and not at construction.
    env.set("CRVN_ENGINE_RUNTIME", "Process");
    // The path is valid for both commands, so the refusal comes from the missing capability and
    // not from the payload.
    for (auto command : kCommands) {
        EXPECT_EQ(
            json::to_compact(run(std::string(command), tree.root)),
            R"({"requestId":"r","success":false,"error":"capability unavailable: host — host filesystem controls unavailable in process runtime"})");
    }

    // Without the variable the capability is available again for the same module set, and commands
    // reach the handler.
    env.unset("CRVN_ENGINE_RUNTIME");
    const auto relative = run(std::string(kCmdMkdir), "models");
    EXPECT_EQ(relative.at("error").as_string(), "bad payload: path must be absolute");
    const auto traversal = run(std::string(kCmdMkdir), tree.root + "/../x");
    EXPECT_EQ(traversal.at("error").as_string(), "path traversal ('..') is not allowed");
    const auto made = run(std::string(kCmdMkdir), tree.at("m"));
    // A success carries the handler's answer under data, where a failure has a text under error.
    EXPECT_EQ(made.at("data").at("path").as_string(), tree.at("m"));
    const auto listed = run(std::string(kCmdBrowse), tree.root);
    // Only m is there, so the refused requests before it left nothing in the tree.
    EXPECT_EQ(entry_names(listed.at("data")), std::vector<std::string>{"m"});
}

}  // namespace
}  // namespace corvane::host
