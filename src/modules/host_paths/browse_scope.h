// The fixed node browse policy: which absolute paths the controller may open
// and which it may choose as a folder. The host module's commands apply it,
// and so do the manifest's host-path settings and the staging module's folder
// selection, which include this header alone.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace corvane::host_paths {

inline constexpr std::string_view kScopeRoot = "/";

enum class VerdictKind { Denied, Traversable, Selectable };

// "denied", "traversable" or "selectable".
std::string_view verdict_kind_text(VerdictKind kind);

struct ScopeVerdict {
    VerdictKind kind;
    std::string reason;
};

// The fixed node policy for an absolute path, compared by components, so
// repeated and trailing separators and "." components do not matter.
ScopeVerdict browse_scope_verdict(std::string_view absolute_path);

// {"root":"/","reason":...}
boost::json::object scope_object();

}  // namespace corvane::host_paths
