// Drives `corvane-worker install-manifest` as operators do, against a manifest
// path inside a temporary directory.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "json/parse.h"
#include "json/write.h"
#include "modules/manifest.h"

namespace corvane {
namespace {

namespace fsys = std::filesystem;
using manifest::Manifest;
using test::ProcessResult;

std::string slurp(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put(const fsys::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

Manifest parsed(std::string_view text) {
    auto m = manifest::parse_manifest_text(text);
    if (!m) ADD_FAILURE() << text << " -> " << m.error().to_string();
    return m.value_or(Manifest{});
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A node whose manifest lives at <tmp>/etc/manifest.json.
class Node {
public:
    Node() { fsys::create_directory(dir_.path() / "etc"); }

    fsys::path manifest() const { return dir_.path() / "etc" / "manifest.json"; }
    fsys::path file(const std::string& name) const { return dir_.path() / name; }

    fsys::path rendered(const std::string& text) {
        const auto p = dir_.path() / fmt_name();
        put(p, text);
        return p;
    }

    ProcessResult run(std::vector<std::string> args, std::optional<fsys::path> manifest_path = std::nullopt) const {
        args.insert(args.begin(), {CORVANE_WORKER_BIN, "install-manifest"});
        test::ProcessOptions options;
        options.env["CRVN_MANIFEST_PATH"] = (manifest_path ? *manifest_path : manifest()).string();
        return test::run_process(args, options);
    }

    Manifest installed() const { return parsed(slurp(manifest())); }

private:
    std::string fmt_name() { return "rendered-" + std::to_string(count_++) + ".json"; }
    test::TempDir dir_;
    int count_ = 0;
};

boost::json::object report_of(const ProcessResult& r) {
    EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    auto v = json::parse(r.out);
    EXPECT_TRUE(v && v->is_object()) << r.out;
    return v && v->is_object() ? v->get_object() : boost::json::object{};
}

std::vector<std::string> keys_of(const boost::json::object& o) {
    std::vector<std::string> keys;
    for (const auto& m : o) keys.emplace_back(m.key());
    return keys;
}

constexpr const char* kMinimal = R"({"image":"img:2","dataRoot":"/data"})";

TEST(InstallManifest, RefusalsPrintOneConfigLineAndWriteNothing) {
    Node node;
    const auto good = node.rendered(kMinimal);
    const auto unparsable = node.rendered(R"({"image":"i"})");
    const auto invalid = node.rendered(R"({"image":"i","dataRoot":"  "})");
    const auto nowhere = node.file("absent") / "manifest.json";
    const auto directory = node.file("taken");
    fsys::create_directory(directory);
    struct Case {
        std::vector<std::string> args;
        std::string error;
        std::optional<fsys::path> manifest_path = std::nullopt;
    };
    const std::string usage = "(expected: --from <file> [--own-env K1,K2] [--reset])";
    const std::vector<Case> cases = {
        {{}, "install-manifest needs --from <rendered manifest>"},
        {{"--reset", "--own-env"}, "install-manifest needs --from <rendered manifest>"},
        // A trailing --from takes the earlier one back.
        {{"--from", good.string(), "--from"}, "install-manifest needs --from <rendered manifest>"},
        {{"--from", good.string(), "--force"}, "unknown install-manifest option '--force' " + usage},
        {{"--from=" + good.string()}, "unknown install-manifest option '--from=" + good.string() + "' " + usage},
        {{"--reset", "x", "--from", good.string()}, "unknown install-manifest option 'x' " + usage},
        {{"--from", node.file("missing.json").string()},
         "cannot read the rendered manifest " + node.file("missing.json").string() +
             ": No such file or directory (os error 2)"},
        {{"--from", unparsable.string()},
         "cannot read the rendered manifest " + unparsable.string() + ": missing field `dataRoot` at line 1 column 13"},
        {{"--from", invalid.string(), "--reset"}, "manifest.dataRoot is empty"},
        {{"--from", good.string()},
         "cannot lock the manifest at " + nowhere.string() + ": No such file or directory (os error 2)",
         nowhere},
        {{"--from", good.string()},
         "existing manifest is unreadable at " + directory.string() +
             " (Is a directory (os error 21)); fix or remove it before reinstalling",
         directory},
        {{"--from", good.string(), "--reset"},
         "cannot read " + directory.string() + ": Is a directory (os error 21)",
         directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const auto r = node.run(c.args, c.manifest_path);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "[worker] config: " + c.error + "\n");
    }
    EXPECT_FALSE(fsys::exists(node.manifest()));
    EXPECT_FALSE(fsys::exists(node.file("absent")));
    EXPECT_TRUE(fsys::is_empty(directory));
}

TEST(InstallManifest, FirstInstallWritesTheRenderedManifest) {
    Node node;
    const auto rendered =
        node.rendered(R"({"image":"img:2","dataRoot":"/data","cacheDisks":[{"hostPath":"/c","budgetGb":5}],
        "secretsRef":{"b":"vault:b","a":"vault:a"}})");
    // A later --from replaces an earlier one.
    const auto r =
        node.run({"--from", node.file("missing.json").string(), "--own-env", "X", "--from", rendered.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto report = report_of(r);
    EXPECT_EQ(keys_of(report), (std::vector<std::string>{"ok", "merged", "manifest"}));
    EXPECT_EQ(report.at("ok"), true);
    EXPECT_EQ(report.at("merged"), false);
    const Manifest want = parsed(slurp(rendered));
    EXPECT_EQ(slurp(node.manifest()), manifest::manifest_to_text(want));
    EXPECT_EQ(report.at("manifest"), boost::json::value(manifest::manifest_summary_json(want)));
}

constexpr const char* kPrevious = R"({
  "schemaVersion": 1, "image": "img:1", "containerName": "node-app", "mode": "solo", "cluster": "old",
  "networkMode": "host", "gpus": [1], "restartPolicy": "always", "dataRoot": "/old",
  "cacheDisks": [{"hostPath": "/c1", "label": "node", "budgetGb": 50}, {"hostPath": "/c2"}],
  "sharedOrigin": {"kind": "path", "hostPath": "/origin"}, "sharedOriginInventory": false,
  "ports": {"old": 1}, "env": {"OWN": "o", "KEEP": "k", "SHARED": "old"}, "secretsRef": {"old": "vault:o"},
  "ledBinary": "/usr/bin/led", "peerServe": {"enabled": false, "maxSessions": 8},
  "eviction": {"allowUnmanaged": true, "freeSpaceFloorGb": 10}, "externalRental": true})";

constexpr const char* kRendered = R"({
  "schemaVersion": 2, "image": "img:2", "containerName": "rendered", "mode": "worker", "cluster": "new",
  "networkMode": "bridge", "gpus": "all", "restartPolicy": "no", "dataRoot": "/new",
  "cacheDisks": [{"hostPath": "/c1", "budgetGb": 100}, {"hostPath": "/c9"}],
  "sharedOrigin": {"kind": "nfs", "host": "nas", "export": "/e"}, "sharedOriginInventory": true,
  "ports": {"new": 2}, "env": {"SHARED": "new", "ADDED": "a"}, "secretsRef": {"new": "vault:n"},
  "ledBinary": null, "peerServe": {"maxSessions": 1}, "eviction": {}, "externalRental": false})";

TEST(InstallManifest, MergeTakesRenderedFieldsAndKeepsNodeSettings) {
    // The node's own settings, with the fields the rendered manifest rules taken from it.
    Manifest merged = parsed(kPrevious);
    merged.schema_version = 2;
    merged.image = "img:2";
    merged.mode = "worker";
    merged.cluster = "new";
    merged.network_mode = "bridge";
    merged.data_root = "/new";
    merged.ports = {{"new", 2}};
    merged.secrets_ref = {{"new", "vault:n"}};
    using Env = std::map<std::string, std::string>;
    struct Case {
        std::vector<std::string> own_env;
        Env env;
    };
    const std::vector<Case> cases = {
        {{}, {{"OWN", "o"}, {"KEEP", "k"}, {"SHARED", "new"}, {"ADDED", "a"}}},
        {{"--own-env", "OWN"}, {{"KEEP", "k"}, {"SHARED", "new"}, {"ADDED", "a"}}},
        {{"--own-env", ",OWN,,KEEP,"}, {{"SHARED", "new"}, {"ADDED", "a"}}},
        // Keys are taken as given, blanks included.
        {{"--own-env", " OWN"}, {{"OWN", "o"}, {"KEEP", "k"}, {"SHARED", "new"}, {"ADDED", "a"}}},
        {{"--own-env", ",,"}, {{"OWN", "o"}, {"KEEP", "k"}, {"SHARED", "new"}, {"ADDED", "a"}}},
        {{"--own-env"}, {{"OWN", "o"}, {"KEEP", "k"}, {"SHARED", "new"}, {"ADDED", "a"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.own_env.empty() ? "no --own-env" : c.own_env.back());
        Node node;
        put(node.manifest(), kPrevious);
        std::vector<std::string> args = {"--from", node.rendered(kRendered).string()};
        args.insert(args.end(), c.own_env.begin(), c.own_env.end());
        const auto r = node.run(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto report = report_of(r);
        EXPECT_EQ(report.at("merged"), true);
        Manifest want = merged;
        want.env = c.env;
        EXPECT_EQ(node.installed(), want);
        EXPECT_EQ(report.at("manifest"), boost::json::value(manifest::manifest_summary_json(want)));
    }
}

TEST(InstallManifest, MergeConsidersOnlyTheFirstRenderedCacheDisk) {
    using manifest::CacheDisk;
    const auto disks_json = [](const std::vector<std::string>& items) {
        std::string s = "[";
        for (const auto& i : items) s += (s.size() > 1 ? "," : "") + i;
        return s + "]";
    };
    struct Case {
        std::string name;
        std::vector<std::string> previous, rendered;
        std::vector<CacheDisk> want;
    };
    const std::vector<Case> cases = {
        {"node without disks gets the first rendered one",
         {},
         {R"({"hostPath":"/a","budgetGb":1})", R"({"hostPath":"/b"})"},
         {{"/a", {}, {}, 1.0, false}}},
        {"same host path keeps the node's settings",
         {R"({"hostPath":"/a","label":"mine","readOnly":true})", R"({"hostPath":"/y"})"},
         {R"({"hostPath":"/a","budgetGb":9})"},
         {{"/a", "mine", {}, {}, true}, {"/y", {}, {}, {}, false}}},
        {"another host path replaces the first disk only",
         {R"({"hostPath":"/x","label":"mine"})", R"({"hostPath":"/y"})"},
         {R"({"hostPath":"/a","containerPath":"/cache"})", R"({"hostPath":"/y","label":"r"})"},
         {{"/a", {}, "/cache", {}, false}, {"/y", {}, {}, {}, false}}},
        {"no rendered disk leaves the node's disks", {R"({"hostPath":"/x"})"}, {}, {{"/x", {}, {}, {}, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        put(node.manifest(), R"({"image":"i","dataRoot":"/d","cacheDisks":)" + disks_json(c.previous) + "}");
        const auto r = node.run(
            {"--from",
             node.rendered(R"({"image":"i","dataRoot":"/d","cacheDisks":)" + disks_json(c.rendered) + "}").string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(node.installed().cache_disks, c.want);
    }
}

TEST(InstallManifest, FailedMergeLeavesTheExistingManifest) {
    struct Case {
        std::string previous;
        std::string error;  // {} stands for the manifest path
    };
    const std::vector<Case> cases = {
        {"{\"image\":",
         "existing manifest is unreadable at {} (EOF while parsing a value at line 1 column 9); fix or "
         "remove it before reinstalling"},
        {R"({"image":"i","dataRoot":"/d","legacy":1})",
         "existing manifest is unreadable at {} (unknown field `legacy`, expected one of `schemaVersion`, `image`, "
         "`containerName`, `mode`, `cluster`, `networkMode`, `gpus`, `restartPolicy`, `dataRoot`, `cacheDisks`, "
         "`sharedOrigin`, `sharedOriginInventory`, `ports`, `env`, `secretsRef`, `ledBinary`, `peerServe`, "
         "`eviction`, `externalRental` at line 1 column 37); fix or remove it before reinstalling"},
        // The node's container name is kept, and checked again after the merge.
        {R"({"image":"i","dataRoot":"/d","containerName":" "})", "manifest.containerName is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.previous);
        Node node;
        put(node.manifest(), c.previous);
        const auto r = node.run({"--from", node.rendered(kMinimal).string()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        std::string error = c.error;
        if (auto at = error.find("{}"); at != std::string::npos) error.replace(at, 2, node.manifest().string());
        EXPECT_EQ(r.err, "[worker] config: " + error + "\n");
        EXPECT_EQ(slurp(node.manifest()), c.previous);
    }
}

TEST(InstallManifest, FailedWriteKeepsTheManifestInPlace) {
    // A file size limit makes the write of a large manifest fail part way.
    const std::string big = R"({"image":"i","dataRoot":"/d","env":{"BIG":")" + std::string(4000, 'x') + R"("}})";
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "--reset" : "merge");
        Node node;
        const std::string previous = R"({"image":"old","dataRoot":"/d"})";
        put(node.manifest(), previous);
        const auto rendered = node.rendered(big);
        test::ProcessOptions options;
        options.env["CRVN_MANIFEST_PATH"] = node.manifest().string();
        const auto r = test::run_process(
            {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 2; exec \"$0\" install-manifest --from \"$1\" $2",
             CORVANE_WORKER_BIN, rendered.string(), reset ? "--reset" : ""},
            options);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(RE2::FullMatch(r.err, "\\[worker\\] config: cannot persist manifest at " +
                                              RE2::QuoteMeta(node.manifest().string()) +
                                              ": write .*: File too large \\(os error 27\\)\n"))
            << r.err;
        EXPECT_EQ(slurp(node.manifest()), previous);
        // Neither an archive nor a staged file is left beside it.
        std::vector<std::string> names;
        for (const auto& e : fsys::directory_iterator(node.manifest().parent_path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "manifest.json.lock"}));
    }
}

TEST(InstallManifest, ResetWithoutPreviousManifest) {
    Node node;
    const auto r = node.run({"--reset", "--from", node.rendered(kMinimal).string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err,
              "[worker] no previous manifest; the fresh one is written\n"
              "[worker] nothing from the previous manifest is lost\n");
    const auto report = report_of(r);
    EXPECT_EQ(keys_of(report), (std::vector<std::string>{"ok", "reset", "archive", "lost", "manifest"}));
    EXPECT_EQ(json::to_compact(report).substr(0, 52), R"({"ok":true,"reset":true,"archive":null,"lost":[],"ma)");
    EXPECT_EQ(slurp(node.manifest()), manifest::manifest_to_text(parsed(kMinimal)));
}

TEST(InstallManifest, ResetArchivesThePreviousFileAndListsWhatIsLost) {
    // Not a manifest this worker would accept; --reset reads it as plain JSON.
    const std::string previous = R"({"schemaVersion":1,"image":"old","containerName":"app","dataRoot":"/d",
 "env":{"A":"1","GONE":"x"},"secretsRef":{"s1":"v","s2":"v"},
 "cacheDisks":[{"hostPath":"/c0"},{"hostPath":"/c1"},{"label":"no host"}],
 "sharedOrigin":{"kind":"path","hostPath":"/p"},"ledBinary":null,"externalRental":true,"oldNull":null,
 "peerServe":{"enabled":true,"aggregateMiBps":0,"maxSessions":4},"legacyKey":5,"eviction":null})";
    const std::string rendered_text =
        R"({"image":"new","dataRoot":"/d","env":{"A":"2"},"secretsRef":{"s1":"w"},"cacheDisks":[{"hostPath":"/n0"}],)"
        R"("ledBinary":"/led"})";
    Node node;
    put(node.manifest(), previous);
    const auto before = now_seconds();
    const auto r = node.run({"--from", node.rendered(rendered_text).string(), "--reset", "--own-env", "A"});
    const auto after = now_seconds();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto report = report_of(r);

    ASSERT_TRUE(report.at("archive").is_string());
    const std::string archive(report.at("archive").get_string());
    std::int64_t stamp = 0;
    ASSERT_TRUE(RE2::FullMatch(archive, RE2::QuoteMeta(node.manifest().string()) + R"(\.before-reset\.(\d+))", &stamp))
        << archive;
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(slurp(archive), previous);
    // The rendered manifest is written as it is: no merge, --own-env has nothing to do.
    const Manifest rendered = parsed(rendered_text);
    EXPECT_EQ(slurp(node.manifest()), manifest::manifest_to_text(rendered));

    const std::vector<std::string> lost = {"env.GONE",          "secretsRef.s2", R"(cacheDisks[1] ("/c1"))",
                                           "cacheDisks[2] (?)", "sharedOrigin",  "externalRental",
                                           "legacyKey"};
    boost::json::array lost_json;
    for (const auto& l : lost) lost_json.emplace_back(l);
    EXPECT_EQ(report.at("lost"), boost::json::value(lost_json));
    EXPECT_EQ(report.at("manifest"), boost::json::value(manifest::manifest_summary_json(rendered)));
    EXPECT_EQ(r.err,
              "[worker] previous manifest archived at " + archive +
                  "\n[worker] NOT carried over (recover them from the archive, then set them again from the UI): "
                  "env.GONE, secretsRef.s2, cacheDisks[1] (\"/c1\"), cacheDisks[2] (?), sharedOrigin, "
                  "externalRental, legacyKey\n");
}

TEST(InstallManifest, ResetOfAFileThatIsNotAJsonObject) {
    for (const std::string previous : {"not json at all", "[1,2]", ""}) {
        SCOPED_TRACE(previous);
        Node node;
        put(node.manifest(), previous);
        const auto r = node.run({"--reset", "--from", node.rendered(kMinimal).string()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto report = report_of(r);
        EXPECT_EQ(json::to_compact(report.at("lost")),
                  R"x(["(the previous file is not valid JSON — read the archive by hand)"])x");
        EXPECT_EQ(slurp(std::string(report.at("archive").get_string())), previous);
        EXPECT_TRUE(r.err.ends_with(
            "\n[worker] NOT carried over (recover them from the archive, then set them again from the UI): (the "
            "previous file is not valid JSON — read the archive by hand)\n"))
            << r.err;
    }
}

TEST(InstallManifest, SecondResetWithinOneSecondTouchesNothing) {
    Node node;
    const auto rendered = node.rendered(kMinimal);
    const auto second_rendered = node.rendered(R"({"image":"img:3","dataRoot":"/data"})");
    put(node.manifest(), kPrevious);
    const auto first = node.run({"--reset", "--from", rendered.string()});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const std::string manifest_before = slurp(node.manifest());
    // Archives are named by the second, so the second run meets an archive of
    // its own second however slowly it starts: every name of the next ten
    // minutes is taken already, each holding text the run must not touch.
    const std::string archive_prefix = node.manifest().string() + ".before-reset.";
    const std::int64_t from = now_seconds();
    std::map<std::string, std::string> archives;
    for (std::int64_t s = from - 1; s < from + 600; ++s) {
        const std::string name = archive_prefix + std::to_string(s);
        if (!fsys::exists(name)) put(name, "operator's archive " + std::to_string(s));
        archives[name] = slurp(name);
    }
    const auto second = node.run({"--reset", "--from", second_rendered.string()});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.out, "");
    const std::string expected_prefix = "[worker] config: archive already exists: " + archive_prefix;
    ASSERT_TRUE(second.err.starts_with(expected_prefix)) << second.err;
    ASSERT_TRUE(second.err.ends_with("\n")) << second.err;
    const std::string named =
        second.err.substr(std::string("[worker] config: archive already exists: ").size(),
                          second.err.size() - 1 - std::string("[worker] config: archive already exists: ").size());
    ASSERT_TRUE(archives.contains(named)) << named;
    EXPECT_EQ(slurp(named), archives[named]);
    EXPECT_EQ(slurp(node.manifest()), manifest_before);
}

}  // namespace
}  // namespace corvane
