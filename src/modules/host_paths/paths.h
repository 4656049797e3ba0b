// Requested paths of the host commands: their checks, what they mean after
// following links, and the text form of names that need not be UTF-8.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/io_error.h"
#include "framework/module.h"
#include "fs/file_io.h"

namespace corvane::host_paths {

// The non-empty components of a path other than ".", in order.
using Components = std::vector<std::string_view>;
Components components(std::string_view path);

// "/" followed by the first `count` components joined by "/"; "/" for none.
std::string join_absolute(const Components& parts, std::size_t count);

// `base` with the components from `from` on appended, one separator each.
std::string append_components(std::string base, const Components& parts, std::size_t from);

// realpath(3); it lives with the file helpers so libraries can use it too.
using fs::canonical_path_blocking;

// The requested path with surrounding white space removed, when it is present,
// absolute, free of NUL bytes and free of ".." components.
std::expected<std::string, ModuleError> validate_host_path(std::string_view raw);

// What a checked path means after following every existing link: the
// canonical deepest existing ancestor with the rest of the path appended.
// Blocking: stat(2) and realpath(3).
std::expected<std::string, ModuleError> resolve_host_path(std::string_view checked);

// The payload's `path` when it is a text; anything else counts as absent.
std::optional<std::string> payload_path(const boost::json::value& payload);

}  // namespace corvane::host_paths
