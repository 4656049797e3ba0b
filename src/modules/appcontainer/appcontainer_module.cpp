#include "modules/appcontainer/appcontainer_module.h"

namespace corvane::appcontainer {

std::shared_ptr<const CommandModule> make_appcontainer_module(selfupdate::SelfUpdateEnv) {
    return nullptr;  // not built yet; module_set.cpp still uses its placeholder
}

}  // namespace corvane::appcontainer
