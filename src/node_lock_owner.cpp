#include "node_lock_owner.h"

namespace corvane {

bool node_lock_owned(const std::filesystem::path&) { return false; }

}  // namespace corvane
