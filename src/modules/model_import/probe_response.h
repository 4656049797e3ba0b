// The probe response of a model folder: what kind of folder it is, its
// repositories and import units, and which import modes each can use. The
// probe command returns it, and later commands take it back unchanged as
// `expected`, so it has one encoder and one decoder here; two responses are
// compared on their decoded records, never as raw JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "json/decode.h"

namespace corvane::model_import {

enum class ImportSourceKind { HubCache, HubRepository, RawWeights };
enum class SourceOwnership { Managed, Referenced, External };
enum class ImportMode { Link, Move, Copy };
enum class UnitKind { Repository, GgufQuant, RawWeights };

// "hub_cache", "hub_repository", "raw_weights".
std::string_view source_kind_text(ImportSourceKind kind);
// "managed", "referenced", "external".
std::string_view ownership_text(SourceOwnership ownership);
// "link", "move", "copy": the wire form.
std::string_view mode_wire_text(ImportMode mode);
// "Link", "Move", "Copy": the form used in messages.
std::string_view mode_message_text(ImportMode mode);

struct ModeAvailability {
    bool available = false;
    // Null exactly when available.
    std::optional<std::string> reason;
    friend bool operator==(const ModeAvailability&, const ModeAvailability&) = default;
};

// Available with no reason, or unavailable with `reason`.
ModeAvailability mode_availability(bool available, std::string_view reason);

struct ProbeModes {
    ModeAvailability link;
    ModeAvailability move;
    ModeAvailability copy;
    const ModeAvailability& of(ImportMode mode) const;
    friend bool operator==(const ProbeModes&, const ProbeModes&) = default;
};

// One importable unit. The hub members are empty for a raw unit and the GGUF
// members zero for the other kinds.
struct ProbeImportUnit {
    UnitKind kind = UnitKind::Repository;
    std::string id;
    std::string label;
    std::uint64_t size_bytes = 0;
    ProbeModes modes;
    std::string hf_repo;
    std::string revision;
    std::string group_key;
    std::uint64_t weight_bytes = 0;
    std::uint64_t shared_bytes = 0;
    std::uint64_t shard_count = 0;
    friend bool operator==(const ProbeImportUnit&, const ProbeImportUnit&) = default;
};

struct ProbeRepository {
    std::string hf_repo;
    std::string revision;
    std::uint64_t size_bytes = 0;
    std::string source_relative_path;
    std::vector<std::string> unit_ids;
    bool root_fully_listed = false;
    ProbeModes modes;
    friend bool operator==(const ProbeRepository&, const ProbeRepository&) = default;
};

struct ProbeModelFolderResponse {
    ImportSourceKind kind = ImportSourceKind::RawWeights;
    std::string canonical_path;
    std::uint64_t repo_count = 0;
    std::uint64_t total_bytes = 0;
    SourceOwnership source_ownership = SourceOwnership::External;
    std::optional<std::string> suggested_slug;
    std::vector<ProbeRepository> repositories;
    std::vector<ProbeImportUnit> units;
    ProbeModes modes;
    friend bool operator==(const ProbeModelFolderResponse&, const ProbeModelFolderResponse&) = default;
};

boost::json::value probe_modes_json(const ProbeModes& modes);
boost::json::value probe_unit_json(const ProbeImportUnit& unit);
boost::json::value probe_repository_json(const ProbeRepository& repository);
// Keys in the fixed order of the reply.
boost::json::value probe_response_json(const ProbeModelFolderResponse& response);

// Reads a response echoed by the controller: every key required except
// suggestedSlug and reason (missing reads as null), unknown keys skipped,
// tags and enumerated values checked.
std::expected<ProbeModelFolderResponse, json::Error> decode_probe_response(json::Input in);

}  // namespace corvane::model_import
