/*
 * Turns command payloads into typed records and checks their meaning. The decoders settle only the
 * shape: field names, types and which fields must be there. validate_import and validate_delete
 * then run on the decoded record, checking the path, the agreement of the echoed probe with
 * itself, and the selection against the probe's units. These inner checks return plain text, which
 * refuse() turns into a bad-payload error, and the first failure is the one reported.
 */
#include "modules/model_import/payloads.h"

#include <array>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "json/decode.h"
#include "modules/cache/hub.h"
#include "modules/model_import/preflight.h"

namespace corvane::model_import {

namespace {

// 2^53 - 1, or 9007199254740991: up to here a double holds every whole number exactly, so a size
// survives readers that keep JSON numbers as doubles.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;
// read_mode casts a name's position to ImportMode, so this order has to follow the enumerators.
constexpr std::array<std::string_view, 3> kModeNames{"link", "move", "copy"};
constexpr std::string_view kRawInconsistent = "raw weights require one anonymous expected repository";
constexpr std::string_view kHubInconsistent = "expected Hugging Face repository plan is inconsistent";

std::expected<ImportMode, json::Error> read_mode(json::Input in) {
    auto index = json::read_variant(in, kModeNames);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<ImportMode>(*index);
}

std::expected<std::vector<std::string>, json::Error> read_strings(json::Input in) {
    return json::read_array(in, json::read_string);
}

bool is_hex(char c, bool lower_only) {
    if (c >= '0' && c <= '9') return true;
    if (c >= 'a' && c <= 'f') return true;
    return !lower_only && c >= 'A' && c <= 'F';
}

// A sha256 digest is 32 bytes, so 64 hex digits. Allowing one case only gives each digest a single
// spelling, so ids can be compared as plain strings.
bool is_lower_sha256(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!is_hex(c, true)) return false;
    return true;
}

// Takes 40 digits (the length of a SHA-1) or 64 (a SHA-256), in either case, unlike unit ids.
bool is_revision(std::string_view s) {
    if (s.size() != 40 && s.size() != 64) return false;
    for (char c : s)
        if (!is_hex(c, false)) return false;
    return true;
}

std::unexpected<ModuleError> refuse(std::string text) {
    return std::unexpected(ModuleError::bad_payload(std::move(text)));
}

// The first pass compares count and byte sum with the totals the probe states, the second checks
// each repository's fields. All failures give the same text.
std::expected<void, std::string> check_hub_consistency(const ProbeModelFolderResponse& e) {
    const std::unexpected<std::string> inconsistent{std::string(kHubInconsistent)};
    if (e.repositories.empty() || e.repositories.size() != e.repo_count) return inconsistent;
    std::uint64_t sum = 0;
    for (const auto& r : e.repositories) {
        // Tests for overflow before adding. With sum at 2^64 - 10 there is room for 9 more, so a
        // size of 20 is refused instead of wrapping the sum round to 10, which could then match a
        // small total.
        if (r.size_bytes > std::numeric_limits<std::uint64_t>::max() - sum) return inconsistent;
        sum += r.size_bytes;
    }
    if (sum != e.total_bytes) return inconsistent;
    for (const auto& r : e.repositories) {
        if (text::trim(r.hf_repo).empty()) return inconsistent;
        // The id names a folder in the hub: one component, no NUL that would
        // cut the path short.
        if (!cache::validate_canonical_relative_path(cache::hf_repo_folder_name(r.hf_repo), "repository folder"))
            return inconsistent;
        if (!is_revision(r.revision)) return inconsistent;
        if (r.size_bytes > kMaxSafeInteger) return inconsistent;
        if (r.unit_ids.empty()) return inconsistent;
        // "." stands for the source itself and needs no check. Any other value is joined onto the
        // source by folder_of, so it has to be a canonical relative path.
        if (r.source_relative_path != "." &&
            !cache::validate_canonical_relative_path(r.source_relative_path, "repository source path"))
            return inconsistent;
    }
    return {};
}

}  // namespace

// The field readers write into p as they go, so after an error p may be partly filled;
// decoded_payload gets the error and p together and makes the result.
std::expected<ProbeModelFolderPayload, ModuleError> decode_probe_payload(const boost::json::value& payload) {
    ProbeModelFolderPayload p;
    auto error =
        json::read_record(payload, {.name = "ProbeModelFolderPayload", .deny_unknown_fields = true, .positional = true},
                          {{"path", json::Presence::required, json::into(p.path, json::read_string)}});
    return decoded_payload(std::move(error), std::move(p));
}

