// Downloads against the in-process range server: how files are split over
// the free connections, what a resume asks for again, what a source that
// ignores ranges or fails a part leaves behind, and the one-stream download.
#include "modules/staging/chunked_download.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include "base/digest.h"
#include "fixtures/patterned_bytes.h"
#include "fixtures/log_capture.h"
#include "fixtures/range_server.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "modules/staging/chunked_plan.h"
#include "modules/staging/peer/range_request.h"
#include "rt/clock.h"
#include "rt/task.h"

namespace corvane::staging {
namespace {

using test::RangeBehaviour;

constexpr std::uint64_t MiB = 1ull << 20;

using test::patterned_bytes;

// HTTP ranges include their last byte while the planned ranges exclude their end, so callers pass
// end - 1. The first half of 64 MiB reads bytes=0-33554431.
std::string range_of(std::uint64_t start, std::uint64_t end_inclusive) {
    return fmt::format("bytes={}-{}", start, end_inclusive);
}

// Holds one server, one client and one destination for the tests below. Tests that run a table
// replace server_ for each row, which resets its request list, its queued answers and its
// connection peak. After that serve() has to run again, because a file is known only to the server
// it was added to.
class Download : public ::testing::Test {
protected:
    // Also sets the content and the digest that later checks compare with, so plant() needs this
    // call first.
    void serve(std::uint64_t size) {
        content_ = patterned_bytes(size);
        digest_ = sha256_hex(content_);
        server_->add_file("/m.bin", content_);
    }

    // Takes the URL from the current server_, so replace the server before calling this. The size
    // is what the caller plans for and may differ from what is served. Without a gate the download
    // uses one plain request.
    FileDownload request(std::uint64_t size, std::shared_ptr<ConnectionGate> gate = nullptr) {
        return FileDownload{.destination = dest_,
                            .url = server_->url("/m.bin"),
                            .planned_size = size,
                            .client = client_,
                            .gate = std::move(gate),
                            .counters = counters_};
    }

    // Success holds an optional digest. It is empty when the call did not hash the whole file
    // itself, and the caller then has to do so.
    DownloadResult chunked(FileDownload r) { return test::run(download_chunked(std::move(r))); }
    DownloadResult single(FileDownload r) { return test::run(download_single_stream(std::move(r))); }

    // The Range header of every request so far ("" for none), sorted: parts
    // run at once, so their order is not the plan's.
    std::vector<std::string> ranges(std::size_t from = 0) const {
        std::vector<std::string> out;
        const auto all = server_->requests();
        for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].header("range").value_or(""));
        std::sort(out.begin(), out.end());
        return out;
    }

    // Uses plan_ranges() itself, so the tests check how many parts were chosen and not the
    // arithmetic of the split. Sorted as text, just as ranges() is, so that the two lists can be
    // compared.
    std::vector<std::string> plan_of(std::uint64_t size, std::uint64_t parts) const {
        std::vector<std::string> out;
        for (const auto& r : plan_ranges(size, parts)) out.push_back(range_of(r.start, r.end - 1));
        std::sort(out.begin(), out.end());
        return out;
    }

    // A partial file holding the right bytes where `done` says, zeros
    // elsewhere, and its record.
    void plant(const SidecarState& state) {
        std::string partial(state.size, '\0');
        // done counts from the start of its part and not from the start of the file.
        for (const auto& p : state.parts) std::memcpy(partial.data() + p.start, content_.data() + p.start, p.done);
        test::write_text(dest_, partial);
        ASSERT_TRUE(save_sidecar(dest_, state));
    }

    std::string on_disk() const { return test::read_text(dest_); }
    bool leftovers() const {
        return std::filesystem::exists(dest_) || std::filesystem::exists(sidecar_path(dest_)) ||
               std::filesystem::exists(sidecar_tmp_path(dest_));
    }

    // Declared first because dest_ is built from it. It is also destroyed last, so the directory
    // outlasts the client and the server.
    test::TempDir dir_;
    std::unique_ptr<test::RangeServer> server_ = std::make_unique<test::RangeServer>();
    std::shared_ptr<http::TransferClient> client_ = http::TransferClient::create({});
    std::shared_ptr<DownloadCounters> counters_ = std::make_shared<DownloadCounters>();
    std::filesystem::path dest_ = dir_.path() / "m.bin";
    std::string content_;
    std::string digest_;
};

