#include "modules/selfupdate/selfupdate_module.h"

namespace corvane::selfupdate {

std::shared_ptr<const CommandModule> make_selfupdate_module(SelfUpdateModuleEnv) {
    return nullptr;  // not built yet; module_set.cpp still uses its placeholder
}

}  // namespace corvane::selfupdate
