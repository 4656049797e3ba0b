// The one test of whether a path lies within a root, for paths that hostile
// trees can shape: compared component by component on the texts as given, so
// "/data/models" never counts "/data/models-evil" as inside. Nothing is
// resolved: pass canonical paths when links matter.
#pragma once

#include <string_view>

namespace corvane::fs {

// Whether `path` is `root` or lies below it. Empty components (a doubled or
// trailing "/") are ignored. Not within: an empty root or path, one absolute
// and the other relative, and any "." or ".." component in either, since a
// lexical comparison cannot tell where those lead.
bool is_within(std::string_view path, std::string_view root);

}  // namespace corvane::fs