TEST_F(Download, SplitsOnlyWhatIsLargeEnoughOverTheConnectionsFree) {
    struct Case {
        const char* name;
        std::uint64_t size;
        std::optional<std::uint64_t> gate_max;  // none: no gate
        std::uint64_t held_elsewhere;
        // Counts ranges and not connections: in the last row four parts share three free slots.
        std::uint64_t parts;  // 1: one plain GET
    };
    // The limits in numbers: one byte under 64 MiB stays whole, and exactly 64 MiB on two
    // connections is split. With three slots and two of them held one is free, which is too few to
    // split.
    const Case cases[] = {
        {"just below the parallel size", 64 * MiB - 1, 8, 0, 1},
        {"the parallel size on two", 64 * MiB, 2, 0, 2},
        {"no gate", 96 * MiB, std::nullopt, 0, 1},
        {"no second free slot", 96 * MiB, 3, 2, 1},
        // Two of three wanted slots free: they are taken and the plan
        // follows them, instead of falling back to one connection.
        {"fewer free than wanted", 256 * MiB, 8, 5, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_ = std::make_unique<test::RangeServer>();
        serve(c.size);
        // A file left by the previous row could be taken for a finished or a partial one.
        std::filesystem::remove(dest_);
        auto gate = c.gate_max ? std::make_shared<ConnectionGate>(*c.gate_max) : nullptr;
        std::optional<ConnectionSlots> held;
        // Holds the slots as another download would. The result is dereferenced unchecked, which
        // suits these rows: two of three and five of eight are free on a new gate.
        if (gate && c.held_elsewhere) held.emplace(*connection_gate_try_acquire(gate, c.held_elsewhere));
        // New for each row, so the hashed bytes counted below belong to this download alone.
        counters_ = std::make_shared<DownloadCounters>();

        auto got = chunked(request(c.size, gate));
        ASSERT_TRUE(got) << got.error().to_string();
        ASSERT_TRUE(*got);
        EXPECT_EQ(**got, digest_);
        // A plain GET appears in the list as one empty string, since it carries no Range header.
        EXPECT_EQ(ranges(), c.parts == 1 ? std::vector<std::string>{""} : plan_of(c.size, c.parts));
        EXPECT_TRUE(on_disk() == content_);
        EXPECT_FALSE(std::filesystem::exists(sidecar_path(dest_)));
        if (c.parts > 1) {
            // In the last row this is 8 - 5 = 3 connections, although there are four parts. The
            // gate's maximum can be read here because the rows with more than one part all have a
            // gate.
            EXPECT_LE(server_->max_concurrent_connections(), *c.gate_max - c.held_elsewhere);
            EXPECT_EQ(counters_->hash_read_bytes.load(), c.size) << "each byte hashed once, while it arrived";
        }
        if (gate) {
            // The slots held for the test are released only at the end of the row, so they are
            // still counted here: five in the last row.
            EXPECT_EQ(gate->slots.lock_ignoring_poison()->active, c.held_elsewhere) << "slots given back";
        }
    }
}

TEST_F(Download, ResumesAnyUsableRecordWithItsOwnRanges) {
    const std::uint64_t size = 100 * MiB;
    serve(size);
    // Four parts, where a fresh plan on eight connections would have six.
    const auto q = 25 * MiB;
    // Each part is its start, its end and the bytes done. In MiB: 0-25 complete, 25-50 with 20
    // done, 50-75 with 5 done, and 75-100 untouched.
    plant({size, {{0, q, q}, {q, 2 * q, 20 * MiB}, {2 * q, 3 * q, 5 * MiB}, {3 * q, 4 * q, 0}}});
    // The inode number identifies the file, so a download that wrote a new file and renamed it
    // over the old one would show.
    struct stat before {};
    ASSERT_EQ(::stat(dest_.c_str(), &before), 0);

    auto got = chunked(request(size, std::make_shared<ConnectionGate>(8)));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(*got);
    // 25 + 12 = 37 MiB are never requested again, so their share of the digest has to come from
    // the bytes already on disk.
    EXPECT_EQ(**got, digest_) << "a resumed download still hashes the whole file";
    // A part in progress goes back 8 MiB, and not past its start: 20 becomes 12, and 5 becomes 0.
    // The second part therefore resumes at 25 + 12 = 37 MiB, as bytes=38797312-52428799.
    std::vector<std::string> want{range_of(q + 12 * MiB, 2 * q - 1), range_of(2 * q, 3 * q - 1),
                                  range_of(3 * q, 4 * q - 1)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ranges(), want) << "complete part skipped, 20 MiB rewound to 12, 5 MiB to its start";
    EXPECT_EQ(on_disk(), content_);
    struct stat after {};
    ASSERT_EQ(::stat(dest_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "resumed in place";
    EXPECT_FALSE(std::filesystem::exists(sidecar_path(dest_)));
}

TEST_F(Download, UnusableRecordsStartAfresh) {
    const std::uint64_t size = 64 * MiB;
    const auto h = 32 * MiB;
    struct Case {
        const char* name;
        std::string record;
        bool full_length_file;
    };
    // Each of the first four records breaks a single rule: it plans another size, claims one byte
    // more than its part has, leaves the byte before the middle uncovered, or cannot be parsed.
    // The last one is valid but does not fit a file of 10 bytes.
    const Case cases[] = {
        {"size differs", sidecar_encode({size + 1, {{0, h, h}, {h, size + 1, 0}}}), true},
        {"done beyond its part", sidecar_encode({size, {{0, h, h + 1}, {h, size, 0}}}), true},
        {"ranges leave a gap", sidecar_encode({size, {{0, h - 1, 0}, {h, size, 0}}}), true},
        {"not JSON", "{", true},
        {"usable, but the file is short", sidecar_encode({size, {{0, h, h}, {h, size, 0}}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_ = std::make_unique<test::RangeServer>();
        serve(size);
        // Filled with bytes that are not the served content, so trusting any part of the record
        // would leave wrong data on disk.
        test::write_text(dest_, std::string(c.full_length_file ? size : 10, 'x'));
        test::write_text(sidecar_path(dest_), c.record);

        auto got = chunked(request(size, std::make_shared<ConnectionGate>(2)));
        ASSERT_TRUE(got) << got.error().to_string();
        // Several records call the first half complete. Both halves being requested shows that
        // this claim was dropped.
        EXPECT_EQ(ranges(), plan_of(size, 2)) << "every byte fetched again";
        EXPECT_EQ(on_disk(), content_);
    }
}

TEST_F(Download, AFullLengthFileWithoutRecordIsFinishedAndAZeroRecordResumes) {
    const std::uint64_t size = 64 * MiB;
    serve(size);
    // The record is written before the file is created, so a full-length
    // file without one was completed by an earlier call.
    test::write_text(dest_, content_);
    auto done = chunked(request(size, std::make_shared<ConnectionGate>(8)));
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, std::nullopt) << "no digest: the caller hashes it";
    // The file was accepted by its length alone; the source was not asked at all.
    EXPECT_EQ(server_->request_count(), 0u);

    // Killed between creating the file and its first save: zeros and a
    // record of nothing done. Every part is fetched, into the same file.
    test::write_text(dest_, std::string(size, '\0'));
    // The file of zeros already has its full length, so without this record it would pass for a
    // finished download. The record alone tells the two states apart.
    ASSERT_TRUE(save_sidecar(dest_, {size, {{0, 32 * MiB, 0}, {32 * MiB, size, 0}}}));
    auto resumed = chunked(request(size, std::make_shared<ConnectionGate>(8)));
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    EXPECT_EQ(*resumed, digest_);
    // The list covers the whole test, but the first call sent nothing, so these are the requests
    // of the resume.
    EXPECT_EQ(ranges(), plan_of(size, 2));
    EXPECT_EQ(on_disk(), content_);
}

TEST_F(Download, ASourceNotHonouringRangesBecomesOneStreamFromTheStart) {
    const std::uint64_t size = 64 * MiB;
    // This header has the right length and the right total, and only its start is off by one:
    // bytes 1 to 33554432 are exactly 32 MiB. A check of the length alone would accept it.
    const auto elsewhere = fmt::format("bytes 1-{}/{}", 32 * MiB, size);
    struct Case {
        const char* name;
        RangeBehaviour answer;
    };
    // Whatever a lying answer carries never lands in the file: the whole
    // file comes again over one stream.
    const Case cases[] = {
        {"200 to a range", {.ignore_range = true}},
        {"206 without Content-Range", {.content_range = ""}},
        {"206 with an unparsable Content-Range", {.content_range = "bytes x-y/z"}},
        {"206 starting elsewhere", {.content_range = elsewhere}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_ = std::make_unique<test::RangeServer>();
        serve(size);
        (void)reset_partial_file(dest_);
        // Queues the answer for one request. Whichever part asks first gets it and the other is
        // served normally, so a single bad answer has to be enough to give up the split.
        server_->push("/m.bin", c.answer);
        test::LogCapture log;

        auto got = chunked(request(size, std::make_shared<ConnectionGate>(2)));
        const auto logged = log.take();
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_EQ(*got, digest_);
        EXPECT_EQ(on_disk(), content_);
        EXPECT_NE(logged.find(std::string(kNoRangeFallback)), std::string::npos) << logged;
        const auto all = server_->requests();
        // Only requests without a Range are counted. How many parts had already asked when the
        // split was given up depends on timing.
        EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& q) { return !q.header("range"); }), 1)
            << "one plain GET of the whole file";
        // The record describes parts that no longer exist and must not outlive the change to one
        // stream.
        EXPECT_FALSE(std::filesystem::exists(sidecar_path(dest_)));
    }
}

TEST_F(Download, APartAnswerLongerThanItsRangeIsCutAtTheRangesEnd) {
    const std::uint64_t size = 64 * MiB;
    serve(size);
    // Both answers run on past their range until the connection closes:
    // the first part's overrun would land on the second part's bytes.
    for (int i = 0; i < 2; ++i) server_->push("/m.bin", {.extra_bytes = 2 * MiB});

    auto got = chunked(request(size, std::make_shared<ConnectionGate>(2)));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, digest_);
    // The second part's overrun would show as well: it would make the file 66 MiB long instead of
    // 64.
    EXPECT_TRUE(on_disk() == content_);
    EXPECT_EQ(ranges(), plan_of(size, 2)) << "a part cut at its end is complete";
}

TEST_F(Download, AFailedPartEndsTheDownloadAfterTheOthersAndTheRecordSkipsThemNextTime) {
    const std::uint64_t size = 128 * MiB;
    struct Case {
        const char* name;
        RangeBehaviour fault;
        std::string error;
    };
    // A 401 has a message of its own, while other statuses are named by number. The redirect
    // points at a file this server does hold, so following it would succeed and the row would
    // fail.
    const Case cases[] = {
        {"503 is not retried", {.status = 503}, "source returned HTTP 503"},
        {"401 rejects the grant", {.status = 401}, std::string(kGrantRejected)},
        {"a peer's redirect is a status",
         {.status = 302, .headers = {{"Location", "/m.bin"}}},
         "source returned HTTP 302"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_ = std::make_unique<test::RangeServer>();
        serve(size);
        std::filesystem::remove(dest_);
        // One fault for two parts that run at once: which of them receives it is not fixed, so the
        // checks below find the failed part in the record.
        server_->push("/m.bin", c.fault);

        auto got = chunked(request(size, std::make_shared<ConnectionGate>(2)));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().to_string(), c.error);
        auto saved = load_sidecar(dest_, size);
        ASSERT_TRUE(saved) << "the record stays for the next attempt";
        ASSERT_EQ(saved->parts.size(), 2u);
        // The failed part received an error status and no content, so its count is still zero.
        const auto failed_part =
            std::find_if(saved->parts.begin(), saved->parts.end(), [](const PartState& p) { return p.done == 0; });
        ASSERT_NE(failed_part, saved->parts.end());
        // Done equals the length of the part, so the failure did not cut off the other transfer,
        // and its 64 MiB are saved for the next attempt.
        EXPECT_EQ(std::count_if(saved->parts.begin(), saved->parts.end(),
                                [](const PartState& p) { return p.done == p.end - p.start; }),
                  1)
            << "the other part ran to its end";

        // Marks where the second attempt begins in the server's list of requests.
        const auto before = server_->request_count();
        // The queued fault has been used up, so the same source now answers normally.
        auto again = chunked(request(size, std::make_shared<ConnectionGate>(2)));
        ASSERT_TRUE(again) << again.error().to_string();
        EXPECT_EQ(*again, digest_);
        EXPECT_EQ(ranges(before), std::vector<std::string>{range_of(failed_part->start, failed_part->end - 1)});
        EXPECT_EQ(on_disk(), content_);
    }
}

TEST_F(Download, ACancelledStageEndsWithCancelled) {
    const std::uint64_t size = 64 * MiB;
    serve(size);
    auto op = stage_operation_new("o/m", TargetStorage::Primary, std::nullopt, 2);
    // Cancelled before the download starts, so the outcome does not depend on timing.
    stage_operation_cancel(*op);
    auto r = request(size, op->gate);
    // Apart from the gate, the sink is the request's only tie to the operation that was cancelled.
    r.sink = std::make_shared<FileProgressSink>(nullptr, op, "m.bin", "upstream");
    auto got = chunked(std::move(r));
    ASSERT_FALSE(got);
    // The kind is checked as well as the text, so a caller can tell a cancellation from a failure
    // without comparing messages.
    EXPECT_EQ(got.error().kind(), ChunkedDownloadError::Kind::Cancelled);
    EXPECT_EQ(got.error().to_string(), std::string(kTransferCancelled));
}

TEST_F(Download, ACreateThatFailsLeavesNothing) {
    serve(64 * MiB);
    auto r = request(64 * MiB, std::make_shared<ConnectionGate>(2));
    // The parent directory does not exist, and the download is expected to fail and not to create
    // it.
    r.destination = dir_.path() / "missing" / "m.bin";
    auto got = chunked(std::move(r));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().to_string().starts_with("create destination file: ")) << got.error().to_string();
    EXPECT_EQ(server_->request_count(), 0u);
    // Covers the parent directory and the record too: neither may be left behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(Download, APlannedEmptyFileIsCreatedWithoutARequest) {
    serve(0);
    auto got = chunked(request(0, std::make_shared<ConnectionGate>(8)));
    ASSERT_TRUE(got) << got.error().to_string();
    // The file has to appear although there is nothing to fetch. A byte range includes its last
    // byte and so cannot express zero bytes.
    EXPECT_TRUE(std::filesystem::is_regular_file(dest_));
    EXPECT_EQ(std::filesystem::file_size(dest_), 0u);
    EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(Download, ThreeFilesOfOneOperationStayWithinItsConnections) {
    const std::uint64_t size = 128 * MiB;
    std::vector<std::string> contents;
    for (int i = 0; i < 3; ++i) {
        // A different seed for each file, so bytes written to the wrong destination would change a
        // digest.
        contents.push_back(patterned_bytes(size, 10 + i));
        server_->add_file(fmt::format("/f{}", i), contents.back());
    }
    // One gate shared by the three downloads. Each is large enough to be split, so together they
    // would want more than the eight slots.
    auto gate = std::make_shared<ConnectionGate>(8);
    // The shared runtime outlives the client and the connections it pools.
    auto& runtime = test::test_runtime();
    std::vector<rt::JoinHandle<DownloadResult>> fetches;
    for (int i = 0; i < 3; ++i) {
        FileDownload r{.destination = dir_.path() / fmt::format("f{}", i),
                       .url = server_->url(fmt::format("/f{}", i)),
                       .planned_size = size,
                       .client = client_,
                       .gate = gate};
        // All three are started before the first is waited for; otherwise they would run in turn
        // and never compete for slots.
        fetches.push_back(rt::spawn(runtime.executor(), download_chunked(std::move(r))));
    }
    for (int i = 0; i < 3; ++i) {
        auto got = runtime.block_on(fetches[i].join());
        ASSERT_TRUE(got);
        // The join has a result of its own, around the result of the download, so both are
        // checked.
        ASSERT_TRUE(*got) << got->error().to_string();
        EXPECT_EQ(**got, sha256_hex(contents[i]));
    }
    // The peak is measured at the server over all three files, so it bounds their sum and not each
    // one.
    EXPECT_LE(server_->max_concurrent_connections(), 8u);
    EXPECT_EQ(gate->slots.lock_ignoring_poison()->active, 0u);
}

TEST_F(Download, OneStreamResumesAppendsAndRestarts) {
    const std::uint64_t size = 100;
    struct Case {
        const char* name;
        // What lies at the destination before the call. Without a record, its length is the offset
        // from which the stream resumes.
        std::optional<std::string> partial;
        bool usable_record;
        std::vector<RangeBehaviour> faults;
        std::vector<std::string> want_ranges;  // in request order
        std::optional<std::string> error;      // none: success
        // A digest is expected only where one answer carried the whole file from byte 0. After an
        // append or a resumed cut the stream saw only part of the bytes, and the caller has to
        // hash the file.
        bool digest;
        // In the failing rows, what remains is a file that was there before the call, so 10 good
        // bytes survive a 401 or a 503. An attempt that began with nothing leaves nothing.
        bool partial_left;
        std::optional<std::uint64_t> served{};  // none: the planned size
    };
    const std::string all = patterned_bytes(size);
    const std::string differs(kSourceSizeDiffers);
    // Every body ends at 50 and every resume is refused: progress between
    // the restarts must not make them endless.
    std::vector<RangeBehaviour> cut_then_refused;
    std::vector<std::string> cut_then_refused_ranges;
    // Six rounds are the first attempt and five restarts. Each round asks for the whole file, gets
    // 50 bytes, asks for the rest and is refused, which makes twelve requests before the download
    // gives up.
    for (int i = 0; i < 6; ++i) {
        cut_then_refused.push_back({.cut_after = 50});
        cut_then_refused.push_back({.status = 416});
        cut_then_refused_ranges.insert(cut_then_refused_ranges.end(), {"", "bytes=50-"});
    }
    // A resume asks with an open end, as in bytes=10-. In the row with 90 bytes on disk and 80 at
    // the source, the range starts past the end of the file, so the server answers 416 with its
    // real size. That ends the download, while a 416 without such a size leads to a restart.
    const Case cases[] = {
        {"already complete: nothing asked", all, false, {}, {}, std::nullopt, false, true},
        {"10 bytes: appends from 10", all.substr(0, 10), false, {}, {"bytes=10-"}, std::nullopt, false, true},
        {"a 200 to the resume restarts once from 0",
         all.substr(0, 10),
         false,
         {{.ignore_range = true}},
         {"bytes=10-", ""},
         std::nullopt,
         true,
         true},
        {"a cut after 50 retries at once from 50",
         std::nullopt,
         false,
         {{.cut_after = 50}},
         {"", "bytes=50-"},
         std::nullopt,
         false,
         true},
        {"a record beside the file discards it", all.substr(0, 10), true, {}, {""}, std::nullopt, true, true},
        {"a longer file is discarded", all + "x", false, {}, {""}, std::nullopt, true, true},
        {"416 every time",
         std::nullopt,
         false,
         std::vector<RangeBehaviour>(6, RangeBehaviour{.status = 416}),
         {"", "", "", "", "", ""},
         "source keeps restarting the file",
         false,
         false},
        {"one byte more than planned",
         std::nullopt,
         false,
         {{.extra_bytes = 1}},
         {""},
         "source sent more bytes than planned",
         false,
         false},
        {"401", all.substr(0, 10), false, {{.status = 401}}, {"bytes=10-"}, std::string(kGrantRejected), false, true},
        {"server file shorter than planned", std::nullopt, false, {}, {""}, differs, false, false, 80},
        {"server file shorter than planned, resumed",
         all.substr(0, 10),
         false,
         {},
         {"bytes=10-"},
         differs,
         false,
         true,
         80},
        {"a 416 naming another size", all.substr(0, 90), false, {}, {"bytes=90-"}, differs, false, true, 80},
        {"server file longer than planned", std::nullopt, false, {}, {""}, differs, false, false, 120},
        {"bodies cut short restart five times at most", std::nullopt, false, cut_then_refused, cut_then_refused_ranges,
         "source keeps restarting the file", false, false},
        {"503", all.substr(0, 10), false, {{.status = 503}}, {"bytes=10-"}, "source returned HTTP 503", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_ = std::make_unique<test::RangeServer>();
        serve(c.served.value_or(size));
        (void)reset_partial_file(dest_);
        if (c.partial) test::write_text(dest_, *c.partial);
        // This record would let a parallel download resume at byte 10. The single stream does not
        // use it and starts over.
        if (c.usable_record) {
            ASSERT_TRUE(save_sidecar(dest_, {size, {{0, size, 10}}}));
        }
        // The answers are used in the order they were queued, one per request; later requests get
        // the server's default.
        for (const auto& f : c.faults) server_->push("/m.bin", f);
        if (c.served) {
            // Past the first answer every request fails, so a source that
            // would be fetched again for ever shows as a failure, not a hang.
            server_->push("/m.bin", {});
            // A second request would then end as HTTP 503 and not as a size that differs, so the
            // error text shows it as well.
            server_->set_default("/m.bin", {.status = 503});
        }

        auto got = single(request(size));
        // Kept in the order of arrival, unlike ranges(): a single stream asks for one thing at a
        // time, and that order is what the rows describe.
        std::vector<std::string> asked;
        for (const auto& r : server_->requests()) asked.push_back(r.header("range").value_or(""));
        EXPECT_EQ(asked, c.want_ranges);
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().to_string(), *c.error);
        } else {
            ASSERT_TRUE(got) << got.error().to_string();
            // Compares whether a digest is present; its value is checked only if there is one.
            EXPECT_EQ(got->has_value(), c.digest);
            if (*got) {
                EXPECT_EQ(**got, digest_);
            }
            EXPECT_EQ(on_disk(), content_);
        }
        EXPECT_EQ(std::filesystem::exists(dest_), c.partial_left);
        // Holds for failures too, and for the row that placed a record there itself.
        EXPECT_FALSE(std::filesystem::exists(sidecar_path(dest_)));
    }
}

// A source whose file is not the planned size fails each part at its first
// answer: no part is restarted and no single stream follows.
TEST_F(Download, ASourceHoldingAnotherSizeFailsAtOnceOverParallelRanges) {
    // Split in two, the second part starts at about 35 MiB. A source of 68 MiB therefore has bytes
    // for both parts, and one of 30 MiB has none for the second.
    const std::uint64_t planned = 70 * MiB;
    struct Case {
        const char* name;
        std::uint64_t served;
        RangeBehaviour answer;
    };
    // The last row ignores ranges, which with a file of the right size leads to one plain stream.
    // Here the size is wrong as well, and that has to win.
    const Case cases[] = {
        {"shorter, both parts start inside it", 68 * MiB, {}},
        {"shorter than where the second part starts", 30 * MiB, {}},
        {"longer", 72 * MiB, {}},
        {"ranges ignored, the whole shorter file", 68 * MiB, {.ignore_range = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_ = std::make_unique<test::RangeServer>();
        server_->add_file("/m.bin", patterned_bytes(c.served));
        // One answer for each of the two parts; from the third request on, the default below
        // applies.
        for (int part = 0; part < 2; ++part) server_->push("/m.bin", c.answer);
        // Anything asked after the two parts' first requests ends the download
        // another way.
        server_->set_default("/m.bin", {.status = 503});
        std::filesystem::remove(dest_);

        auto got = chunked(request(planned, std::make_shared<ConnectionGate>(2)));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().to_string(), kSourceSizeDiffers);
        // Two requests are the two first attempts, so nothing was retried and no plain GET
        // followed.
        EXPECT_EQ(server_->request_count(), 2u);
    }
}

TEST(DownloadRateFloor, ASourceBelow1KiBPerSecondOver300sFailsAsAFailedRequest) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::uint64_t size;
        std::uint64_t connections;
    };
    const Case cases[] = {
        {"one stream", 100, 1},
        {"parts", 64 * MiB, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Time moves only when the test advances it, so waits of minutes pass without real delay.
        rt::ManualClock clock;
        test::TempDir dir;
        test::RangeServer server;
        server.add_file("/m.bin", patterned_bytes(c.size));
        server.set_default("/m.bin", {.trickle = true});
        auto runtime = test::make_runtime(4);
        // Only the floor may end a wait: the other time-outs are out of reach.
        auto client = http::TransferClient::create(
            {.clock = &clock, .connect_timeout = 1h, .head_timeout = 1h, .body_idle_timeout = 1h});
        // The download gets the same clock as its client. Otherwise the two would measure the
        // transfer against different times.
        auto task =
            rt::spawn(runtime->executor(), download_chunked({.destination = dir.path() / "m.bin",
                                                             .url = server.url("/m.bin"),
                                                             .planned_size = c.size,
                                                             .client = client,
                                                             .gate = std::make_shared<ConnectionGate>(c.connections),
                                                             .clock = &clock}));
        // A byte for every 10 s that passes: 30 bytes in 300 s, far below
        // the floor, yet the whole 100-byte file within 1000 s. A byte is
        // let go only once the previous one was taken, so time never runs
        // ahead of the bytes.
        std::uint64_t released = 0;
        // The limit on the spins makes a download that never ends fail the check below instead of
        // hanging the test.
        for (int spins = 0; !task.is_finished() && spins < 200000; ++spins) {
            // Each condition holds time back: something must be waiting on the clock, the last
            // byte must have left the server, and no more than 150 bytes are given out in all.
            if (clock.sleepers() > 0 && server.trickle_pending() == 0 && released < 150) {
                // After 300 s at most about 30 bytes have come, where the floor of 1 KiB per
                // second asks for 307200.
                clock.advance(10s);
                server.trickle(1);
                ++released;
            } else {
                // A short real pause that lets the runtime's threads take the byte or begin their
                // next wait.
                std::this_thread::sleep_for(1ms);
            }
        }
        ASSERT_TRUE(task.is_finished());
        auto got = runtime->block_on(task.join());
        ASSERT_TRUE(got);
        ASSERT_FALSE(*got) << "the trickle was waited for to its end";
        const std::string error = got->error().to_string();
        // The number of bytes in the middle is left open, because it depends on how the reads fell
        // against the clock.
        EXPECT_TRUE(error.starts_with("request failed: source too slow: ") && error.ends_with(" bytes in 300s"))
            << error;
        // In the row with one stream the file has 100 bytes, so the download was given up before
        // the source could have finished it.
        EXPECT_LT(released, 100u);
    }
}

TEST(DownloadStall, AHeadThenSilenceEndsTheAttemptAfter60sAndItIsRetried) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::uint64_t size;
        std::uint64_t connections;
        // One stream makes two requests, the stalled one and its retry. Two parts make three,
        // since only the stalled part asks again.
        std::size_t requests;  // the stalled one and its retry included
    };
    const Case cases[] = {
        {"one stream", 1000, 1, 2},
        {"a part", 64 * MiB, 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rt::ManualClock clock;
        test::TempDir dir;
        test::RangeServer server;
        const std::string content = patterned_bytes(c.size);
        server.add_file("/m.bin", content);
        // Queued once, so the first request to arrive stalls and its retry is answered in full.
        server.push("/m.bin", {.stall_after_head = true});
        auto runtime = test::make_runtime(4);
        // Time moves while anything sleeps, also while the client still
        // reads the head on a loaded machine: only the body's silence may
        // end the attempt, so the connect and head time-outs are out of reach.
        auto client = http::TransferClient::create({.clock = &clock, .connect_timeout = 1h, .head_timeout = 1h});
        auto task =
            rt::spawn(runtime->executor(), download_chunked({.destination = dir.path() / "m.bin",
                                                             .url = server.url("/m.bin"),
                                                             .planned_size = c.size,
                                                             .client = client,
                                                             .gate = std::make_shared<ConnectionGate>(c.connections),
                                                             .clock = &clock}));
        // What the requests other than the stalled first one asked for: time
        // moves only once those are served, so no read of theirs still in
        // flight on a loaded machine sees its own silence pass.
        const auto served_all_but_the_stall = [&] {
            const auto requests = server.requests();
            std::uint64_t asked = 0;
            // Starts at 1 because the stalled answer went to request 0. That one sends a head and
            // no body, so it adds nothing to the bytes sent either.
            for (std::size_t i = 1; i < requests.size(); ++i) {
                const auto range = requests[i].header("Range");
                std::uint64_t first = 0;
                // Without a Range header the request is for the whole file, so these defaults
                // stand. A range that does not give both ends returns false, which keeps the clock
                // still.
                std::uint64_t last = c.size - 1;
                if (range && std::sscanf(range->c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last) != 2)
                    return false;
                // Both ends are included, hence the 1: the second half of 64 MiB,
                // 33554432-67108863, adds 33554432 bytes.
                asked += last - first + 1;
            }
            // With one stream and no retry yet, both sides are zero, so time may move at once.
            return server.body_bytes_sent() == asked;
        };
        // Time moves only while something waits on it, a second at a time,
        // and not once the retry is asked for: its body comes at once.
        rt::Clock::duration moved{};
        // The manual time that had passed when the retry was first seen; empty until then.
        std::optional<rt::Clock::duration> retried_at;
        for (int spins = 0; !task.is_finished() && spins < 200000; ++spins) {
            // Looked at before the clock can move in the same round, so the time noted does not
            // include a step taken after the retry was seen.
            if (!retried_at && server.request_count() == c.requests) retried_at = moved;
            // The limit of 600 s leaves ample room beyond the expected 60, yet stops the clock if
            // no retry ever comes.
            if (clock.sleepers() > 0 && moved < 600s && !retried_at && served_all_but_the_stall()) {
                // Small steps keep the measured time close to the real limit; one large jump would
                // pass the check below whatever the limit was.
                clock.advance(1s);
                moved += 1s;
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        auto got = runtime->block_on(task.join());
        ASSERT_TRUE(got);
        ASSERT_TRUE(*got) << got->error().to_string();
        EXPECT_EQ(**got, sha256_hex(content));
        EXPECT_EQ(server.request_count(), c.requests);
        // If the download ended between two rounds, the retry was never noted, and the total time
        // moved stands in for it.
        EXPECT_GE(retried_at.value_or(moved), 60s) << "the silent body was waited for 60 s first";
        // The first answer is still held open at the server and is let go before the server is
        // destroyed at the end of the row.
        server.release_stalls();
    }
}

}  // namespace
}  // namespace corvane::staging
