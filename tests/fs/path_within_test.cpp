#include "fs/path_within.h"

#include <gtest/gtest.h>

namespace corvane::fs {
namespace {

TEST(PathWithin, ComparesWholeComponentsAndRefusesWhatTextCannotJudge) {
    struct Case {
        const char* path;
        const char* root;
        bool within;
    };
    const Case cases[] = {
        {"/data/models/a", "/data/models", true},
        {"/data/models", "/data/models", true},
        {"/data/models/a", "/data/models/", true},
        {"/data/models/", "/data/models", true},
        {"/data//models/a", "/data/models", true},
        {"/data/models-evil", "/data/models", false},
        {"/data/model", "/data/models", false},
        {"/data", "/data/models", false},
        {"/x", "/", true},
        {"/", "/", true},
        {"x", "/", false},
        {"/data/models/a", "data/models", false},
        {"data/models/a", "data/models", true},
        {"/data/models/../etc", "/data/models", false},
        {"/data/models/./a", "/data/models", false},
        {"/data/models/a", "/data/./models", false},
        {"/data/models/..", "/data/models", false},
        {"/data/models/..a", "/data/models", true},
        {"", "", false},
        {"/data", "", false},
        {"", "/", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_within(c.path, c.root), c.within) << c.path << " in " << c.root;
}

}  // namespace
}  // namespace corvane::fs
