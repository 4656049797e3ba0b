#include "modules/staging/grant_refresh.h"

namespace corvane::staging {

GrantRefreshRegistry& grant_refresh_registry() {
    static GrantRefreshRegistry registry;
    return registry;
}

}  // namespace corvane::staging
