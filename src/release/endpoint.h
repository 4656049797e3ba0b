// Where signed release artifacts are fetched from.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rt/guarded.h"

namespace corvane {
struct ModuleContext;
}

namespace corvane::release {

// Where worker releases are downloaded from, as the last registration
// acknowledgement gave it (trailing "/" removed); none until then.
rt::RwGuarded<std::optional<std::string>>& controller_release_base();

// The first that gives a value: `configured` (the release URL variable) with
// trailing "/" removed when not empty; `announced` as it is; the first
// controller URL turned into "{http(s) origin and path before /ws/}/api/releases".
std::optional<std::string> release_endpoint_from(std::optional<std::string_view> configured,
                                                 std::optional<std::string_view> announced,
                                                 std::span<const std::string> controller_urls);

// The release endpoint for this session, computed on every call from
// CRVN_CONTROLLER_RELEASE_URL, the base the controller last announced (none
// when its lock is poisoned) and the session's controller configuration.
std::optional<std::string> release_endpoint_url(const ModuleContext& context);

}  // namespace corvane::release