// slug and expectedRootSha256 are read as optionals because whether they belong depends on the
// kind of source, which validate_import judges once everything is decoded.
std::expected<ImportModelFolderPayload, ModuleError> decode_import_payload(const boost::json::value& payload) {
    ImportModelFolderPayload p;
    auto error = json::read_record(
        payload, {.name = "ImportModelFolderPayload", .deny_unknown_fields = true, .positional = true},
        {{"operationId", json::Presence::required, json::into(p.operation_id, json::read_string)},
         {"path", json::Presence::required, json::into(p.path, json::read_string)},
         {"mode", json::Presence::required, json::into(p.mode, read_mode)},
         {"slug", json::Presence::positional, json::into_optional(p.slug, json::read_string)},
         {"expectedRootSha256", json::Presence::positional,
          json::into_optional(p.expected_root_sha256, json::read_string)},
         {"expected", json::Presence::required, json::into(p.expected, decode_probe_response)},
         {"selectedUnitIds", json::Presence::required, json::into(p.selected_unit_ids, read_strings)}});
    return decoded_payload(std::move(error), std::move(p));
}

std::expected<DeleteModelFolderUnitsPayload, ModuleError> decode_delete_payload(const boost::json::value& payload) {
    DeleteModelFolderUnitsPayload p;
    auto error = json::read_record(
        payload, {.name = "DeleteModelFolderUnitsPayload", .deny_unknown_fields = true, .positional = true},
        {{"path", json::Presence::required, json::into(p.path, json::read_string)},
         {"expected", json::Presence::required, json::into(p.expected, decode_probe_response)},
         {"selectedUnitIds", json::Presence::required, json::into(p.selected_unit_ids, read_strings)}});
    return decoded_payload(std::move(error), std::move(p));
}

std::expected<CancelModelImportPayload, ModuleError> decode_cancel_payload(const boost::json::value& payload) {
    CancelModelImportPayload p;
    auto error = json::read_record(
        payload, {.name = "CancelModelImportPayload", .deny_unknown_fields = true, .positional = true},
        {{"operationId", json::Presence::required, json::into(p.operation_id, json::read_string)}});
    return decoded_payload(std::move(error), std::move(p));
}

// The limit counts bytes, so a non-ASCII letter uses up more than one. Trimming only serves to
// detect a blank id: " a" passes as it is and is a different operation from "a".
std::expected<void, std::string> validate_operation_id(std::string_view operation_id) {
    if (operation_id.size() > kMaxOperationIdBytes || text::trim(operation_id).empty())
        return std::unexpected("operationId must contain 1 to 128 characters");
    return {};
}

std::expected<void, std::string> validate_expected_consistency(const ProbeModelFolderResponse& e) {
    if (e.kind == ImportSourceKind::RawWeights) {
        // Raw weights have no repository record, yet count as one repository with a single unit
        // that carries the whole size: a total of 500 bytes needs a unit of 500. The unit count is
        // tested before front(), which must not be called on an empty list.
        if (e.repo_count != 1 || !e.repositories.empty() || e.units.size() != 1 ||
            e.units.front().kind != UnitKind::RawWeights || e.units.front().size_bytes != e.total_bytes)
            return std::unexpected(std::string(kRawInconsistent));
        return {};
    }
    return check_hub_consistency(e);
}

