/*
 * Converts the folder probe's response between its structs and JSON, in both directions. The
 * *_json functions build the value from the inside out, and decode_probe_response reads it back
 * through the nested read_* functions. Both directions use the same name tables for enums but
 * spell the object keys separately, so a key changed on one side has to be changed on the other.
 * Keys are camelCase in the response and its repositories, but snake_case inside a unit.
 */
#include "modules/model_import/probe_response.h"

#include <array>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace corvane::model_import {

namespace bj = boost::json;

namespace {

// Position is the link between enum and text in these tables: writers index them with the enum's
// value and readers cast the found index back, so index 1 here stands for "hub_repository" both
// ways. A new enumerator needs its name at the matching position, since the lookup has no bounds
// check.
constexpr std::array<std::string_view, 3> kKindNames{"hub_cache", "hub_repository", "raw_weights"};
constexpr std::array<std::string_view, 3> kOwnershipNames{"managed", "referenced", "external"};
constexpr std::array<std::string_view, 3> kUnitKindNames{"repository", "gguf_quant", "raw_weights"};

template <class Enum, std::size_t N>
auto enum_reader(const std::array<std::string_view, N>& names) {
    // Captures the table by reference, so `names` must outlive the returned reader. The tables
    // above do, being namespace-scope constants.
    return [&names](json::Input in) -> std::expected<Enum, json::Error> {
        auto index = json::read_variant(in, names);
        if (!index) return std::unexpected(std::move(index.error()));
        return static_cast<Enum>(*index);
    };
}

// Accepts an object without "reason", although availability_json writes that key even when there
// is no reason.
std::expected<ModeAvailability, json::Error> read_mode_availability(json::Input in) {
    ModeAvailability m;
    auto e =
        json::read_record(in, {.name = "ModeAvailability", .positional = true},
                          {{"available", json::Presence::required, json::into(m.available, json::read_bool)},
                           {"reason", json::Presence::optional, json::into_optional(m.reason, json::read_string)}});
    return json::finish(std::move(e), std::move(m));
}

std::expected<ProbeModes, json::Error> read_probe_modes(json::Input in) {
    ProbeModes m;
    auto e = json::read_record(in, {.name = "ProbeModes", .positional = true},
                               {{"link", json::Presence::required, json::into(m.link, read_mode_availability)},
                                {"move", json::Presence::required, json::into(m.move, read_mode_availability)},
                                {"copy", json::Presence::required, json::into(m.copy, read_mode_availability)}});
    return json::finish(std::move(e), std::move(m));
}

std::expected<std::vector<std::string>, json::Error> read_strings(json::Input in) {
    return json::read_array(in, json::read_string);
}

std::expected<ProbeImportUnit, json::Error> read_unit(json::Input in) {
    // The kind has to be known first, because it decides which further fields are required.
    auto tag = json::read_tag(in, "ProbeImportUnit", "kind", kUnitKindNames);
    if (!tag) return std::unexpected(std::move(tag.error()));
    ProbeImportUnit u;
    u.kind = static_cast<UnitKind>(*tag);
    // Named after the kind that was found, for example "gguf_quant" for index 1, rather than after
    // the struct.
    const json::Record record{.name = kUnitKindNames[*tag], .tag = "kind"};
    // Fields common to the three kinds. It is a vector because the list grows with the kind; the
    // readers write straight into `u`, which therefore has to stay in place until read_record is
    // done.
    std::vector<json::Field> fields{
        {"id", json::Presence::required, json::into(u.id, json::read_string)},
        {"label", json::Presence::required, json::into(u.label, json::read_string)},
        {"size_bytes", json::Presence::required, json::into(u.size_bytes, json::read_u64)},
        {"modes", json::Presence::required, json::into(u.modes, read_probe_modes)},
    };
    // A repository and a quant both name their hub repo and revision. For raw weights the two
    // members keep their initial values.
    if (u.kind != UnitKind::RawWeights) {
        fields.push_back({"hf_repo", json::Presence::required, json::into(u.hf_repo, json::read_string)});
        fields.push_back({"revision", json::Presence::required, json::into(u.revision, json::read_string)});
    }
    // Only a quant carries these, so a "gguf_quant" unit requires ten fields besides its kind, a
    // "repository" six and a "raw_weights" four.
    if (u.kind == UnitKind::GgufQuant) {
        fields.push_back({"group_key", json::Presence::required, json::into(u.group_key, json::read_string)});
        fields.push_back({"weight_bytes", json::Presence::required, json::into(u.weight_bytes, json::read_u64)});
        fields.push_back({"shared_bytes", json::Presence::required, json::into(u.shared_bytes, json::read_u64)});
        fields.push_back({"shard_count", json::Presence::required, json::into(u.shard_count, json::read_u64)});
    }
    auto e = json::read_record(in.without_positions(), record, fields);
    return json::finish(std::move(e), std::move(u));
}

// The keys must match probe_repository_json one for one, since all of them are required: one
// dropped by the writer would make its output unreadable here.
std::expected<ProbeRepository, json::Error> read_repository(json::Input in) {
    ProbeRepository r;
    auto e = json::read_record(
        in, {.name = "ProbeRepository", .positional = true},
        {{"hfRepo", json::Presence::required, json::into(r.hf_repo, json::read_string)},
         {"revision", json::Presence::required, json::into(r.revision, json::read_string)},
         {"sizeBytes", json::Presence::required, json::into(r.size_bytes, json::read_u64)},
         {"sourceRelativePath", json::Presence::required, json::into(r.source_relative_path, json::read_string)},
         {"unitIds", json::Presence::required, json::into(r.unit_ids, read_strings)},
         {"rootFullyListed", json::Presence::required, json::into(r.root_fully_listed, json::read_bool)},
         {"modes", json::Presence::required, json::into(r.modes, read_probe_modes)}});
    return json::finish(std::move(e), std::move(r));
}

bj::object availability_json(const ModeAvailability& m) {
    bj::object out;
    out["available"] = m.available;
    // An absent reason is written as null instead of being left out, so the object has the same
    // two keys in either case.
    if (m.reason)
        out["reason"] = *m.reason;
    else
        out["reason"] = nullptr;
    return out;
}

}  // namespace

