// "cmd:app_network_remove" and "cmd:app_purge_data": what an application's
// removal cleans up. Both can be repeated: what is already gone is reported,
// not refused.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/io_error.h"
#include "framework/module.h"

namespace corvane::apps {

// Deletes the directory at `canonical` and everything below it. The path is
// walked from "/" without following links and must still be the directory
// (device and inode) that was checked; below it entries are removed through
// directory descriptors, links removed and never followed. So a component
// swapped for a link after the check cannot redirect the deletion. However
// deep the tree, only a bounded number of descriptors is held open. An error
// is the OS's, for "cannot purge {}: {}"; what was deleted stays deleted.
// Blocking: file-system work.
std::expected<void, IoError> purge_directory_blocking(const std::string& canonical, dev_t device, ino_t inode);

boost::asio::awaitable<ModuleResult> app_network_remove(boost::json::value payload);

boost::asio::awaitable<ModuleResult> app_purge_data(boost::json::value payload,
                                                    std::shared_ptr<const ModuleContext> context);

}  // namespace corvane::apps
