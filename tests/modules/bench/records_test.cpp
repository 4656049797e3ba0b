// The infrastructure errors of benchmark runs: their categories, the texts
// their error reports show the operator, and the reports themselves.
#include "modules/bench/records.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "framework/error_report.h"

namespace corvane::bench {
namespace {

// Pins which category each kind ends up with when the caller passes one of its own. JobFile, for
// example, is given StorageOrigin and comes out as StorageDisk.
TEST(BenchErrorRecord, EachKindCarriesItsNameAndCategory) {
    struct Case {
        BenchErrorKind kind;
        const char* name;
        ErrorCategory category;
    };
    // Every kind is built with storage.origin passed; only the kind without a
    // category of its own keeps it.
    const Case cases[] = {
        {BenchErrorKind::EngineLaunch, "BenchEngineLaunchError", ErrorCategory::EngineLaunch},
        {BenchErrorKind::Infrastructure, "BenchInfrastructureError", ErrorCategory::StorageOrigin},
        {BenchErrorKind::Artifact, "BenchArtifactError", ErrorCategory::BenchArtifact},
        {BenchErrorKind::Harness, "BenchHarnessError", ErrorCategory::BenchArtifact},
        {BenchErrorKind::JobFile, "BenchJobFileError", ErrorCategory::StorageDisk},
        {BenchErrorKind::Corpus, "BenchCorpusError", ErrorCategory::ModelTransfer},
    };
    for (const auto& c : cases) {
        const BenchError e = make_bench_error(c.kind, "detail", ErrorCategory::StorageOrigin);
        EXPECT_EQ(bench_error_kind_name(e.kind), c.name);
        EXPECT_EQ(e.category, c.category) << c.name;
        EXPECT_EQ(e.message, "detail") << c.name;
    }
    // A second category shows that the infrastructure kind really takes what it is given: with
    // StorageOrigin alone, a fixed value would have passed the table above too.
    EXPECT_EQ(make_bench_error(BenchErrorKind::Infrastructure, "x", ErrorCategory::Docker).category,
              ErrorCategory::Docker);
}

TEST(BenchErrorRecord, OperatorTextByCategory) {
    struct Case {
        ErrorCategory category;
        const char* text;
    };
    // BenchArtifact is the one row whose text is the error's own message. The other categories get
    // a fixed sentence that hides the detail, and the last three rows share the general one.
    const Case cases[] = {
        {ErrorCategory::Docker, "Corvane could not access Docker for a benchmark"},
        {ErrorCategory::EngineLaunch, "Corvane could not launch the benchmark workload"},
        {ErrorCategory::BenchArtifact, "bench signature verification failed: bad key"},
        {ErrorCategory::ModelTransfer, "Corvane could not stage the benchmark model"},
        {ErrorCategory::StorageDisk, "Corvane could not prepare local benchmark storage"},
        {ErrorCategory::StorageOrigin, "Corvane could not prepare benchmark infrastructure"},
        {ErrorCategory::Unhandled, "Corvane could not prepare benchmark infrastructure"},
        {ErrorCategory::GpuNvml, "Corvane could not prepare benchmark infrastructure"},
    };
    for (const auto& c : cases) {
        // Kind and message are the same for each row, so the category alone decides the text.
        const BenchError e{c.category, BenchErrorKind::Infrastructure, "bench signature verification failed: bad key"};
        EXPECT_EQ(bench_error_operator_text(e), c.text) << error_category_wire(c.category);
    }
}

TEST(BenchErrorRecord, BecomesAnInfrastructureFailureWithTheDetailedMessage) {
    // The category is left out here, which the job file kind allows because it has one of its own.
    const BenchError e = make_bench_error(BenchErrorKind::JobFile, "cannot write job file: No space left on device");
    const BenchOutcome outcome = bench_error_outcome(e);
    // Checked first because std::get on the wrong alternative throws.
    ASSERT_TRUE(std::holds_alternative<BenchFailed>(outcome));
    // The outcome carries the full detail, not the operator's sentence, and has neither a
    // classification nor logs.
    EXPECT_EQ(std::get<BenchFailed>(outcome),
              (BenchFailed{BenchFailureKind::Infrastructure, std::nullopt,
                           "cannot write job file: No space left on device", std::nullopt}));
}

TEST(BenchErrorReport, OneReportPerBuildCountedByTheQueue) {
    // The queue is reached through a shared accessor, so whatever earlier code left in it is taken
    // out first and cannot be counted below.
    ErrorReportQueue& queue = error_report_queue();
    (void)queue.take_for_sending();

    // A launch that failed for a session of three runs reports once per run.
    const BenchError launch =
        make_bench_error(BenchErrorKind::Infrastructure, "models cache unusable: /x", ErrorCategory::StorageOrigin);
    // Three equal reports must merge into one entry whose occurrences reach 3, rather than fill
    // the batch with copies.
    for (int run = 0; run < 3; ++run) report_bench_error(launch);
    report_bench_error(make_bench_error(BenchErrorKind::Artifact,
                                        "no controller release endpoint to fetch "
                                        "corvane-bench from"));

    const auto batch = queue.take_for_sending();
    ASSERT_TRUE(batch);
    // Only this test files bench reports; anything else in the queue is not ours.
    std::vector<ErrorReport> ours;
    for (const auto& r : batch->reports) {
        // The kind names all begin with "Bench", and that name is what a report carries.
        if (r.name.starts_with("Bench")) ours.push_back(r);
    }
    // Four calls, two reports: the three launch failures are merged and the artifact failure
    // stands alone.
    ASSERT_EQ(ours.size(), 2u);
    const ErrorReport& first = ours[0];
    EXPECT_EQ(first.category, ErrorCategory::StorageOrigin);
    EXPECT_EQ(first.name, "BenchInfrastructureError");
    // The report shows the operator text, so the path in "models cache unusable: /x" does not
    // appear in it.
    EXPECT_EQ(first.message, "Corvane could not prepare benchmark infrastructure");
    EXPECT_EQ(first.occurrences, 3u);
    const ErrorReport& second = ours[1];
    EXPECT_EQ(second.category, ErrorCategory::BenchArtifact);
    EXPECT_EQ(second.name, "BenchArtifactError");
    // An artifact error has no fixed sentence, so its own message reaches the report unchanged.
    EXPECT_EQ(second.message, "no controller release endpoint to fetch corvane-bench from");
    EXPECT_EQ(second.occurrences, 1u);
}

}  // namespace
}  // namespace corvane::bench