std::string_view source_kind_text(ImportSourceKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string_view ownership_text(SourceOwnership ownership) {
    return kOwnershipNames[static_cast<std::size_t>(ownership)];
}

// These words equal the keys used by probe_modes_json. Copy leaves the switch and shares the final
// return, which also answers a value outside the enumerators.
std::string_view mode_wire_text(ImportMode mode) {
    switch (mode) {
        case ImportMode::Link: return "link";
        case ImportMode::Move: return "move";
        case ImportMode::Copy: break;
    }
    return "copy";
}

// Takes the same path as mode_wire_text but returns the capitalised word, so it must not be used
// where the JSON spelling is expected.
std::string_view mode_message_text(ImportMode mode) {
    switch (mode) {
        case ImportMode::Link: return "Link";
        case ImportMode::Move: return "Move";
        case ImportMode::Copy: break;
    }
    return "Copy";
}

// The reason is dropped when the mode is available: (true, "x") gives no reason, while (false,
// "x") keeps its own copy of "x". Callers can thus pass a reason without testing first.
ModeAvailability mode_availability(bool available, std::string_view reason) {
    if (available) return {true, std::nullopt};
    return {false, std::string(reason)};
}

// Returns a reference into this object, so the result must not outlive it. A value outside the
// enumerators yields `copy`, as in mode_wire_text.
const ModeAvailability& ProbeModes::of(ImportMode mode) const {
    switch (mode) {
        case ImportMode::Link: return link;
        case ImportMode::Move: return move;
        case ImportMode::Copy: break;
    }
    return copy;
}

bj::value probe_modes_json(const ProbeModes& modes) {
    bj::object out;
    out["link"] = availability_json(modes.link);
    out["move"] = availability_json(modes.move);
    out["copy"] = availability_json(modes.copy);
    return out;
}

// Writes fields in widening steps and returns as soon as the kind has no more, mirroring the field
// lists in read_unit. The order of the tests matters: raw weights must leave before the repo
// fields, and a repository before the quant fields.
bj::value probe_unit_json(const ProbeImportUnit& unit) {
    bj::object out;
    out["kind"] = kUnitKindNames[static_cast<std::size_t>(unit.kind)];
    out["id"] = unit.id;
    out["label"] = unit.label;
    out["size_bytes"] = unit.size_bytes;
    out["modes"] = probe_modes_json(unit.modes);
    if (unit.kind == UnitKind::RawWeights) return out;
    out["hf_repo"] = unit.hf_repo;
    out["revision"] = unit.revision;
    if (unit.kind == UnitKind::Repository) return out;
    out["group_key"] = unit.group_key;
    out["weight_bytes"] = unit.weight_bytes;
    out["shared_bytes"] = unit.shared_bytes;
    out["shard_count"] = unit.shard_count;
    return out;
}

bj::value probe_repository_json(const ProbeRepository& repository) {
    bj::object out;
    out["hfRepo"] = repository.hf_repo;
    out["revision"] = repository.revision;
    out["sizeBytes"] = repository.size_bytes;
    out["sourceRelativePath"] = repository.source_relative_path;
    // Starts as an empty array, so a repository without units writes [] and not null, and the
    // required "unitIds" is still there for the reader.
    bj::array ids;
    for (const auto& id : repository.unit_ids) ids.emplace_back(id);
    out["unitIds"] = std::move(ids);
    out["rootFullyListed"] = repository.root_fully_listed;
    out["modes"] = probe_modes_json(repository.modes);
    return out;
}

bj::value probe_response_json(const ProbeModelFolderResponse& response) {
    bj::object out;
    out["kind"] = source_kind_text(response.kind);
    out["canonicalPath"] = response.canonical_path;
    out["repoCount"] = response.repo_count;
    out["totalBytes"] = response.total_bytes;
    out["sourceOwnership"] = ownership_text(response.source_ownership);
    // The key is written in both cases, with null for no suggestion.
    if (response.suggested_slug)
        out["suggestedSlug"] = *response.suggested_slug;
    else
        out["suggestedSlug"] = nullptr;
    // Both lists keep the order of the response's vectors, and an empty one is written as [].
    bj::array repositories;
    for (const auto& r : response.repositories) repositories.push_back(probe_repository_json(r));
    out["repositories"] = std::move(repositories);
    bj::array units;
    for (const auto& u : response.units) units.push_back(probe_unit_json(u));
    out["units"] = std::move(units);
    out["modes"] = probe_modes_json(response.modes);
    return out;
}

// Fills a local response field by field and hands it to json::finish together with the outcome of
// the read, so a caller gets either an error or a whole response. repoCount and totalBytes are
// taken as sent and are not compared with the lists.
std::expected<ProbeModelFolderResponse, json::Error> decode_probe_response(json::Input in) {
    ProbeModelFolderResponse r;
    auto read_repositories = [](json::Input i) { return json::read_array(i, read_repository); };
    auto read_units = [](json::Input i) { return json::read_array(i, read_unit); };
    auto e = json::read_record(
        in, {.name = "ProbeModelFolderResponse", .positional = true},
        {{"kind", json::Presence::required, json::into(r.kind, enum_reader<ImportSourceKind>(kKindNames))},
         {"canonicalPath", json::Presence::required, json::into(r.canonical_path, json::read_string)},
         {"repoCount", json::Presence::required, json::into(r.repo_count, json::read_u64)},
         {"totalBytes", json::Presence::required, json::into(r.total_bytes, json::read_u64)},
         {"sourceOwnership", json::Presence::required,
          json::into(r.source_ownership, enum_reader<SourceOwnership>(kOwnershipNames))},
         {"suggestedSlug", json::Presence::positional, json::into_optional(r.suggested_slug, json::read_string)},
         {"repositories", json::Presence::required, json::into(r.repositories, read_repositories)},
         {"units", json::Presence::required, json::into(r.units, read_units)},
         {"modes", json::Presence::required, json::into(r.modes, read_probe_modes)}});
    return json::finish(std::move(e), std::move(r));
}

}  // namespace corvane::model_import
