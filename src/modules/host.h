// The host module: browsing the node's directory tree and creating a folder,
// both confined by the fixed node browse policy.
//
// The *_blocking functions touch the file system and run on the blocking
// pool; host_handle is the async entry the module framework calls.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "module.h"

namespace corvane::host {

inline constexpr std::string_view kModuleName = "host";
inline constexpr std::string_view kCmdMkdir = "cmd:host_mkdir";
inline constexpr std::string_view kCmdBrowse = "cmd:host_browse";
inline constexpr std::array<std::string_view, 2> kCommands{kCmdMkdir, kCmdBrowse};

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

// Why one host command failed: BadPayload texts are shown with the
// "bad payload: " prefix, Failed texts unchanged.
struct HostError {
    enum class Kind { BadPayload, Failed };
    Kind kind;
    std::string message;

    static HostError bad_payload(std::string m) { return {Kind::BadPayload, std::move(m)}; }
    static HostError failed(std::string m) { return {Kind::Failed, std::move(m)}; }
    std::string text() const;
};

// The requested path with surrounding white space removed, when it is present,
// absolute, free of NUL bytes and free of ".." components.
std::expected<std::string, HostError> validate_host_path(std::string_view raw);

// What a checked path means after following every existing link: the
// canonical deepest existing ancestor with the rest of the path appended.
std::expected<std::string, HostError> resolve_host_path(std::string_view checked);

// The payload's `path` when it is a text; anything else counts as absent.
std::optional<std::string> payload_path(const boost::json::value& payload);

// {"ok":true,"path":<canonical>,"exists":true}, or why nothing was created.
// Creates only below an opened, link-free ancestor, one component at a time,
// so a link planted during the call cannot redirect the creation.
std::expected<boost::json::value, HostError> host_mkdir_blocking(std::string_view raw_path);

// A listing or an {"error","scope"} object; never fails.
boost::json::value host_browse_blocking(std::optional<std::string_view> raw_path);

struct HostCapability {
    bool available;
    std::string detail;
};

// Unavailable when the engine runtime kind is "process".
HostCapability host_capability(std::string_view engine_runtime_kind);

// Runs one host command on the blocking pool. Any command outside the table
// fails with "host owns no command {}".
boost::asio::awaitable<std::expected<boost::json::value, HostError>> host_handle(std::string command,
                                                                                 boost::json::value payload);

// The `host` command module of every session.
std::shared_ptr<const CommandModule> make_host_module();

}  // namespace corvane::host
