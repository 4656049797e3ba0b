#include "fixtures/hub_names.h"
#include "modules/staging/weights_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/seed_site.h"

namespace corvane::staging {
namespace {

namespace bj = boost::json;
using corvane::test::kRev;

// The ref decides which directory is checked: its snapshot when it names
// one, else the repository folder itself (where the snapshot's paths are
// then missing).
TEST(VerifyModelWeights, ChecksTheCurrentSnapshotElseTheFolder) {
    test::SeedSite site;
    const auto repo = site.local_model("org/model", kRev);
    auto verified =
        test::run(verify_model_weights(site.context, "local", "org/model", repo.manifest, std::nullopt, repo.folder));
    ASSERT_TRUE(verified) << verified.error().display();
    const auto messages = site.activity();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].at("activity").at("detail"), bj::value("verifying weights"));
    EXPECT_EQ(messages[0].at("activity").at("name"), bj::value("org/model"));
    EXPECT_FALSE(messages[0].as_object().contains("operationId"));

    std::filesystem::remove(repo.folder / "refs" / "main");
    verified = test::run(verify_model_weights(site.context, "local", "org/model", repo.manifest, kRev, repo.folder));
    ASSERT_FALSE(verified);
    EXPECT_NE(verified.error().display().find("config.json"), std::string::npos) << verified.error().display();
}

}  // namespace
}  // namespace corvane::staging
