/*
 * Checks the manifest from its JSON text through to the locked file on disk. Parsing, writing,
 * validation and the summary are compared as exact text, which pins key order, defaults and error
 * positions. Patches are tried on a fixed base record and must either give the wanted result or
 * leave it untouched. The store tests write to temporary directories and check file mode,
 * leftovers and error codes. The last one uses the kernel's own view of waiting threads to show
 * that the lock keeps out both other threads and other open files.
 */
#include "modules/manifest.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fs/file_io.h"
#include "json/parse.h"
#include "json/write.h"
#include "rt/rt_test_support.h"

namespace corvane::manifest {
namespace {

namespace fsys = std::filesystem;
using corvane::test::ScopedEnv;
using corvane::test::TempDir;

// 29 bytes, so a member appended by with() starts at column 30.
constexpr std::string_view kPrefix = R"({"image":"i","dataRoot":"/d",)";

// Appends the members to the prefix and closes the object. The prefix already has image and
// dataRoot, so giving either again is a duplicate. As an example of positions, "extra" with its
// quotes fills columns 30 to 36, and an unknown key is reported at 36, its closing quote.
std::string with(std::string_view members) { return std::string(kPrefix) + std::string(members) + "}"; }

// A parse failure is recorded with its message and an empty record is returned, so the remaining
// rows of a table still run.
Manifest parsed(std::string_view text) {
    auto m = parse_manifest_text(text);
    if (!m) ADD_FAILURE() << text << " -> " << m.error().to_string();
    return m.value_or(Manifest{});
}

// Goes through the JSON form of the record and picks one member, so a table row need not spell out
// the other eighteen.
std::string written_member(const Manifest& m, std::string_view key) {
    return json::to_compact(manifest_to_json(m).at(key));
}

// Binary mode keeps the bytes as they are on disk, which matters for the check on the trailing
// newline.
std::string slurp(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The mask removes the file type and keeps the permission bits together with setuid, setgid and
// sticky, so an extra bit among those would show as well.
mode_t mode_of(const fsys::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Directory iteration has no fixed order, so the names are sorted before they are compared.
std::vector<std::string> names_in(const fsys::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fsys::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ManifestRecord, MinimalObjectIsWrittenBackWithAllNineteenKeys) {
    // Only the two required fields are given. The other seventeen must appear with their defaults,
    // including empty lists and nulls, since the writer leaves no key out.
    const Manifest m = parsed(R"({"image":"reg/app:1","dataRoot":"/data"})");
    EXPECT_EQ(manifest_to_text(m), R"({
  "schemaVersion": 1,
  "image": "reg/app:1",
  "containerName": "corvane",
  "mode": "worker",
  "cluster": "default",
  "networkMode": "host",
  "gpus": "all",
  "restartPolicy": "unless-stopped",
  "dataRoot": "/data",
  "cacheDisks": [],
  "sharedOrigin": null,
  "sharedOriginInventory": true,
  "ports": {},
  "env": {},
  "secretsRef": {},
  "ledBinary": null,
  "peerServe": {
    "enabled": true,
    "aggregateMiBps": 0,
    "maxSessions": 4
  },
  "eviction": {
    "allowUnmanaged": false,
    "freeSpaceFloorGb": null
  },
  "externalRental": false
})");
    // The written text reads back to the same record.
    EXPECT_EQ(parsed(manifest_to_text(m)), m);
}

TEST(ManifestRecord, FullManifestSurvivesWriteAndReadBack) {
    // The values set here differ from the defaults, so a field lost in writing or reading would
    // come back as its default and fail the comparison.
    Manifest m;
    m.schema_version = 3;
    m.image = "img";
    m.container_name = "app";
    m.gpus = std::vector<std::uint32_t>{1, 3};
    m.data_root = "/srv";
    // The second disk leaves its optional members unset, so absent values have to survive the
    // round trip as well as present ones.
    m.cache_disks = {{"/c1", "fast", "/cache", 512.25, true}, {"/c2", std::nullopt, std::nullopt, std::nullopt, false}};
    m.shared_origin = NfsOrigin{"nas", "/export", "models", 2049, 20048, 1000, 0};
    m.shared_origin_inventory = false;
    m.ports = {{"http", 8080}, {"api", 65535}};
    // A non-ASCII letter, a line break and quotes check the escaping. The keys are deliberately
    // out of order.
    m.env = {{"B", "2"}, {"A", "é\n\"q\""}};
    m.secrets_ref = {{"token", "vault:x"}};
    m.led_binary = "/usr/bin/led";
    m.peer_serve = {false, 200, 9};
    m.eviction = {true, 0.5};
    m.external_rental = true;
    EXPECT_EQ(parsed(manifest_to_text(m)), m);
    // Maps are written in ascending key order whatever order they came in.
    EXPECT_EQ(written_member(parsed(with(R"("ports":{"z":1,"a":2,"m":3,"a":4})")), "ports"), R"({"a":4,"m":3,"z":1})");
}

TEST(ManifestRecord, ValueFormsOnInputAndOutput) {
    struct Case {
        std::string members;
        std::string key;
        std::string written;
    };
    // A gpus string stays a string and is not split into a list. The array form of peerServe fills
    // members by position: [false,5] sets enabled and aggregateMiBps, and maxSessions keeps its
    // default of 4. The spelling aggregateMibps is read but written back as aggregateMiBps.
    // Unknown members are ignored inside nested objects, unlike at the top level. Whole numbers in
    // the Gb members come out as decimals, so 100 becomes 100.0.
    const std::vector<Case> cases = {
        {R"("gpus":[0,2])", "gpus", "[0,2]"},
        {R"("gpus":"0,2")", "gpus", R"("0,2")"},
        {R"("gpus":[4294967295])", "gpus", "[4294967295]"},
        {R"("gpus":[])", "gpus", "[]"},
        {R"("peerServe":{"aggregateMibps":200})", "peerServe",
         R"({"enabled":true,"aggregateMiBps":200,"maxSessions":4})"},
        {R"("peerServe":[false,5])", "peerServe", R"({"enabled":false,"aggregateMiBps":5,"maxSessions":4})"},
        {R"("peerServe":{"maxSessions":2,"unknown":[1,{"x":2}]})", "peerServe",
         R"({"enabled":true,"aggregateMiBps":0,"maxSessions":2})"},
        {R"("sharedOrigin":{"kind":"nfs","host":"nas","export":"/models"})", "sharedOrigin",
         R"({"kind":"nfs","host":"nas","export":"/models","subpath":null,"nfsPort":null,"mountPort":null,"uid":null,"gid":null})"},
        // The tag may come last, and keys of the other variant are ignored.
        {R"("sharedOrigin":{"host":"nas","hostPath":"/mnt/m","kind":"path"})", "sharedOrigin",
         R"({"kind":"path","hostPath":"/mnt/m"})"},
        {R"("sharedOrigin":null)", "sharedOrigin", "null"},
        {R"("ledBinary":null)", "ledBinary", "null"},
        {R"("cacheDisks":[{"hostPath":"/c","budgetGb":100,"extra":true}])", "cacheDisks",
         R"([{"hostPath":"/c","label":null,"containerPath":null,"budgetGb":100.0,"readOnly":false}])"},
        {R"("cacheDisks":[{"hostPath":"/c","budgetGb":1.25,"label":null}])", "cacheDisks",
         R"([{"hostPath":"/c","label":null,"containerPath":null,"budgetGb":1.25,"readOnly":false}])"},
        {R"("eviction":{"freeSpaceFloorGb":20})", "eviction", R"({"allowUnmanaged":false,"freeSpaceFloorGb":20.0})"},
        {R"("eviction":{})", "eviction", R"({"allowUnmanaged":false,"freeSpaceFloorGb":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        EXPECT_EQ(written_member(parsed(with(c.members)), c.key), c.written);
    }
    // The typed values are compared too, to make sure that the list and the text are held as
    // different alternatives.
    EXPECT_EQ(parsed(with(R"("gpus":[0,2])")).gpus, Gpus(std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(parsed(with(R"("gpus":"0,2")")).gpus, Gpus(std::string("0,2")));
    // An explicit null origin gives the same record as leaving the member out.
    EXPECT_EQ(parsed(with(R"("sharedOrigin":null)")), parsed(R"({"image":"i","dataRoot":"/d"})"));
}

TEST(ManifestRecord, ParseErrorsNameTheFaultAndItsPosition) {
    // Unknown-field messages list the accepted names in this order, so a new field has to be added
    // here and in the patch test below.
    const std::string all_keys =
        "`schemaVersion`, `image`, `containerName`, `mode`, `cluster`, `networkMode`, `gpus`, `restartPolicy`, "
        "`dataRoot`, `cacheDisks`, `sharedOrigin`, `sharedOriginInventory`, `ports`, `env`, `secretsRef`, "
        "`ledBinary`, `peerServe`, `eviction`, `externalRental`";
    struct Case {
        std::string text;
        std::string error;
    };
    // Columns count from 1 and point at where reading stopped. The object with only image is 13
    // characters long, and its missing field is reported at the closing brace, column 13. The
    // value 70000 fills columns 46 to 50 and is refused at its last digit. A bad gpus value is
    // reported only once the whole value has been read, so [0,-1] gives column 42, the closing
    // bracket. In the last case nine characters come before the brackets, so column 136 is the
    // 127th bracket, or level 128 with the outer object.
    const std::vector<Case> cases = {
        {R"({"image":"i"})", "missing field `dataRoot` at line 1 column 13"},
        {"{}", "missing field `image` at line 1 column 2"},
        {with(R"("extra":1)"), "unknown field `extra`, expected one of " + all_keys + " at line 1 column 36"},
        {with(R"("Image":"x")"), "unknown field `Image`, expected one of " + all_keys + " at line 1 column 36"},
        {with(R"("image":"j")"), "duplicate field `image` at line 1 column 36"},
        {with(R"("peerServe":{"maxSessions":1,"maxSessions":2})"), "duplicate field `maxSessions` at line 1 column 71"},
        {with(R"("peerServe":{"aggregateMiBps":1,"aggregateMibps":2})"),
         "duplicate field `aggregateMiBps` at line 1 column 77"},
        // The repeat is refused before the value after it is looked at.
        {with(R"("peerServe":{"aggregateMibps":1,"aggregateMiBps":"x"})"),
         "duplicate field `aggregateMiBps` at line 1 column 77"},
        {with(R"("peerServe":{"aggregateMibps":1,"aggregateMibps":2})"),
         "duplicate field `aggregateMiBps` at line 1 column 77"},
        // The array form has three slots; the second spelling is no slot.
        {with(R"("peerServe":[true,1,2,3])"), "trailing characters at line 1 column 52"},
        {with(R"("sharedOrigin":{"kind":"s3"})"), "unknown variant `s3`, expected `path` or `nfs` at line 1 column 56"},
        {with(R"("sharedOrigin":{"hostPath":"/x"})"), "missing field `kind` at line 1 column 61"},
        {with(R"("sharedOrigin":{"host":"h","kind":"nfs"})"), "missing field `export` at line 1 column 69"},
        {with(R"("sharedOrigin":{"kind":"nfs","host":"h","export":"/e","uid":-1})"),
         "invalid value: integer `-1`, expected u32 at line 1 column 92"},
        {with(R"("sharedOrigin":"x")"),
         "invalid type: string \"x\", expected internally tagged enum SharedOrigin at "
         "line 1 column 47"},
        {with(R"("schemaVersion":"1")"), "invalid type: string \"1\", expected u32 at line 1 column 48"},
        {with(R"("ports":{"http":70000})"), "invalid value: integer `70000`, expected u16 at line 1 column 50"},
        {with(R"("externalRental":null)"), "invalid type: null, expected a boolean at line 1 column 50"},
        {with(R"("cacheDisks":{})"), "invalid type: map, expected a sequence at line 1 column 42"},
        {with(R"("cacheDisks":[{"label":"a"}])"), "missing field `hostPath` at line 1 column 56"},
        {with(R"("peerServe":5)"), "invalid type: integer `5`, expected struct PeerServe at line 1 column 42"},
        {with(R"("gpus":[0,-1])"), "data did not match any variant of untagged enum Gpus at line 1 column 42"},
        {with(R"("gpus":3)"), "data did not match any variant of untagged enum Gpus at line 1 column 37"},
        {with(R"("gpus":[4294967296])"), "data did not match any variant of untagged enum Gpus at line 1 column 48"},
        {R"("x")", "invalid type: string \"x\", expected struct Manifest at line 1 column 3"},
        {std::string(kPrefix.substr(0, kPrefix.size() - 1)) + "} x", "trailing characters at line 1 column 31"},
        {"{\n  \"image\": \"i\",\n  \"dataRoot\": 5\n}",
         "invalid type: integer `5`, expected a string at line 3 column 15"},
        {R"({"image":)" + std::string(200, '['), "recursion limit exceeded at line 1 column 136"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = parse_manifest_text(c.text);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().to_string(), c.error);
    }
}

TEST(ManifestRecord, ParsedValueGivesTheSameMessagesWithoutPosition) {
    // The object lacks dataRoot as well, yet the fault in maxSessions is what gets reported:
    // missing fields are looked for only after the members present have been read.
    const auto value = json::parse(R"({"image":"i","peerServe":{"maxSessions":"4"}})");
    ASSERT_TRUE(value);
    auto m = parse_manifest_value(*value);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), "invalid type: string \"4\", expected u32");
    auto missing = parse_manifest_value(*json::parse(R"({"image":"i"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "missing field `dataRoot`");
}

TEST(ManifestRecord, ValidationRunsAfterParsing) {
    struct Case {
        std::string members;
        std::string error;  // empty: valid
    };
    // dataRoot is checked before containerName, as the row with both empty shows. Whitespace
    // includes tabs and the wide space U+3000. On success the validator returns the trimmed name,
    // so "  app\t" gives "app".
    const std::vector<Case> cases = {
        {R"("dataRoot":"/d","containerName":"  app\t")", ""},
        {R"("dataRoot":" \t ")", "manifest.dataRoot is empty"},
        {R"("dataRoot":"","containerName":"")", "manifest.dataRoot is empty"},
        {R"("dataRoot":"/d","containerName":"\u3000")", "manifest.containerName is empty"},
        {R"("dataRoot":"/d","peerServe":{"maxSessions":0})", "manifest.peerServe.maxSessions must be positive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        // The shared prefix is not used because it already has a dataRoot, and a second one would
        // be refused as a duplicate. These records all parse; only the validation after it may
        // object.
        const Manifest m = parsed(R"({"image":"i",)" + c.members + "}");
        const auto valid = manifest::manifest_validate_app_container(m);
        if (c.error.empty()) {
            ASSERT_TRUE(valid) << valid.error();
            EXPECT_EQ(*valid, "app");
        } else {
            ASSERT_FALSE(valid);
            EXPECT_EQ(valid.error(), c.error);
        }
    }
}

TEST(ManifestSummary, FourteenKeysAndSecretNamesOnly) {
    // env and restartPolicy are set so that their absence from the summary means something, and
    // the secret names are given out of order.
    const Manifest m = parsed(
        with(R"("secretsRef":{"zeta":"vault:z","alpha":"vault:a"},"env":{"E":"1"},"gpus":[1],"restartPolicy":"no",)"
             R"("ports":{"http":80},"cacheDisks":[{"hostPath":"/c"}],"ledBinary":"/led","externalRental":true)"));
    const auto summary = manifest_summary_json(m);
    std::vector<std::string> keys;
    for (const auto& member : summary) keys.emplace_back(member.key());
    // Five of the nineteen fields are left out, and secretsRef is replaced by secretKeys, a sorted
    // list of names without the references they point to.
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "image", "containerName", "mode", "cluster",
                                              "networkMode", "gpus", "dataRoot", "cacheDisks", "ports", "secretKeys",
                                              "ledBinary", "peerServe", "externalRental"}));
    // The full text proves that neither "vault:z" nor the env value gets into the summary.
    EXPECT_EQ(json::to_compact(summary),
              R"({"schemaVersion":1,"image":"i","containerName":"corvane","mode":"worker","cluster":"default",)"
              R"("networkMode":"host","gpus":[1],"dataRoot":"/d","cacheDisks":[{"hostPath":"/c","label":null,)"
              R"("containerPath":null,"budgetGb":null,"readOnly":false}],"ports":{"http":80},)"
              R"("secretKeys":["alpha","zeta"],"ledBinary":"/led",)"
              R"("peerServe":{"enabled":true,"aggregateMiBps":0,"maxSessions":4},"externalRental":true})");
}

// --- patch ---------------------------------------------------------------

Manifest patch_base() {
    // The members that patches reset or remove start from values other than their defaults. For
    // instance, enabled is false here, so setting it to null and getting true shows a return to
    // the default.
    return parsed(R"({"image":"img:1","dataRoot":"/data","containerName":"app",
        "env":{"KEEP":"k","SET":"old","DROP":"d"},"secretsRef":{"token":"vault:t"},
        "sharedOrigin":{"kind":"nfs","host":"nas","export":"/models","uid":7},
        "ledBinary":"/usr/bin/led","peerServe":{"enabled":false,"maxSessions":2},
        "cacheDisks":[{"hostPath":"/c1"},{"hostPath":"/c2"}],"ports":{"http":80}})");
}

TEST(ManifestPatch, AppliedChanges) {
    struct Case {
        std::string patch;
        std::function<void(Manifest&)> expect;  // turns the base into the wanted result
    };
    // Objects are merged member by member, and a null removes a member, which then falls back to
    // its default or to absent. A null for a key that does not exist, such as ABSENT, changes
    // nothing and adds nothing. Patching uid and gid keeps the host and export of the base, while
    // naming another kind turns the origin into that variant.
    const std::vector<Case> cases = {
        {R"({"env":{"SET":"new","ADD":"a","DROP":null,"ABSENT":null}})",
         [](Manifest& m) {
             m.env = {{"KEEP", "k"}, {"SET", "new"}, {"ADD", "a"}};
         }},
        {R"({"peerServe":{"enabled":null}})", [](Manifest& m) { m.peer_serve.enabled = true; }},
        {R"({"peerServe":{"aggregateMiBps":50}})", [](Manifest& m) { m.peer_serve.aggregate_mibps = 50; }},
        {R"({"ledBinary":null})", [](Manifest& m) { m.led_binary.reset(); }},
        {R"({"sharedOrigin":null})", [](Manifest& m) { m.shared_origin.reset(); }},
        {R"({"sharedOrigin":{"kind":"path","hostPath":"/mnt/models"}})",
         [](Manifest& m) { m.shared_origin = PathOrigin{"/mnt/models"}; }},
        {R"({"sharedOrigin":{"uid":null,"gid":9}})",
         [](Manifest& m) { m.shared_origin = NfsOrigin{"nas", "/models", {}, {}, {}, {}, 9}; }},
        // Lists are replaced whole.
        {R"({"cacheDisks":[{"hostPath":"/c3","readOnly":true}]})",
         [](Manifest& m) {
             m.cache_disks = {{"/c3", {}, {}, {}, true}};
         }},
        {R"({"image":"img:2","dataRoot":"/other","schemaVersion":2,"gpus":[0]})",
         [](Manifest& m) {
             m.image = "img:2";
             m.data_root = "/other";
             m.schema_version = 2;
             m.gpus = std::vector<std::uint32_t>{0};
         }},
        {"{}", [](Manifest&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        Manifest m = patch_base();
        Manifest want = patch_base();
        // The wanted record is a fresh base with the change made directly in C++, so members the
        // patch does not name are compared as well.
        c.expect(want);
        auto r = manifest_apply_patch(m, *json::parse(c.patch));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(m, want);
    }
}

TEST(ManifestPatch, RefusedPatchesLeaveTheManifestAlone) {
    const std::string all_keys =
        "`schemaVersion`, `image`, `containerName`, `mode`, `cluster`, `networkMode`, `gpus`, `restartPolicy`, "
        "`dataRoot`, `cacheDisks`, `sharedOrigin`, `sharedOriginInventory`, `ports`, `env`, `secretsRef`, "
        "`ledBinary`, `peerServe`, `eviction`, `externalRental`";
    struct Case {
        std::string patch;
        std::string error;
    };
    // secretsRef is refused by its presence, even with an unchanged value or a null. Null is no
    // general way to remove a field: ports and image reject it, while ledBinary and sharedOrigin
    // take it as absent. The result is parsed and validated like a whole manifest, so the messages
    // are the same but have no position.
    const std::vector<Case> cases = {
        {"[]", "patch must be a JSON object"},
        {"null", "patch must be a JSON object"},
        {R"({"secretsRef":{"token":"vault:t"}})", "secretsRef cannot be modified via patch"},
        {R"({"env":{"X":"1"},"secretsRef":null})", "secretsRef cannot be modified via patch"},
        {R"({"ports":null})", "invalid type: null, expected a map"},
        {R"({"image":null})", "invalid type: null, expected a string"},
        {R"({"ports":{"https":70000}})", "invalid value: integer `70000`, expected u16"},
        {R"({"env":{"SET":"new"},"colour":"red"})", "unknown field `colour`, expected one of " + all_keys},
        {R"({"peerServe":{"maxSessions":0}})", "manifest.peerServe.maxSessions must be positive"},
        {R"({"dataRoot":"  "})", "manifest.dataRoot is empty"},
        {R"({"sharedOrigin":{"kind":"path"}})", "missing field `hostPath`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        Manifest m = patch_base();
        auto r = manifest_apply_patch(m, *json::parse(c.patch));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // The patch with a valid env change next to the unknown "colour" matters most here: the
        // valid half must not remain in the record.
        EXPECT_EQ(m, patch_base());
    }
}

// --- the store -----------------------------------------------------------

TEST(ManifestStore, PathComesFromTheEnvironmentUnlessEmpty) {
    ScopedEnv env;
    env.unset("CRVN_MANIFEST_PATH");
    EXPECT_EQ(manifest_path(), fsys::path("/etc/corvane/manifest.json"));
    // A variable set to the empty string counts as unset, and the default path applies.
    env.set("CRVN_MANIFEST_PATH", "");
    EXPECT_EQ(manifest_path(), fsys::path("/etc/corvane/manifest.json"));
    env.set("CRVN_MANIFEST_PATH", "/srv/node/m.json");
    EXPECT_EQ(manifest_path(), fsys::path("/srv/node/m.json"));
    // The suffix is added after the full name, giving m.json.lock, and does not replace the
    // extension.
    EXPECT_EQ(manifest_lock_path("/srv/node/m.json"), fsys::path("/srv/node/m.json.lock"));
}

TEST(ManifestStore, WriteReplacesTheFileWithMode0600AndNoTrailingNewline) {
    TempDir dir;
    const auto path = dir.path() / "manifest.json";
    { std::ofstream(path) << "old content\n"; }
    // Starts from a wider mode, so the 0600 checked below must come from the write and cannot be
    // left over from the old file.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const Manifest m = patch_base();
    ASSERT_TRUE(write_manifest_file(m, path));
    const std::string text = slurp(path);
    // The file holds exactly the text the writer returns. Old content that was longer or ended in
    // a newline would show up here.
    EXPECT_EQ(text, manifest_to_text(m));
    EXPECT_TRUE(text.ends_with("}")) << text;
    EXPECT_EQ(mode_of(path), 0600u);
    // Nothing staged is left behind, and no lock file is made by a write.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"manifest.json"});

    // Reads through the store's own loader, so writer and loader are checked against each other on
    // a real file.
    auto back = manifest_from_json(path);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m);
}

TEST(ManifestStore, BareFileNameWritesInTheCurrentDirectory) {
    TempDir dir;
    const auto previous = fsys::current_path();
    fsys::current_path(dir.path());
    // A bare name has no directory part, so the staged file and the final one both have to land in
    // the current directory.
    const auto w = write_manifest_file(patch_base(), "node.json");
    // The directory is changed back before any assertion can leave the test, since the current
    // directory is shared by the whole process and this one is temporary.
    fsys::current_path(previous);
    ASSERT_TRUE(w) << w.error().text();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"node.json"});
    EXPECT_EQ(slurp(dir.path() / "node.json"), manifest_to_text(patch_base()));
}

TEST(ManifestStore, MissingDirectoryIsNeitherLockedNorCreated) {
    TempDir dir;
    const auto path = dir.path() / "absent" / "manifest.json";
    // The lock file would live next to the manifest, so a missing directory makes locking fail
    // with ENOENT instead of creating it.
    auto lock = lock_manifest_file(path);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().code(), ENOENT);
    EXPECT_EQ(lock.error().text(), "No such file or directory (os error 2)");
    // Writing takes no lock here and has to report the missing directory by itself.
    auto w = write_manifest_file(patch_base(), path);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code(), ENOENT);
    EXPECT_FALSE(fsys::exists(dir.path() / "absent"));
    // The failed lock did not keep the process-wide mutex.
    std::filesystem::create_directory(dir.path() / "absent");
    // If the failed attempt had kept the mutex, this call would hang rather than fail. The guard
    // it returns is released at the end of the statement.
    EXPECT_TRUE(lock_manifest_file(path));
}

TEST(ManifestStore, ReadErrors) {
    TempDir dir;
    const auto path = dir.path() / "manifest.json";
    auto missing = manifest_from_json(path);
    ASSERT_FALSE(missing);
    // The system error code is kept, so a caller can tell a missing file from a broken one.
    EXPECT_EQ(missing.error().code(), ENOENT);

    { std::ofstream(path) << R"({"image":"i"})"; }
    auto bad = manifest_from_json(path);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "missing field `dataRoot` at line 1 column 13");
    // Wraps the same fault into one message with a fixed prefix and keeps the position.
    auto message = manifest_load_or_message(path);
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error(), "cannot read manifest: missing field `dataRoot` at line 1 column 13");
}

