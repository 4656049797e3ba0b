// The release-signature public key of one executable. Compiled into each
// executable and test binary with its own CORVANE_EMBEDDED_UPDATE_PUBKEY, so
// a test build carries a throwaway key and the product carries only its own.
#include "release/signing_key.h"

#ifndef CORVANE_EMBEDDED_UPDATE_PUBKEY
#error "CORVANE_EMBEDDED_UPDATE_PUBKEY must be defined by the build"
#endif

namespace corvane::release {

std::string_view embedded_update_public_key() { return CORVANE_EMBEDDED_UPDATE_PUBKEY; }

}  // namespace corvane::release
