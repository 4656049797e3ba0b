/*
 * Checks which containerd socket paths are tried, depending on the CRVN_CONTAINERD_SOCKET
 * variable, and which driver strings count as the containerd snapshotter.
 */
#include "modules/engines/container_engine.h"

#include <gtest/gtest.h>

#include "fixtures/scoped_env.h"

namespace corvane::engines {
namespace {

TEST(ContainerdHelpers, Candidates) {
    test::ScopedEnv env;
    const std::vector<std::filesystem::path> defaults{"/run/containerd/containerd.sock",
                                                      "/run/docker/containerd/containerd.sock"};
    env.unset("CRVN_CONTAINERD_SOCKET");
    EXPECT_EQ(containerd_socket_candidates(), defaults);
    // A value made of blanks counts as unset.
    env.set("CRVN_CONTAINERD_SOCKET", "  \t");
    EXPECT_EQ(containerd_socket_candidates(), defaults);
    // Another value goes in front of the two defaults, which makes 3, and is used untrimmed,
    // leading blank included.
    env.set("CRVN_CONTAINERD_SOCKET", " /x.sock");
    EXPECT_EQ(containerd_socket_candidates().front(), " /x.sock");
    EXPECT_EQ(containerd_socket_candidates().size(), 3u);
    EXPECT_TRUE(is_containerd_snapshotter("io.containerd.snapshotter.v1"));
    // Other text may precede the name, but without its ".v1" ending it does not match.
    EXPECT_TRUE(is_containerd_snapshotter("driver io.containerd.snapshotter.v1"));
    EXPECT_FALSE(is_containerd_snapshotter("io.containerd.snapshotter"));
    EXPECT_EQ(containerd_namespace_metadata_value(), "moby");
}

}  // namespace
}  // namespace corvane::engines