// The kernel's word that thread `tid` of this process sleeps in system call
// `number`: the first field of its syscall file.
bool sleeps_in(pid_t tid, long number) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long current = -1;
    // For a thread that is not blocked the file holds the word "running", so reading a number
    // fails and the answer is false. A file that cannot be opened gives false in the same way.
    return static_cast<bool>(in >> current) && current == number;
}

// Whether the kernel lists a process waiting for a flock on `file`: lines such
// as "1: -> FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF".
bool flock_waiter_on(const fsys::path& file) {
    struct stat st {};
    // The inode number from this call is what identifies the file in the kernel's list.
    if (::stat(file.c_str(), &st) != 0) return false;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, arrow, kind, advisory, access, pid, device;
        // Lines with fewer than seven fields are skipped. The line of a lock holder has no arrow,
        // so its fields are shifted by one and the next check drops it.
        if (!(fields >> number >> arrow >> kind >> advisory >> access >> pid >> device)) continue;
        if (arrow != "->" || kind != "FLOCK" || pid != std::to_string(::getpid())) continue;
        // The device field ends in the inode after its last colon: "fe:00:1234" gives "1234". The
        // device numbers in front of it are not compared.
        if (device.substr(device.rfind(':') + 1) == std::to_string(st.st_ino)) return true;
    }
    return false;
}

