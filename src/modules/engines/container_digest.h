// The process-wide fingerprint of the managed engine containers, reported in
// heartbeats so the controller notices containers that came or went.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "rt/guarded.h"

namespace corvane::engines {

// (container identifier, container name without its leading "/").
using ContainerPair = std::pair<std::string, std::string>;

struct ContainerDigest {
    std::vector<ContainerPair> containers;  // sorted by identifier, then name
    std::string digest;                     // empty until first recorded
};

// Sorts the pairs, joins "id/name" lines with "\n", and stores them with the
// FNV-1a digest of that text. A poisoned lock skips the update; never fails.
void container_digest_record(std::vector<ContainerPair> pairs);

// A copy; empty when the lock is poisoned.
ContainerDigest container_digest_snapshot();

}  // namespace corvane::engines
