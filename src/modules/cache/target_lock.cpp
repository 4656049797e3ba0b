#include "modules/cache/target_lock.h"

namespace corvane::cache {

std::string model_target_key(const ModelTarget& target) {
    std::string key = target.shared ? "shared" : "primary";
    key.push_back('\0');
    key += target.repo_id;
    return key;
}

}  // namespace corvane::cache
