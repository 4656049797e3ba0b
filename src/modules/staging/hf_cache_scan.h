// "cmd:scan_model_caches": Hugging Face hub caches on this host that the
// worker does not manage, found in a fixed set of usual places, so an
// operator can pick one to import or to use as the local models folder.
//
//   {"caches": [{"path", "repoCount", "totalGb", "writable", "ownerUid"}]}
//
// Places the node browse policy refuses, places that cannot be read and
// names that are not text are passed over without a word; the command does
// not fail.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "framework/module.h"
#include "modules/cache/paths.h"

namespace corvane::staging {

inline constexpr std::size_t kHomeEntriesScanned = 64;
inline constexpr std::size_t kCacheScanRecordLimit = 32;

// In order: "/root/.cache/huggingface", "/var/lib/corvane/hf-cache", the
// first kHomeEntriesScanned entries the listing of `home` yields, each
// joined with ".cache/huggingface" and then sorted by components, then
// HF_HOME and HF_HUB_CACHE when set to non-empty text.
// Blocking: lists `home`.
std::vector<std::string> hf_cache_places_blocking(const std::filesystem::path& home = "/home");

// The reply for these places, leaving out the roots `paths` manages.
// Blocking: walks directories and creates a short-lived probe file in each
// reported root.
boost::json::object hf_cache_scan_blocking(const cache::ModelCachePaths& paths, const std::vector<std::string>& places);

boost::asio::awaitable<ModuleResult> scan_model_caches(boost::json::value payload,
                                                       std::shared_ptr<const ModuleContext> context);

}  // namespace corvane::staging