// Takes the manifest lock on a thread of its own. Construction returns once
// the kernel shows that thread waiting (`waiting(tid)`), or once it got through.
class Contender {
public:
    template <class Waiting>
    Contender(const fsys::path& manifest, Waiting waiting) {
        // The path is copied into the thread, so it does not depend on the caller's argument. The
        // thread also uses this object, which is why copying is disabled and the destructor joins.
        thread_ = std::thread([this, manifest] {
            // The id is published before the lock call, so the constructor can start looking at
            // the thread while it blocks.
            tid_ = ::gettid();
            auto g = lock_manifest_file(manifest);
            EXPECT_TRUE(g);
            // Set while the guard is still held. The guard goes at the end of the lambda, so the
            // lock is free again once the thread has been joined.
            acquired_ = true;
        });
        // A tid of 0 means the thread has not started, so there is nothing to look up yet. Waiting
        // for the kernel's evidence avoids a fixed sleep, and the acquired_ branch keeps a broken
        // lock from using up the whole wait.
        EXPECT_TRUE(rt::test::eventually([&] { return acquired_ || (tid_ != 0 && waiting(tid_.load())); }));
    }
    // Joins even if a test leaves early, because destroying a thread that is still joinable ends
    // the program.
    ~Contender() { finish(); }
    Contender(const Contender&) = delete;
    Contender& operator=(const Contender&) = delete;

