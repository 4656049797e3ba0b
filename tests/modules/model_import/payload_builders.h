// Import and deletion payloads over one small hub probe reply (one
// repository of two GGUF units) and one raw-weights reply, for tests that
// change one field at a time.
#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "modules/model_import/import_plan.h"
#include "modules/model_import/import_support.h"

namespace corvane::model_import::test_support {

// The ids are computed from the same kind, repository, revision and group key that gguf_unit()
// writes into the unit. A test that changes one of those fields leaves the id standing for the old
// value.
inline const std::string kId1 = import_unit_id("gguf_quant", "org/m", kRev, "a.gguf");
inline const std::string kId2 = import_unit_id("gguf_quant", "org/m", kRev, "b.gguf");
// A raw folder has no repository or revision, so its path takes the second field and the last two
// stay empty. The path must stay equal to canonicalPath in raw_expected().
inline const std::string kRawId = import_unit_id("raw_weights", "/data/m", "", "");

// Returned by value, so a test can refuse a mode in one unit without touching the repository or
// the reply around it.
inline boost::json::object all_modes() {
    return js(R"({"link":{"available":true,"reason":null},"move":{"available":true,"reason":null},
                 "copy":{"available":true,"reason":null}})")
        .as_object();
}

// The sizes add up: 40 weight bytes and 10 shared bytes make the unit's 50, and hub_expected()
// counts two such units as 100.
inline boost::json::object gguf_unit(const std::string& id, std::string_view key) {
    return boost::json::object{{"kind", "gguf_quant"}, {"id", id},           {"label", "Q4_0"},  {"size_bytes", 50},
                               {"modes", all_modes()}, {"hf_repo", "org/m"}, {"revision", kRev}, {"group_key", key},
                               {"weight_bytes", 40},   {"shared_bytes", 10}, {"shard_count", 1}};
}

// A hub probe reply with one repository of two units.
inline boost::json::object hub_expected() {
    // The unit ids stand in the order of the units array below. The 100 bytes are repeated as
    // totalBytes, so a changed size may have to change in the unit, here and in the reply.
    boost::json::object repo{{"hfRepo", "org/m"},
                             {"revision", kRev},
                             {"sizeBytes", 100},
                             {"sourceRelativePath", "hub/models--org--m"},
                             {"unitIds", boost::json::array{kId1, kId2}},
                             {"rootFullyListed", true},
                             {"modes", all_modes()}};
    return boost::json::object{{"kind", "hub_cache"},
                               {"canonicalPath", "/data/hubs"},
                               {"repoCount", 1},
                               {"totalBytes", 100},
                               {"sourceOwnership", "external"},
                               {"suggestedSlug", nullptr},
                               {"repositories", boost::json::array{repo}},
                               {"units", boost::json::array{gguf_unit(kId1, "a.gguf"), gguf_unit(kId2, "b.gguf")}},
                               {"modes", all_modes()}};
}

// The repositories array is empty although repoCount is 1, so repo_of(), which takes element 0,
// must not be used on a raw payload.
inline boost::json::object raw_expected() {
    boost::json::object unit{
        {"kind", "raw_weights"}, {"id", kRawId}, {"label", "m"}, {"size_bytes", 8}, {"modes", all_modes()}};
    return boost::json::object{{"kind", "raw_weights"},
                               {"canonicalPath", "/data/m"},
                               {"repoCount", 1},
                               {"totalBytes", 8},
                               {"sourceOwnership", "external"},
                               {"suggestedSlug", "m"},
                               {"repositories", boost::json::array{}},
                               {"units", boost::json::array{unit}},
                               {"modes", all_modes()}};
}

inline boost::json::object hub_import() {
    return boost::json::object{{"operationId", "op-1"},
                               {"path", "/data/hubs"},
                               {"mode", "copy"},
                               {"expected", hub_expected()},
                               {"selectedUnitIds", boost::json::array{kId1}}};
}

inline boost::json::object raw_import() {
    return boost::json::object{
        {"operationId", "op-1"}, {"path", "/data/m"},          {"mode", "copy"},
        {"slug", "m"},           {"expected", raw_expected()}, {"selectedUnitIds", boost::json::array{kRawId}}};
}

// The three helpers return references into p, valid until that part of the payload is replaced. A
// missing or wrongly typed member makes the conversion throw.
inline boost::json::object& expected_of(boost::json::object& p) { return p["expected"].as_object(); }
inline boost::json::object& repo_of(boost::json::object& p) {
    return expected_of(p)["repositories"].as_array()[0].as_object();
}
// The index is not checked: 0 and 1 exist in a hub payload, just 0 in a raw one.
inline boost::json::object& unit_of(boost::json::object& p, std::size_t i) {
    return expected_of(p)["units"].as_array()[i].as_object();
}

}  // namespace corvane::model_import::test_support
