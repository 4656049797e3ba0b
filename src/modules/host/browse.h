// "cmd:host_browse": one directory's listing under the fixed node policy.
// Browsing never fails: every problem is answered beside the scope, so the
// user interface can show it there.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace corvane::host {

// A listing or an {"error","scope"} object.
boost::json::value host_browse_blocking(std::optional<std::string_view> raw_path);

// {"error":<message>,"scope":<scope object>}
boost::json::object browse_error_object(std::string_view message);

}  // namespace corvane::host