// Checks the unit ids, then the selection, then the mode if one is given, and last that units and
// repositories refer to each other. Later steps rely on the sets built by earlier ones, so the
// order matters. The sets hold views into `e` and `selected` and must not outlive them.
std::expected<void, std::string> validate_units_and_selection(const ProbeModelFolderResponse& e,
                                                              const std::vector<std::string>& selected,
                                                              std::optional<ImportMode> mode) {
    if (e.units.empty() || e.units.size() > kMaxImportUnits)
        return std::unexpected(fmt::format("expected import units must contain 1 to {} entries", kMaxImportUnits));
    std::set<std::string_view> ids;
    for (const auto& u : e.units) {
        // insert() reports false for an id already in the set, which is how duplicates are found.
        if (!is_lower_sha256(u.id) || u.size_bytes > kMaxSafeInteger || !ids.insert(u.id).second)
            return std::unexpected("expected import unit ids must be unique lowercase sha256 digests");
    }
    std::set<std::string_view> chosen;
    bool selection_ok = !selected.empty();
    // For units a and b, selecting a twice fails at the second insert, selecting c fails the
    // lookup, and an empty selection has already started out as false.
    for (const auto& id : selected) selection_ok = selection_ok && ids.contains(id) && chosen.insert(id).second;
    if (!selection_ok)
        return std::unexpected("selectedUnitIds must be a non-empty unique subset of the preflight units");

    // A delete passes no mode and skips this block. For an import only the selected units need to
    // support the mode; the others may lack it.
    if (mode) {
        for (const auto& u : e.units) {
            if (!chosen.contains(u.id)) continue;
            const ModeAvailability& availability = u.modes.of(*mode);
            if (availability.available) continue;
            // A reason recorded in the probe is more specific than the general text, so it is
            // preferred.
            if (availability.reason) return std::unexpected(*availability.reason);
            return std::unexpected(fmt::format("selected import mode {} is unavailable", mode_message_text(*mode)));
        }
        if (*mode == ImportMode::Move) {
            // A move takes a whole repository or leaves it alone: of three units, picking none or
            // all three passes, picking one or two is refused. is_selected in the move
            // reconciliation depends on this.
            for (const auto& r : e.repositories) {
                std::size_t picked = 0;
                for (const auto& id : r.unit_ids) picked += chosen.contains(id) ? 1 : 0;
                if (picked != 0 && picked != r.unit_ids.size())
                    return std::unexpected(fmt::format("move requires every import unit of repository {}", r.hf_repo));
            }
        }
    }
    // The single raw unit belongs to no repository, so there is nothing to match it with.
    if (e.kind == ImportSourceKind::RawWeights) return {};

    const std::unexpected<std::string> mismatch{"expected import units do not match their repositories"};
    std::set<std::string_view> listed;
    for (const auto& r : e.repositories) {
        for (const auto& id : r.unit_ids) {
            // The set spans all repositories, so an id listed twice is caught within one
            // repository as well as across two.
            if (!listed.insert(id).second) return mismatch;
            const auto unit =
                std::find_if(e.units.begin(), e.units.end(), [&](const ProbeImportUnit& u) { return u.id == id; });
            if (unit == e.units.end() || unit->hf_repo != r.hf_repo || unit->revision != r.revision) return mismatch;
        }
    }
    // The loop proved that each listed id is a known unit; this proves the reverse, that no unit
    // is left without a repository. Units a, b and c with only a and b listed are refused.
    if (listed != ids) return mismatch;
    return {};
}

std::expected<void, ModuleError> validate_import(const ImportModelFolderPayload& p) {
    if (auto ok = validate_operation_id(p.operation_id); !ok) return refuse(std::move(ok.error()));
    if (auto ok = validate_requested_path(p.path); !ok) return refuse(std::move(ok.error()));
    // The text must match exactly: a link or another spelling that leads to the same folder is
    // refused too.
    if (p.path != p.expected.canonical_path)
        return refuse("path must equal the canonical path returned by the preflight");
    // Must come before the unit checks are relied on: those assume the repository list fits the
    // source kind.
    if (auto ok = validate_expected_consistency(p.expected); !ok) return refuse(std::move(ok.error()));
    if (auto ok = validate_units_and_selection(p.expected, p.selected_unit_ids, p.mode); !ok)
        return refuse(std::move(ok.error()));
    // A slug and a root digest apply to raw weights only, so a hub import carrying either is
    // refused, not accepted with the field ignored.
    if (p.expected.kind != ImportSourceKind::RawWeights) {
        if (p.slug || p.expected_root_sha256)
            return refuse("Hugging Face imports require their probed repository plan and no slug");
        return {};
    }
    if (!p.slug) return refuse("slug is required for raw weights");
    // The normalizing rule serves as a test: a slug passes only if the rule leaves it unchanged.
    // It is never rewritten here, so the sender knows the exact name in use. The length is tested
    // first, which keeps overlong text away from the rule.
    if (p.slug->size() > kMaxSlugBytes || suggest_import_slug(*p.slug) != *p.slug)
        return refuse("slug must already be normalized by the private model rule");
    // The digest may be left out. Only its form is checked here; nothing is compared with the
    // files.
    if (p.expected_root_sha256 && !is_lower_sha256(*p.expected_root_sha256))
        return refuse("expectedRootSha256 must be a lowercase sha256 digest");
    return {};
}

std::expected<void, ModuleError> validate_delete(const DeleteModelFolderUnitsPayload& p) {
    if (auto ok = validate_requested_path(p.path); !ok) return refuse(std::move(ok.error()));
    if (p.path != p.expected.canonical_path)
        return refuse("path must equal the canonical path returned by the cleanup probe");
    // Comes before the consistency checks, so a read-only source is given as the reason even when
    // the probe has other faults.
    if (p.expected.source_ownership == SourceOwnership::Referenced)
        return refuse("referenced cache sources are read-only");
    if (auto ok = validate_expected_consistency(p.expected); !ok) return refuse(std::move(ok.error()));
    // Without a mode the whole-repository rule does not apply, so a delete may pick single units
    // of a repository.
    if (auto ok = validate_units_and_selection(p.expected, p.selected_unit_ids, std::nullopt); !ok)
        return refuse(std::move(ok.error()));
    return {};
}

}  // namespace corvane::model_import
