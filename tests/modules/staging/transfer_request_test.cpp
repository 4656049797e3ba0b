/*
 * Tests the parts a peer transfer is built from: the error texts, one ranged request, the wait and
 * retry rules, and the hashing of what landed on disk. Requests run against a local range server,
 * and each answer is sorted into an outcome kind that the retry code then turns into a pause or a
 * final error. The retry tests take their time from a manual clock, so no pause is slept. The
 * hashing tests share a fixture with one temporary directory and compare results or error texts
 * against files written there.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/digest.h"
#include "fixtures/range_server.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "modules/staging/peer/file_hash.h"
#include "modules/staging/peer/range_request.h"
#include "modules/staging/peer/transfer_error.h"
#include "rt/clock.h"

namespace corvane::staging {
namespace {

using Kind = RangeOutcome::Kind;

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string text_upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
using test::RangeServer;

TEST(StagingTransferErrors, RenderAsTheControllerSeesThem) {
    // The last member marks an integrity failure. When it is true, the summary puts "integrity
    // check" between the source's name and its error text; when false, the name is followed by the
    // error alone.
    const auto failures = std::vector<SourceFailure>{
        {"peer", StagingTransferError::source(ChunkedDownloadError::grant_rejected()), false},
        {"upstream", StagingTransferError::integrity("sha256 mismatch"), true},
    };
    // Texts are compared whole, so separators count too: several failures are joined with "; "
    // inside one pair of parentheses. An error wrapped by source() keeps its own text without a
    // prefix, which makes a cancel read the same whether it came from the download or from the
    // transfer.
    const std::vector<std::pair<StagingTransferError, std::string>> cases{
        {StagingTransferError::all_sources_failed("model.bin", failures),
         "all assigned sources failed for model.bin (peer: peer transfer grant rejected; upstream integrity check: "
         "sha256 mismatch)"},
        {StagingTransferError::all_sources_failed("a/b.bin", {failures[1]}),
         "all assigned sources failed for a/b.bin (upstream integrity check: sha256 mismatch)"},
        {StagingTransferError::origin("origin file size differs from the plan"),
         "origin file size differs from the plan"},
        {StagingTransferError::client("no trust store"), "build peer transfer client: no trust store"},
        {StagingTransferError::hash_task("panicked or was cancelled"), "hash task failed: panicked or was cancelled"},
        {StagingTransferError::origin_unavailable(), "shared origin is unavailable"},
        {StagingTransferError::cancelled(), "Model transfer cancelled by the operator"},
        {StagingTransferError::source(ChunkedDownloadError::range_ignored()),
         "source ignored the requested byte range"},
        {StagingTransferError::source(ChunkedDownloadError::cancelled()), "Model transfer cancelled by the operator"},
        {StagingTransferError::source(ChunkedDownloadError::failed("source returned HTTP 503")),
         "source returned HTTP 503"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(RangeRequests, DeriveTheRangeHeaderAndSortTheAnswers) {
    RangeServer server;
    // The file is 300 bytes long, so a start of 100 lies inside it and a start of 400 lies past
    // its end, which draws the 416 below.
    std::string content(300, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i);
    server.add_file("/f", content);
    auto client = http::TransferClient::create({});
    // An empty behaviour leaves the server to answer from the file. The range member is the header
    // the request must have carried, where empty means that no Range header was sent at all.
    struct Case {
        std::string name;
        std::uint64_t start;
        std::optional<std::uint64_t> end;
        std::optional<test::RangeBehaviour> behaviour;
        Kind kind;
        std::optional<std::string> range;
        std::uint16_t status;
    };
    using B = test::RangeBehaviour;
    // A start of 0 with no end asks for the whole file and sends no Range header, while 0 to 99
    // sends "bytes=0-99". A 206 counts as a body only if its Content-Range fits the request:
    // asking for 10-19 and being told "bytes 0-9/300" is RangeNotHonoured. The 302 points back at
    // the same file, so a client that followed it would end with a 200 body instead of the
    // expected status.
    const std::vector<Case> cases{
        {"whole file", 0, {}, {}, Kind::Body, {}, 200},
        {"open range", 100, {}, {}, Kind::Body, "bytes=100-", 206},
        {"open range answered 200", 100, {}, B{.ignore_range = true}, Kind::RangeNotHonoured, "bytes=100-", 200},
        {"closed range answered 200", 0, 99, B{.ignore_range = true}, Kind::RangeNotHonoured, "bytes=0-99", 200},
        {"206 without Content-Range", 10, 19, B{.content_range = ""}, Kind::RangeNotHonoured, "bytes=10-19", 206},
        {"206 elsewhere", 10, 19, B{.content_range = "bytes 0-9/300"}, Kind::RangeNotHonoured, "bytes=10-19", 206},
        {"206 unparsable", 10, 19, B{.content_range = "bytes ten/300"}, Kind::RangeNotHonoured, "bytes=10-19", 206},
        {"416", 400, {}, {}, Kind::RangeNotHonoured, "bytes=400-", 416},
        {"304", 0, {}, B{.status = 304}, Kind::HttpStatus, {}, 304},
        {"503", 0, {}, B{.status = 503}, Kind::HttpStatus, {}, 503},
        {"peer 302 is a status", 0, {}, B{.status = 302, .headers = {{"Location", "/f"}}}, Kind::HttpStatus, {}, 302},
        {"401 even with Retry-After",
         0,
         {},
         B{.status = 401, .headers = {{"Retry-After", "1"}}},
         Kind::Unauthorized,
         {},
         401},
        {"429", 0, {}, B{.status = 429}, Kind::Throttled, {}, 429},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The special answer has to be in place before the request is sent, since the server gives
        // it in reply to that request.
        if (c.behaviour) server.push("/f", *c.behaviour);
        // The count taken before sending is the index of the request about to be recorded: after
        // three earlier requests, the new one is at(3).
        const auto before = server.request_count();
        // The coroutine refers to its lambda's captures after its first suspension. The lambda is
        // a temporary that lives to the end of this statement, so the coroutine must run to
        // completion inside it.
        auto outcome = test::run([&]() -> boost::asio::awaitable<RangeOutcome> {
            auto sending = send_range_request(
                *client, {.url = server.url("/f"), .authorization = "Bearer g", .start = c.start, .end = c.end});
            co_return co_await std::move(sending);
        }());
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.status, c.status);
        // A response is handed on only with a body outcome; for the other kinds a caller has just
        // the kind and status to go by.
        EXPECT_EQ(outcome.response.has_value(), c.kind == Kind::Body);
        const auto sent = server.requests().at(before);
        EXPECT_EQ(sent.header("range"), c.range);
        EXPECT_EQ(sent.header("authorization"), "Bearer g");
    }
    // A line break inside the token would split the header in two. The value is refused, and the
    // refusal comes back as a transport outcome with a text rather than as an exception.
    auto transport = test::run([&]() -> boost::asio::awaitable<RangeOutcome> {
        auto sending = send_range_request(*client, {.url = server.url("/f"), .authorization = "Bearer a\r\nb"});
        co_return co_await std::move(sending);
    }());
    EXPECT_EQ(transport.kind, Kind::Transport);
    EXPECT_EQ(transport.error, "invalid header value");
}

TEST(RangeRequests, ThrottleWaitFollowsRetryAfterUpToFiveSeconds) {
    using std::chrono::milliseconds;
    // Plain digits are seconds, capped at 5000 ms, so "30" gives 5000 and "2" gives 2000. A number
    // too large for an integer still counts as large and meets the cap. A missing header, a date,
    // a sign or a trailing space falls back to 100 ms, while "0" is a real value and means no
    // wait.
    const std::vector<std::pair<std::optional<std::string>, milliseconds>> cases{
        {"30", milliseconds(5000)}, {"2", milliseconds(2000)},
        {"0", milliseconds(0)},     {"abc", milliseconds(100)},
        {{}, milliseconds(100)},    {"Wed, 21 Oct 2015 07:28:00 GMT", milliseconds(100)},
        {"-1", milliseconds(100)},  {"99999999999999999999999", milliseconds(5000)},
        {"2 ", milliseconds(100)},
    };
    for (const auto& [value, wait] : cases) {
        http::Response head{.status = 429};
        // The case without a value leaves the header out altogether, which differs from sending it
        // empty.
        if (value) head.headers.push_back({"Retry-After", *value});
        EXPECT_EQ(throttle_wait(head), wait) << value.value_or("(none)");
    }
}

TEST(RetryPolicy, SixTransportFailuresEndAfterFiveGrowingPauses) {
    rt::ManualClock clock;
    RetryBudget budget(clock);
    RangeOutcome failure{.kind = Kind::Transport, .error = "connection refused"};
    // The ranges are a base plus or minus a quarter: 200 ms gives 150 to 250, 400 gives 300 to
    // 500, and 800 gives 600 to 1000. The base doubles twice and then stays at 800.
    const std::vector<std::pair<int, int>> bounds{{150, 250}, {300, 500}, {600, 1000}, {600, 1000}, {600, 1000}};
    for (const auto& [low, high] : bounds) {
        auto pause = retry_after_failure(budget, failure);
        ASSERT_TRUE(pause);
        EXPECT_GE(pause->count(), low);
        EXPECT_LE(pause->count(), high);
        // The five pauses add up to 3750 ms at most, far below the 301 s used further down, so
        // here it is the number of failures that ends the retries.
        clock.advance(*pause);
    }
    EXPECT_EQ(retry_after_failure(budget, failure).error(), "request failed: connection refused");

    // Progress resets the count and is retried at once.
    EXPECT_TRUE(budget.after_attempt(true));
    EXPECT_EQ(budget.retries(), 0u);
    // After the reset, a failure without progress is granted a retry again, although the budget
    // had been used up before.
    EXPECT_TRUE(budget.after_attempt(false));
    // 301 s after the last reset nothing more is granted.
    budget.reset();
    // The retry count is zero at this point, so the refusal that follows comes from elapsed time
    // alone.
    clock.advance(std::chrono::seconds(301));
    EXPECT_FALSE(budget.allow());

    // The first budget has run out of time, so throttling needs a fresh one. A throttled outcome
    // brings its own wait, which is returned exactly, without jitter, and still uses up one of the
    // five retries.
    RetryBudget throttled(clock);
    RangeOutcome busy{.kind = Kind::Throttled, .wait = std::chrono::milliseconds(2000)};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(retry_after_failure(throttled, busy).value(), std::chrono::milliseconds(2000));
    EXPECT_EQ(retry_after_failure(throttled, busy).error(), "source remained throttled after retries");
    // An HTTP status outcome ends with its own text even on this spent budget, not with the
    // throttling text.
    EXPECT_EQ(retry_after_failure(throttled, RangeOutcome{.kind = Kind::HttpStatus, .status = 503}).error(),
              "source returned HTTP 503");
}

TEST(RetryPolicy, JitterStaysWithinAQuarterOfTheBase) {
    // The random number is an argument, so its extremes can be tried directly, including the
    // largest 64-bit value, where careless arithmetic would overflow.
    for (std::uint64_t r : {0ULL, 1ULL, 49ULL, 50ULL, 51ULL, ~0ULL}) {
        EXPECT_GE(retry_backoff(1, r).count(), 150);
        EXPECT_LE(retry_backoff(1, r).count(), 250);
        // Retry 40 must give the same range as the third pause: the doubling has to stop at the
        // 800 ms base instead of shifting on.
        EXPECT_GE(retry_backoff(40, r).count(), 600);
        EXPECT_LE(retry_backoff(40, r).count(), 1000);
    }
    // Retry 0 has a base of 100 ms, and a random value of 0 picks the low end: 100 - 25 = 75.
    EXPECT_EQ(retry_backoff(0, 0).count(), 75);
}

class FileHashing : public ::testing::Test {
protected:
    // Each call writes to the same name, so a later file replaces the earlier one; a job must be
    // finished before the next write.
    std::filesystem::path write(std::string_view content) {
        auto p = dir.path() / "f.bin";
        // The stream is a temporary that closes at the end of the statement, so the bytes are
        // flushed before the path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    test::TempDir dir;
};

TEST_F(FileHashing, VerifiesBothAlgorithmsIgnoringCase) {
    struct Case {
        std::string content;
        HashAlgorithm algorithm;
        std::string digest;
    };
    // Five bytes past a whole number of MiB, so reading in large power-of-two blocks ends on a
    // short block.
    const std::string big(3 * 1024 * 1024 + 5, 'q');
    // Git hashes a header with the content's length ahead of the content, so the empty blob has a
    // digest of its own and not the plain SHA-1 of nothing.
    const std::vector<Case> cases{
        {"hello\n", HashAlgorithm::GitBlobSha1, "ce013625030ba8dba906f756967f9e9ca394464a"},
        {"hello\n", HashAlgorithm::GitBlobSha1, "CE013625030BA8DBA906F756967F9E9CA394464A"},
        {"", HashAlgorithm::GitBlobSha1, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"},
        {"", HashAlgorithm::Sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {big, HashAlgorithm::Sha256, text_upper(sha256_hex(big))},
    };
    for (const auto& c : cases) {
        HashJob job{
            .path = write(c.content), .algorithm = c.algorithm, .expected_digest = c.digest, .size = c.content.size()};
        auto result = test::run(hash_and_verify(std::move(job)));
        // The streamed part is evaluated only when the expectation fails, so error() is not called
        // on a success.
        EXPECT_TRUE(result) << result.error().to_string();
    }
    // The size is right, so the digest is the one thing that can fail.
    HashJob wrong{.path = write("hello\n"),
                  .algorithm = HashAlgorithm::GitBlobSha1,
                  .expected_digest = std::string(40, '0'),
                  .size = 6};
    EXPECT_EQ(test::run(hash_and_verify(std::move(wrong))).error().to_string(), "git blob sha1 mismatch");
    // The algorithm is left at its default, which the error text shows to be SHA-256.
    HashJob wrong256{.path = write("x"), .expected_digest = std::string(64, '0'), .size = 1};
    EXPECT_EQ(test::run(hash_and_verify(std::move(wrong256))).error().to_string(), "sha256 mismatch");
    HashJob missing{.path = dir.path() / "none", .expected_digest = std::string(64, '0')};
    EXPECT_EQ(test::run(hash_and_verify(std::move(missing))).error().to_string(),
              "open for hashing: No such file or directory");
}

TEST_F(FileHashing, CancelAndStopEndTheReadNotAMismatch) {
    const std::string content(4 * 1024 * 1024, 'z');
    const auto path = write(content);
    // The flag is set before the job starts. The digest given is the true one, so the expected
    // Cancelled can come only from the flag being looked at.
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    HashJob job{.path = path, .expected_digest = sha256_hex(content), .size = content.size()};
    auto cancelled = hash_and_verify_blocking(job, {.cancel = cancel});
    EXPECT_EQ(cancelled.error().kind(), StagingTransferError::Kind::Cancelled);

    // Ranges: exact bytes, and each flag checked before a read.
    std::vector<std::byte> buffer(1000);
    Sha256 part;
    // A 2500-byte range through a 1000-byte buffer takes at least three reads. The last must be
    // cut to the bytes still wanted, or the digest would cover more than the range.
    ASSERT_TRUE(hash_file_range_blocking(path, 100, 2500, part, buffer, {}));
    EXPECT_EQ(hex_lower(part.finish()), sha256_hex(content.substr(100, 2500)));
    // The calls that use this hasher are expected to fail, so its digest is never read.
    Sha256 unused;
    auto stop = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(hash_file_range_blocking(path, 0, 10, unused, buffer, {.stop = stop}).error().end, RangeHashEnd::Stopped);
    EXPECT_EQ(hash_file_range_blocking(path, 0, 10, unused, buffer, {.cancel = cancel}).error().end,
              RangeHashEnd::Cancelled);
    // Five bytes are left but ten are asked for: a range that runs past the end of the file is a
    // failure, not a shorter hash.
    EXPECT_EQ(hash_file_range_blocking(path, content.size() - 5, 10, unused, buffer, {}).error().end,
              RangeHashEnd::Failed);
    // The link's target is readable and long enough, so the failure is about the link itself: a
    // range is not hashed through one.
    std::filesystem::create_symlink(path, dir.path() / "link");
    EXPECT_EQ(hash_file_range_blocking(dir.path() / "link", 0, 10, unused, buffer, {}).error().end,
              RangeHashEnd::Failed);
}

}  // namespace
}  // namespace corvane::staging
