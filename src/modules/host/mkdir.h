// "cmd:host_mkdir": creating a folder the fixed node policy allows.
#pragma once

#include <string_view>

#include "framework/module.h"

namespace corvane::host {

// {"ok":true,"path":<canonical>,"exists":true}, or why nothing was created.
// Creates only below an opened, link-free ancestor, one component at a time,
// so a link planted during the call cannot redirect the creation.
ModuleResult host_mkdir_blocking(std::string_view raw_path);

}  // namespace corvane::host
