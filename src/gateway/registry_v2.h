// The LAN image registry: a read-only subset of the OCI distribution API
// (the "/v2/" base, manifests by tag or digest, blobs by digest) served from
// the containerd that backs Docker, to peers holding a "registry" transfer
// grant issued for them.
#pragma once

namespace corvane::gateway {

// Process-wide and off at start; only "cmd:registry_config" switches it
// (release store), every registry request reads it first (acquire load).
bool lan_registry_enabled();
void lan_registry_set_enabled(bool enabled);

}  // namespace corvane::gateway
