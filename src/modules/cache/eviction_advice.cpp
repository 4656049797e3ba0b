#include "modules/cache/eviction_advice.h"

namespace corvane::cache {

EvictionAdviceWaiters& eviction_advice_waiters() {
    static EvictionAdviceWaiters waiters;
    return waiters;
}

}  // namespace corvane::cache