    bool acquired() const { return acquired_; }
    // Waits until the thread is through; whether it got the lock.
    bool finish() {
        // The check allows a second call, since tests call this themselves and the destructor
        // calls it again.
        if (thread_.joinable()) thread_.join();
        return acquired_;
    }

private:
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> acquired_{false};
    std::thread thread_;
};

TEST(ManifestStore, LockExcludesThreadsAndOtherOpenFiles) {
    TempDir dir;
    const auto path = dir.path() / "manifest.json";
    // Held in an optional so that the lock can be released in the middle of the test with reset().
    std::optional<ManifestLockGuard> first;
    {
        auto g = lock_manifest_file(path);
        ASSERT_TRUE(g) << g.error().text();
        first.emplace(std::move(*g));
    }
    const auto lock_path = dir.path() / "manifest.json.lock";
    // The lock file is private to its owner and stays empty, as only the lock on it matters.
    EXPECT_EQ(mode_of(lock_path), 0600u);
    EXPECT_EQ(fsys::file_size(lock_path), 0u);

    {
        // Another thread of the process queues on the mutex (or the file lock).
        Contender second(path, [](pid_t tid) { return sleeps_in(tid, SYS_futex) || sleeps_in(tid, SYS_flock); });
        // The constructor returned because the thread was seen waiting or because it got through,
        // and this tells the two apart.
        EXPECT_FALSE(second.acquired()) << "a second thread got in while the guard was held";
        // Dropping the guard is what lets the second thread finish. The join on the next line
        // would otherwise never return.
        first.reset();
        EXPECT_TRUE(second.finish());
    }

    // Another holder of the file lock (as another process would be) blocks the next writer.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    // A flock belongs to the open file and not to the process, so this separate descriptor
    // conflicts with the store's own even inside one process.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    {
        // Now only a wait on the file lock counts. No guard is alive in this process, so the mutex
        // is free and the thread must get as far as flock.
        Contender third(path, [&](pid_t) { return flock_waiter_on(lock_path); });
        EXPECT_FALSE(third.acquired()) << "the file lock did not hold the writer back";
        ::close(fd);
        // Closing the descriptor gave up its lock, as no duplicate of it exists, so the waiting
        // thread can go on.
        EXPECT_TRUE(third.finish());
    }
}

}  // namespace
}  // namespace corvane::manifest
