// The repositories an NFS shared origin holds, for the model inventory: the
// NFS counterpart of the mounted hub scan.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modules/cache/origin/nfs/origin.h"
#include "modules/cache/origin/shared_origin.h"

namespace corvane::cache::origin::nfs {

// Up to `max` repositories of the origin's hub in name order, each with its
// revision, the bytes below its folder and, for a private id, its accepted
// metadata. One connection serves the whole scan and is closed at its end,
// after an error as well. Absent or unacceptable data (a missing ref or
// revision, an empty "snapshots", metadata that is missing, over 64 MiB,
// unparsable or not matching the snapshot) leaves the repository out; a
// failed NFS call ends the scan with its text. No "hub" is an empty list.
boost::asio::awaitable<std::expected<std::vector<OriginInventoryEntry>, std::string>> scan_shared_origin_inventory(
    manifest::NfsOrigin settings, std::size_t max, ConnectOptions options = {});

}  // namespace corvane::cache::origin::nfs
