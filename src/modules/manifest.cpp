/*
 * Turns manifest JSON into a typed Manifest and back, and guards, reads, writes and patches the
 * manifest file. Text, parsed documents and bare values all end in one decoder, and one encoder
 * serves the file, the summary and the patch step, so a setting has to be added to both sides. A
 * patch is merged into the encoded form and decoded again, which gives it the same type checks as
 * a file. Loading and writing take no lock themselves: a caller that reads, changes and writes
 * back holds the manifest lock across all three steps.
 */
#include "modules/manifest.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <span>

#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "config.h"
#include "fs/file_io.h"
#include "json/decode.h"
#include "json/parse.h"
#include "json/write.h"

namespace corvane::manifest {

namespace {

using json::Error;
using json::Input;
using json::into;
using json::into_optional;
using json::Presence;

constexpr std::string_view kDefaultManifestPath = "/etc/corvane/manifest.json";

// Faults inside a tagged origin are found on a buffered copy; like the
// controller's decoder, report them at the end of the origin value.
Error at_end_if_unpositioned(Error e, const Input& in) {
    // A position that is already known is more exact and is kept; without an end position either,
    // the error goes out as it came.
    if (e.position()) return e;
    if (auto end = in.end_position()) return Error(e.message(), end);
    return e;
}

std::expected<CacheDisk, Error> decode_cache_disk(Input in) {
    CacheDisk d;
    auto e =
        json::read_record(in, {.name = "CacheDisk", .positional = true},
                          {
                              {"hostPath", Presence::required, into(d.host_path, json::read_string)},
                              {"label", Presence::optional, into_optional(d.label, json::read_string)},
                              {"containerPath", Presence::optional, into_optional(d.container_path, json::read_string)},
                              {"budgetGb", Presence::optional, into_optional(d.budget_gb, json::read_f64)},
                              {"readOnly", Presence::optional, into(d.read_only, json::read_bool)},
                          });
    return json::finish(std::move(e), std::move(d));
}

// The tag is read first because it decides which fields are required: a path origin needs
// hostPath, an nfs origin needs host and export.
std::expected<SharedOrigin, Error> decode_shared_origin(Input in) {
    // The order matters: read_tag's result is compared as an index into this list, 0 for path and
    // otherwise nfs.
    static constexpr std::string_view variants[] = {"path", "nfs"};
    auto which = json::read_tag(in, "SharedOrigin", "kind", variants);
    if (!which) return std::unexpected(which.error());
    // The variant's fields are read without positions, so their faults arrive unpositioned and
    // at_end_if_unpositioned places them at the end of the origin, taken from `in`, which still
    // has positions.
    const Input body = in.without_positions();
    if (*which == 0) {
        PathOrigin p;
        if (auto e = json::read_record(body, {.name = "variant SharedOrigin::Path", .positional = true, .tag = "kind"},
                                       {{"hostPath", Presence::required, into(p.host_path, json::read_string)}}))
            return std::unexpected(at_end_if_unpositioned(*e, in));
        return p;
    }
    NfsOrigin n;
    if (auto e = json::read_record(body, {.name = "variant SharedOrigin::Nfs", .positional = true, .tag = "kind"},
                                   {
                                       {"host", Presence::required, into(n.host, json::read_string)},
                                       {"export", Presence::required, into(n.export_path, json::read_string)},
                                       {"subpath", Presence::optional, into_optional(n.subpath, json::read_string)},
                                       {"nfsPort", Presence::optional, into_optional(n.nfs_port, json::read_u16)},
                                       {"mountPort", Presence::optional, into_optional(n.mount_port, json::read_u16)},
                                       {"uid", Presence::optional, into_optional(n.uid, json::read_u32)},
                                       {"gid", Presence::optional, into_optional(n.gid, json::read_u32)},
                                   }))
        return std::unexpected(at_end_if_unpositioned(*e, in));
    return n;
}

std::expected<PeerServe, Error> decode_peer_serve(Input in) {
    PeerServe p;
    // Both spellings fill one field, so whichever comes second is a repeat of
    // it, refused at its key before its value is looked at, as any repeat is.
    bool rate_seen = false;
    // Both spellings share this reader and its flag. With {"aggregateMiBps": 100,
    // "aggregateMibps": 200} the first call stores 100, and the second returns the duplicate error
    // without reading 200.
    const json::FieldReader rate = [&](Input field) -> std::optional<Error> {
        if (rate_seen) {
            std::optional<json::Position> at;
            // The field is found by the address of its value, not by its name, since either
            // spelling may be the second one. The error then points to the end of that key.
            for (const auto& k : in.keys())
                if (k.value == &field.value()) at = in.position_at(k.key_end);
            return Error("duplicate field `aggregateMiBps`", at);
        }
        rate_seen = true;
        return into(p.aggregate_mibps, json::read_u32)(field);
    };
    const json::Field fields[] = {
        {"enabled", Presence::optional, into(p.enabled, json::read_bool)},
        {"aggregateMiBps", Presence::optional, rate},
        {"maxSessions", Presence::optional, into(p.max_sessions, json::read_u32)},
        // Accepted spelling of aggregateMiBps; never written. Not a slot of
        // the array form, which has the three fields only.
        {"aggregateMibps", Presence::optional, rate},
    };
    // The alias has to stay last in the table, because the array form drops it by cutting the span
    // to three. An array [true, 100, 4] thus fills enabled, aggregateMiBps and maxSessions.
    const std::span<const json::Field> used(fields, in->is_array() ? 3 : 4);
    if (auto e = json::read_record(in, {.name = "PeerServe", .positional = true}, used)) {
        // The alias given twice is caught by the record reader before `rate`
        // sees it, under the alias; a repeat is named by the canonical key.
        if (e->message() == "duplicate field `aggregateMibps`")
            return std::unexpected(Error("duplicate field `aggregateMiBps`", e->position()));
        return std::unexpected(*e);
    }
    return p;
}

std::expected<EvictionPolicy, Error> decode_eviction(Input in) {
    EvictionPolicy p;
    auto e = json::read_record(
        in, {.name = "EvictionPolicy", .positional = true},
        {
            {"allowUnmanaged", Presence::optional, into(p.allow_unmanaged, json::read_bool)},
            {"freeSpaceFloorGb", Presence::optional, into_optional(p.free_space_floor_gb, json::read_f64)},
        });
    return json::finish(std::move(e), std::move(p));
}

// Accepts a string as it stands, without checking its words, or an array of 32-bit indices. An
// empty array gives an empty list, and duplicates are kept. One bad element refuses the whole
// value, so no partial list gets out.
std::expected<Gpus, Error> decode_gpus(Input in) {
    const auto& v = in.value();
    if (v.is_string()) return Gpus(std::string(v.get_string()));
    if (v.is_array()) {
        std::vector<std::uint32_t> list;
        bool ok = true;
        for (const auto& item : v.get_array()) {
            // Boost.JSON has separate kinds for signed and unsigned integers, so both are tested.
            // Indices written by gpus_to_json are unsigned and come back here when a patch is
            // applied. 4294967295 passes; 4294967296, -1 and 1.0 are refused.
            if (item.is_int64() && item.get_int64() >= 0 && item.get_int64() <= 0xFFFFFFFFLL) {
                list.push_back(static_cast<std::uint32_t>(item.get_int64()));
            } else if (item.is_uint64() && item.get_uint64() <= 0xFFFFFFFFULL) {
                list.push_back(static_cast<std::uint32_t>(item.get_uint64()));
            } else {
                ok = false;
                break;
            }
        }
        if (ok) return Gpus(std::move(list));
    }
    return std::unexpected(Error("data did not match any variant of untagged enum Gpus", in.end_position()));
}

std::expected<Manifest, Error> decode_manifest(Input in) {
    Manifest m;
    // Gpus can be text or a list, so it has its own reader, which stores into `m` only after the
    // whole value was accepted.
    const auto gpus_reader = [&m](Input field) -> std::optional<Error> {
        auto g = decode_gpus(field);
        if (!g) return g.error();
        m.gpus = std::move(*g);
        return std::nullopt;
    };
    // The readers hold references into `m`, which must therefore stay in place until the record is
    // read. The table's order also gives the slots of the array form, so a new field put in the
    // middle would shift the later ones. An unknown key is an error, which catches misspelled
    // settings in files and in patches alike.
    auto e = json::read_record(
        in, {.name = "Manifest", .deny_unknown_fields = true, .positional = true},
        {
            {"schemaVersion", Presence::optional, into(m.schema_version, json::read_u32)},
            {"image", Presence::required, into(m.image, json::read_string)},
            {"containerName", Presence::optional, into(m.container_name, json::read_string)},
            {"mode", Presence::optional, into(m.mode, json::read_string)},
            {"cluster", Presence::optional, into(m.cluster, json::read_string)},
            {"networkMode", Presence::optional, into(m.network_mode, json::read_string)},
            {"gpus", Presence::optional, gpus_reader},
            {"restartPolicy", Presence::optional, into(m.restart_policy, json::read_string)},
            {"dataRoot", Presence::required, into(m.data_root, json::read_string)},
            {"cacheDisks", Presence::optional,
             into(m.cache_disks, [](Input i) { return json::read_array(i, decode_cache_disk); })},
            {"sharedOrigin", Presence::optional, into_optional(m.shared_origin, decode_shared_origin)},
            {"sharedOriginInventory", Presence::optional, into(m.shared_origin_inventory, json::read_bool)},
            {"ports", Presence::optional, into(m.ports, [](Input i) { return json::read_map(i, json::read_u16); })},
            {"env", Presence::optional, into(m.env, [](Input i) { return json::read_map(i, json::read_string); })},
            {"secretsRef", Presence::optional,
             into(m.secrets_ref, [](Input i) { return json::read_map(i, json::read_string); })},
            {"ledBinary", Presence::optional, into_optional(m.led_binary, json::read_string)},
            {"peerServe", Presence::optional, into(m.peer_serve, decode_peer_serve)},
            {"eviction", Presence::optional, into(m.eviction, decode_eviction)},
            {"externalRental", Presence::optional, into(m.external_rental, json::read_bool)},
        });
    return json::finish(std::move(e), std::move(m));
}

// Mirrors decode_gpus: text stays a string and a list becomes an array, so an empty list is
// written as [] and not as null.
boost::json::value gpus_to_json(const Gpus& g) {
    if (const auto* text = std::get_if<std::string>(&g)) return boost::json::value(*text);
    boost::json::array a;
    for (std::uint32_t i : std::get<std::vector<std::uint32_t>>(g)) a.emplace_back(i);
    return a;
}

// The kind strings must match the decoder's variants. An absent origin is written as null, and so
// is each unset optional of an nfs origin, which keeps the key visible to readers of the file.
boost::json::value origin_to_json(const std::optional<SharedOrigin>& origin) {
    if (!origin) return nullptr;
    boost::json::object o;
    if (const auto* p = std::get_if<PathOrigin>(&*origin)) {
        o["kind"] = "path";
        o["hostPath"] = p->host_path;
        return o;
    }
    const auto& n = std::get<NfsOrigin>(*origin);
    o["kind"] = "nfs";
    o["host"] = n.host;
    o["export"] = n.export_path;
    o["subpath"] = boost::json::value_from(n.subpath);
    o["nfsPort"] = boost::json::value_from(n.nfs_port);
    o["mountPort"] = boost::json::value_from(n.mount_port);
    o["uid"] = boost::json::value_from(n.uid);
    o["gid"] = boost::json::value_from(n.gid);
    return o;
}

// std::map iterates in key order, so the same settings give the same text whatever order they were
// added in.
template <class V>
boost::json::object map_to_json(const std::map<std::string, V>& m) {
    boost::json::object o;
    for (const auto& [k, v] : m) o[k] = v;
    return o;
}

boost::json::object peer_serve_to_json(const PeerServe& p) {
    boost::json::object o;
    o["enabled"] = p.enabled;
    o["aggregateMiBps"] = p.aggregate_mibps;
    o["maxSessions"] = p.max_sessions;
    return o;
}

// A path ending in a slash has no file name, and a name that is not UTF-8 is not carried over;
// both fall back to manifest.json. For "/etc/corvane/" the lock file becomes
// "/etc/corvane/manifest.json.lock".
std::string lock_or_temp_base_name(const std::filesystem::path& manifest) {
    const std::string name = manifest.filename().string();
    if (name.empty() || !text::is_valid_utf8(name)) return "manifest.json";
    return name;
}

// The mutex is never deleted, so a thread still running while static objects are destroyed at exit
// can go on using it.
std::mutex& manifest_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

// Tells apart the temporary files of writes within one process; the process ID in the name does so
// between processes.
std::atomic<std::uint64_t> g_temp_counter{0};

}  // namespace

// Malformed JSON is reported by the document parser, and a wrong shape or type by the decoder;
// callers get the same error type for both.
std::expected<Manifest, Error> parse_manifest_text(std::string_view text) {
    auto doc = json::parse_document(text);
    if (!doc) return std::unexpected(doc.error());
    return parse_manifest_document(*doc);
}

std::expected<Manifest, Error> parse_manifest_document(const json::Document& document) {
    return decode_manifest(Input(document));
}

std::expected<Manifest, Error> parse_manifest_value(const boost::json::value& value) {
    return decode_manifest(Input(value));
}

// Unset optionals become null, so every disk entry has the same five keys.
boost::json::object cache_disk_to_json(const CacheDisk& d) {
    boost::json::object o;
    o["hostPath"] = d.host_path;
    o["label"] = boost::json::value_from(d.label);
    o["containerPath"] = boost::json::value_from(d.container_path);
    o["budgetGb"] = boost::json::value_from(d.budget_gb);
    o["readOnly"] = d.read_only;
    return o;
}

// Writes every key that decode_manifest knows, defaults included. The patch step relies on this to
// find current values to merge into, and the summary takes its keys from here with at(), which
// throws if one is missing.
boost::json::object manifest_to_json(const Manifest& m) {
    boost::json::object o;
    o["schemaVersion"] = m.schema_version;
    o["image"] = m.image;
    o["containerName"] = m.container_name;
    o["mode"] = m.mode;
    o["cluster"] = m.cluster;
    o["networkMode"] = m.network_mode;
    o["gpus"] = gpus_to_json(m.gpus);
    o["restartPolicy"] = m.restart_policy;
    o["dataRoot"] = m.data_root;
    boost::json::array disks;
    for (const auto& d : m.cache_disks) disks.emplace_back(cache_disk_to_json(d));
    o["cacheDisks"] = std::move(disks);
    o["sharedOrigin"] = origin_to_json(m.shared_origin);
    o["sharedOriginInventory"] = m.shared_origin_inventory;
    o["ports"] = map_to_json(m.ports);
    o["env"] = map_to_json(m.env);
    o["secretsRef"] = map_to_json(m.secrets_ref);
    o["ledBinary"] = boost::json::value_from(m.led_binary);
    o["peerServe"] = peer_serve_to_json(m.peer_serve);
    boost::json::object eviction;
    eviction["allowUnmanaged"] = m.eviction.allow_unmanaged;
    eviction["freeSpaceFloorGb"] = boost::json::value_from(m.eviction.free_space_floor_gb);
    o["eviction"] = std::move(eviction);
    o["externalRental"] = m.external_rental;
    return o;
}

std::string manifest_to_text(const Manifest& m) { return json::to_pretty(manifest_to_json(m)); }

boost::json::object manifest_summary_json(const Manifest& m) {
    // The summary shows the full form's values under the same keys, minus the
    // settings it leaves out and with secret names instead of references.
    boost::json::object full = manifest_to_json(m);
    boost::json::object o;
    // Each value is moved out of `full`, so a key may be listed only once across this loop and the
    // one below. Environment values, the shared origin, the restart policy and eviction stay out.
    for (const char* key : {"schemaVersion", "image", "containerName", "mode", "cluster", "networkMode", "gpus",
                            "dataRoot", "cacheDisks", "ports"})
        o[key] = std::move(full.at(key));
    boost::json::array secret_keys;
    for (const auto& [k, v] : m.secrets_ref) secret_keys.emplace_back(k);
    o["secretKeys"] = std::move(secret_keys);
    for (const char* key : {"ledBinary", "peerServe", "externalRental"}) o[key] = std::move(full.at(key));
    return o;
}

// The environment setting goes before the built-in path and is looked up at each call.
std::filesystem::path manifest_path() {
    if (auto p = main_env_nonempty("CRVN_MANIFEST_PATH")) return *p;
    return std::filesystem::path(kDefaultManifestPath);
}

// The lock is a file beside the manifest because a write puts a new file in the manifest's place;
// a lock on the manifest itself would stay with the replaced file.
std::filesystem::path manifest_lock_path(const std::filesystem::path& manifest) {
    return manifest.parent_path() / (lock_or_temp_base_name(manifest) + ".lock");
}

// The mutex orders the threads of this process and flock orders processes. It blocks until both
// are held, and the guard then owns both. A thread that already holds a guard must not call this
// again, even for another path, because one mutex serves all manifests. An early error return
// releases the mutex.
std::expected<ManifestLockGuard, IoError> lock_manifest_file(const std::filesystem::path& manifest) {
    std::unique_lock lock(manifest_mutex());
    const auto lock_path = manifest_lock_path(manifest);
    // Close-on-exec keeps a program started meanwhile from inheriting the descriptor, which would
    // hold the flock after the guard is gone. The directory has to exist already; only the lock
    // file is created.
    fs::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(IoError::last_os_error());
    if (auto r = fs::flock_retry(fd.get(), LOCK_EX); !r) return std::unexpected(r.error());
    return ManifestLockGuard(std::move(lock), std::move(fd));
}

std::expected<Manifest, IoError> manifest_from_json(const std::filesystem::path& manifest) {
    auto bytes = fs::read_file(manifest);
    if (!bytes) return std::unexpected(bytes.error());
    auto parsed = parse_manifest_text(*bytes);
    // Parse faults are folded into IoError as text, so callers handle an unreadable and a
    // malformed manifest in one way.
    if (!parsed) return std::unexpected(IoError::other(parsed.error().to_string()));
    return std::move(*parsed);
}

std::expected<Manifest, std::string> manifest_load_or_message(const std::filesystem::path& manifest) {
    auto m = manifest_from_json(manifest);
    if (!m) return std::unexpected(fmt::format("cannot read manifest: {}", m.error().text()));
    return std::move(*m);
}

std::expected<void, IoError> write_manifest_file(const Manifest& manifest, const std::filesystem::path& path) {
    auto parent = path.parent_path();
    // A bare file name has no parent path, so the current directory is named explicitly.
    if (parent.empty()) parent = ".";
    // The staged file sits in the manifest's own directory because a rename is atomic only within
    // one file system. For manifest.json, process 42 and the first write, the name is
    // ".manifest.json.42.0.tmp". Relaxed order is enough, since the counter only has to give
    // distinct numbers.
    const auto staged = parent / fmt::format(".{}.{}.{}.tmp", lock_or_temp_base_name(path), ::getpid(),
                                             g_temp_counter.fetch_add(1, std::memory_order_relaxed));
    return fs::atomic_write(path, manifest_to_text(manifest),
                            {.mode = 0600, .staged_path = staged, .create_parent = false});
}

// Merges two levels deep: an object patched onto an object changes single members, and anything
// else, arrays included, replaces the whole value. With ports {"a": 1, "b": 2}, the patch {"a":
// null, "c": 3} leaves {"b": 2, "c": 3}. Work is done on a copy, so `manifest` is unchanged on
// every error.
std::expected<void, std::string> manifest_apply_patch(Manifest& manifest, const boost::json::value& patch) {
    if (!patch.is_object()) return std::unexpected(std::string("patch must be a JSON object"));
    const auto& changes = patch.get_object();
    // Refused by the key alone, whatever its value. The current references still pass through the
    // merge and come out unchanged.
    if (changes.contains("secretsRef")) return std::unexpected(std::string("secretsRef cannot be modified via patch"));
    boost::json::object merged = manifest_to_json(manifest);
    for (const auto& entry : changes) {
        auto* current = merged.if_contains(entry.key());
        // A key not in the encoded form is stored below as given, and the decoder then refuses it
        // as unknown.
        if (current != nullptr && current->is_object() && entry.value().is_object()) {
            auto& inner = current->get_object();
            for (const auto& sub : entry.value().get_object()) {
                // Null removes a member only at this inner level; at the top level it is stored as
                // a value. Removing a peerServe or eviction member brings back that setting's
                // default, while removing a required one, such as an origin's hostPath, makes the
                // decoding fail.
                if (sub.value().is_null())
                    inner.erase(sub.key());
                else
                    inner[sub.key()] = sub.value();
            }
        } else {
            merged[entry.key()] = entry.value();
        }
    }
    auto parsed = parse_manifest_value(merged);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    // Checks what types cannot express, such as a container name of blanks only. The returned name
    // is not needed here.
    if (auto valid = manifest_validate_app_container(*parsed); !valid)
        return std::unexpected(valid.error());
    manifest = std::move(*parsed);
    return {};
}

// Returns the trimmed container name, so " worker " gives "worker", while the manifest keeps its
// own spelling. The first failed check decides the message. Zero sessions are refused even when
// peer serving is disabled.
std::expected<std::string, std::string> manifest_validate_app_container(const Manifest& m) {
    if (text::trim(m.data_root).empty()) return std::unexpected(std::string("manifest.dataRoot is empty"));
    const std::string_view name = text::trim(m.container_name);
    if (name.empty()) return std::unexpected(std::string("manifest.containerName is empty"));
    if (m.peer_serve.max_sessions == 0)
        return std::unexpected(std::string("manifest.peerServe.maxSessions must be positive"));
    return std::string(name);
}

// The manifest path is resolved at each call, so the worker state follows the same environment
// setting as the manifest.
std::expected<WorkerLocalState, IoError> load_worker_state_default() {
    return load_worker_state_for(manifest_path());
}

}  // namespace corvane::manifest
