// Every test process keeps OpenSSL's state through exit, as the worker does:
// a blocking job a stopped component left running may still be inside the
// library when the test's main returns.
#include <openssl/crypto.h>

namespace {

[[maybe_unused]] const bool openssl_kept = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace
