#include "handover/flags.h"

namespace corvane::handover {

std::atomic<bool>& handover_committed() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace corvane::handover
