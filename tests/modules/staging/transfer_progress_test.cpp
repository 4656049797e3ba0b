/*
 * Drives the progress tracker of one transfer operation on a manual clock and checks the activity
 * events it queues. A case reports bytes and file states, drains the outbound queue through the
 * harness, and compares the JSON of what was queued: totals, rate, file rows, sources and the
 * detail line. Since draining forgets, many cases empty the queue just before the step they are
 * about, so that exactly one event is left to look at. The last test leaves the clock alone and
 * has several threads report at once, to show that no bytes get lost.
 */
#include "modules/staging/transfer_progress.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/runtime.h"
#include "framework/activity.h"
#include "json/write.h"

namespace corvane::staging {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A progress on a manual clock whose events are read back from the outbound
// queue in this process.
struct Harness {
    // Overwrites the operation and model ids of the options it is given, because events() and the
    // row case expect these fixed values.
    explicit Harness(TransferProgressOptions options) {
        // Nothing reads the queue while a case is running, so it needs room for whatever is queued
        // between two calls of events().
        auto [tx, rx] = make_outbound_queue(4096);
        receiver.emplace(std::move(rx));
        context.worker_id = "node-1";
        context.outbound = std::move(tx);
        context.clock = &clock;
        options.operation_id = "op-1";
        options.model_id = "org/model";
        // Built last, once the context has its worker id, queue and clock.
        progress = std::make_shared<TransferProgress>(context, std::move(options));
    }

    // The activities queued since the last call.
    std::vector<bj::object> events() {
        std::vector<bj::object> out;
        // Asking for the size first keeps recv() from waiting on an empty queue, so a call with
        // nothing queued returns an empty vector at once.
        while (receiver->size() > 0) {
            auto message = test::run(receiver->recv());
            // The envelope is checked here for each message, and only the inner activity is handed
            // on, so the cases need not repeat it.
            EXPECT_EQ(message->type, kActivityType);
            EXPECT_EQ(message->payload.at("nodeId"), "node-1");
            EXPECT_EQ(message->payload.at("operationId"), "op-1");
            out.push_back(message->payload.at("activity").as_object());
        }
        return out;
    }
    // The one activity queued since the last call.
    bj::object event() {
        // On an empty queue the expectation fails and an empty object comes back, instead of
        // back() being called on an empty vector. With several events the expectation fails too,
        // and the last one is returned.
        auto all = events();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? bj::object{} : all.back();
    }

    // The context points at clock, so clock is declared first and outlives it. progress is
    // declared last and therefore let go first, before the queue's receiver, the context and the
    // clock.
    rt::ManualClock clock;
    ModuleContext context;
    std::optional<OutboundReceiver> receiver;
    std::shared_ptr<TransferProgress> progress;
};

// Leaves the operation and model ids unset, since the harness fills them in.
TransferProgressOptions options(std::uint64_t expected_total = 0, std::optional<std::string> fixed_label = {},
                                std::optional<std::string> root_sha256 = {}) {
    TransferProgressOptions o;
    o.expected_total = expected_total;
    o.fixed_label = std::move(fixed_label);
    o.root_sha256 = std::move(root_sha256);
    return o;
}

// Comparing the compact text fixes the order of rows and members as well as their values, and
// shows when a member such as source is left out.
std::string rows(const bj::object& activity) { return json::to_compact(activity.at("files")); }
std::string sources(const bj::object& activity) { return json::to_compact(activity.at("sources")); }

TEST(TransferProgress, EventsFollowTheRulesOfTheTransferView) {
    struct Case {
        const char* name;
        TransferProgressOptions options;
        std::function<void(Harness&)> run;
    };
    // Each case states one rule in its name and gets a harness of its own, so byte counts, files
    // and clock start afresh.
    const Case cases[] = {
        {"two reports 200 ms apart give one event, a report a second after it the next", options(),
         [](Harness& h) {
             TransferProgress& p = *h.progress;
             // Registering the file queues the first event, which starts the one second window
             // that the next report is measured against.
             p.register_file("a", 100);
             EXPECT_EQ(h.events().size(), 1u);
             h.clock.advance(1s);
             p.report("a", kUpstreamSource, ProgressReport::Transferred, 10);
             auto first = h.event();
             EXPECT_EQ(first.at("transferredBytes"), 10);
             // The window ran 1 s from the start with 10 bytes in it.
             EXPECT_EQ(first.at("bytesPerSecond"), 10);
             // Only 200 ms after the last event the report is counted but not sent; its 10 bytes
             // turn up in the next event.
             h.clock.advance(200ms);
             p.report("a", kUpstreamSource, ProgressReport::Transferred, 10);
             EXPECT_TRUE(h.events().empty());
             // Together with the 200 ms this makes a full second since the last event. The window
             // then holds 10 + 5 = 15 bytes, and the total is 10 + 10 + 5 = 25.
             h.clock.advance(800ms);
             p.report("a", kUpstreamSource, ProgressReport::Transferred, 5);
             auto second = h.event();
             EXPECT_EQ(second.at("transferredBytes"), 25);
             EXPECT_EQ(second.at("bytesPerSecond"), 15);
             // Forced 100 ms later: too short a window for a rate.
             h.clock.advance(100ms);
             // This report is again too early to be sent by itself. The start of an attempt forces
             // an event, so exactly one is queued, and it leaves the rate out.
             p.report("a", kUpstreamSource, ProgressReport::Transferred, 1);
             p.start_attempt("a", kUpstreamSource);
             EXPECT_FALSE(h.event().contains("bytesPerSecond"));
         }},
        {"a whole-repository copy stops counting at the expected total", options(100, "copying from shared cache"),
         [](Harness& h) {
             // The sink takes no path, so the whole repository is tracked as one row with an empty
             // path.
             auto sink = transfer_progress_repo_sink(h.progress);
             h.events();
             sink(ProgressReport::Present, 20);
             h.clock.advance(1s);
             sink(ProgressReport::Transferred, 60);
             h.events();
             h.clock.advance(1s);
             // After 20 found and 60 copied there is room for only 20 of these 60 bytes, so shared
             // ends at 60 + 20 = 80 and the total at 100.
             sink(ProgressReport::Transferred, 60);
             auto a = h.event();
             EXPECT_EQ(a.at("detail"), "copying from shared cache");
             EXPECT_EQ(a.at("totalBytes"), 100);
             EXPECT_EQ(a.at("transferredBytes"), 100);
             EXPECT_EQ(rows(a),
                       R"([{"path":"","sizeBytes":100,"receivedBytes":100,"source":"shared","state":"transferring"}])");
             EXPECT_EQ(sources(a),
                       R"([{"source":"resumed","files":0,"bytes":20},{"source":"shared","files":0,"bytes":80}])");
             // Withdrawn bytes make room again, up to the total.
             sink(ProgressReport::Withdrawn, 30);
             // The 30 withdrawn bytes took the 20 resumed ones first and then 10 of the shared,
             // which left 70. Of the next 50 only 30 fit, which brings shared back to 100.
             h.clock.advance(1s);
             sink(ProgressReport::Transferred, 50);
             a = h.event();
             EXPECT_EQ(a.at("transferredBytes"), 100);
             EXPECT_EQ(sources(a),
                       R"([{"source":"resumed","files":0,"bytes":0},{"source":"shared","files":0,"bytes":100}])");
         }},
        {"50 active files give 40 rows, none done or pending", options(),
         [](Harness& h) {
             TransferProgress& p = *h.progress;
             // Of the 55 files, f05 to f54 receive a byte and become active, and f00 to f04 stay
             // pending until f04 is marked done below.
             for (int i = 0; i < 55; ++i) p.register_file(fmt::format("f{:02}", i), 8);
             for (int i = 5; i < 55; ++i) p.report(fmt::format("f{:02}", i), "peer-a", ProgressReport::Transferred, 1);
             p.mark_verifying("f10", false);
             h.events();
             p.mark_done("f04", "peer-a");
             auto a = h.event();
             EXPECT_EQ(a.at("detail"), "1/55 files transferred · verifying 1");
             const auto& files = a.at("files").as_array();
             // A wrong size must end the case here, because the loop works out the expected path
             // from the index.
             ASSERT_EQ(files.size(), kTransferProgressMaxRows);
             for (std::size_t i = 0; i < files.size(); ++i) {
                 // Row 0 is f05, row 5 is f10, the one being verified, and row 39 is f44. Files
                 // under verification count as active and keep their place by path. The active
                 // files fill the limit, so the done f04 and the pending ones get no row.
                 EXPECT_EQ(files[i].at("path"), bj::value(fmt::format("f{:02}", i + 5)));
                 EXPECT_EQ(files[i].at("state"), i + 5 == 10 ? "verifying" : "transferring");
             }
         }},
        {"done emits at once, verifying only when forced", options(),
         [](Harness& h) {
             TransferProgress& p = *h.progress;
             // The path was never registered. The report adds the file with size 0, which is why
             // its finished row shows sizeBytes 0 beside 4 received bytes.
             p.report("a", kLanPeerSource, ProgressReport::Transferred, 4);
             EXPECT_EQ(h.events().size(), 1u);
             h.clock.advance(100ms);
             // Without force this change waits for the next event that is due, and 100 ms is too
             // soon for one.
             p.mark_verifying("a", false);
             EXPECT_TRUE(h.events().empty());
             p.mark_done("a", kLanPeerSource);
             auto a = h.event();
             EXPECT_EQ(rows(a), R"([{"path":"a","sizeBytes":0,"receivedBytes":4,"source":"LAN peer","state":"done"}])");
             EXPECT_EQ(a.at("detail"), "1/1 files transferred");
             h.clock.advance(100ms);
             // The first mention of b adds it to the count, so the detail goes from 1/1 to 1/2.
             p.mark_verifying("b", true);
             EXPECT_EQ(h.event().at("detail"), "1/2 files transferred · verifying 1");
             // A new attempt takes b out of verification, and the detail drops that part again.
             p.start_attempt("b", kUpstreamSource);
             EXPECT_EQ(h.event().at("detail"), "1/2 files transferred");
         }},
        {"a withdrawal takes the resumed bytes first", options(),
         [](Harness& h) {
             TransferProgress& p = *h.progress;
             p.report("a", "peer", ProgressReport::Present, kMiB);
             p.report("a", "peer", ProgressReport::Transferred, kMiB);
             // Of the 1.5 MiB withdrawn, 1 MiB comes out of the resumed bytes and the remaining
             // half out of peer. That leaves half a MiB under peer, while resumed stays listed
             // with 0.
             p.report("a", "peer", ProgressReport::Withdrawn, kMiB + kMiB / 2);
             h.events();
             // The clock has not moved, so the forced change of state is what produces an event to
             // read.
             p.mark_verifying("a", true);
             auto a = h.event();
             EXPECT_EQ(a.at("transferredBytes"), kMiB / 2);
             EXPECT_EQ(sources(a), fmt::format(R"([{{"source":"peer","files":0,"bytes":{}}},)"
                                               R"({{"source":"resumed","files":0,"bytes":0}}])",
                                               kMiB / 2));
             // The row names the source that holds the bytes, not "resumed".
             EXPECT_EQ(a.at("files").as_array()[0].at("source"), "peer");
             // More than is there leaves nothing, never less.
             p.report("a", "peer", ProgressReport::Withdrawn, 5 * kMiB);
             p.mark_verifying("a", true);
             EXPECT_EQ(h.event().at("transferredBytes"), 0);
         }},
        {"rows list active files by path, then done ones latest first, then pending ones",
         options(1000, std::nullopt, "abc"),
         [](Harness& h) {
             TransferProgress& p = *h.progress;
             p.register_file("f", 7);
             // An attempt that has not brought any bytes leaves the file pending, but its row
             // already names the source. f, which was only registered, has none.
             p.start_attempt("e", kSharedSource);
             p.report("b", kUpstreamSource, ProgressReport::Transferred, 2);
             p.report("a", kSharedSource, ProgressReport::Transferred, 3);
             p.report("c", kSharedSource, ProgressReport::Transferred, 4);
             p.mark_done("c", kSharedSource);
             p.report("d", kUpstreamSource, ProgressReport::Transferred, 5);
             h.events();
             // d finishes after c, so it comes first among the done rows although its path sorts
             // later.
             p.mark_done("d", kUpstreamSource);
             auto a = h.event();
             EXPECT_EQ(a.at("kind"), "model");
             EXPECT_EQ(a.at("name"), "org/model");
             EXPECT_EQ(a.at("rootSha256"), "abc");
             EXPECT_EQ(a.at("detail"), "2/6 files transferred");
             EXPECT_EQ(a.at("totalBytes"), 1000);
             // The sum is 2 for b, 3 for a, 4 for c and 5 for d.
             EXPECT_EQ(a.at("transferredBytes"), 14);
             EXPECT_EQ(a.at("updatedAt"), h.clock.unix_millis());
             EXPECT_EQ(rows(a),
                       R"([{"path":"a","sizeBytes":0,"receivedBytes":3,"source":"shared","state":"transferring"},)"
                       R"({"path":"b","sizeBytes":0,"receivedBytes":2,"source":"upstream","state":"transferring"},)"
                       R"({"path":"d","sizeBytes":0,"receivedBytes":5,"source":"upstream","state":"done"},)"
                       R"({"path":"c","sizeBytes":0,"receivedBytes":4,"source":"shared","state":"done"},)"
                       R"({"path":"e","sizeBytes":0,"receivedBytes":0,"source":"shared","state":"pending"},)"
                       R"({"path":"f","sizeBytes":7,"receivedBytes":0,"state":"pending"}])");
             // A source's bytes include files still under way, but its files count only finished
             // ones: shared has 3 + 4 = 7 bytes from a and c, and one file, c.
             EXPECT_EQ(sources(a),
                       R"([{"source":"shared","files":1,"bytes":7},{"source":"upstream","files":1,"bytes":7}])");
         }},
        {"a reset forgets every byte of the operation", options(),
         [](Harness& h) {
             TransferProgress& p = *h.progress;
             p.report("a", kSharedSource, ProgressReport::Present, 9);
             p.report("b", kSharedSource, ProgressReport::Transferred, 4);
             // The reset is reported for b but clears the 9 bytes found for a as well. Unlike a
             // withdrawal, it also drops the source entries instead of leaving them at zero.
             p.report("b", kSharedSource, ProgressReport::Reset, 0);
             h.events();
             p.start_attempt("a", kSharedSource);
             auto a = h.event();
             EXPECT_EQ(a.at("transferredBytes"), 0);
             EXPECT_EQ(sources(a), "[]");
             EXPECT_EQ(a.at("files").as_array()[1].at("state"), "pending");
             // A whole second makes the next report due, and its total of 6 shows that nothing
             // from before the reset is counted.
             h.clock.advance(1s);
             p.report("a", kSharedSource, ProgressReport::Transferred, 6);
             EXPECT_EQ(h.event().at("transferredBytes"), 6);
         }},
        {"receivedBytes counts what arrived, not what was found or kept", options(10),
         [](Harness& h) {
             TransferProgress& p = *h.progress;
             p.report("a", kSharedSource, ProgressReport::Present, 3);
             p.report("a", kUpstreamSource, ProgressReport::Transferred, 4);
             // Takes back all 3 + 4 = 7 bytes, so the whole total of 10 is open again for the next
             // report.
             p.report("a", kUpstreamSource, ProgressReport::Withdrawn, 7);
             // More than the total arrived; all of it was received.
             p.report("a", kUpstreamSource, ProgressReport::Transferred, 12);
             p.report("a", kUpstreamSource, ProgressReport::Reset, 0);
             h.events();
             p.start_attempt("a", kUpstreamSource);
             auto a = h.event();
             // Just before the reset the transferred count had stopped at the total of 10. The
             // reset brings it to 0, while receivedBytes keeps the 4 + 12 = 16 bytes that arrived
             // and leaves out the 3 that were only found.
             EXPECT_EQ(a.at("transferredBytes"), 0);
             EXPECT_EQ(a.at("receivedBytes"), 16);
             std::vector<std::string> keys;
             for (const auto& member : a) keys.emplace_back(member.key());
             // The object keeps its members in the order they were added, so this checks the order
             // too. bytesPerSecond is absent because the clock stood still, and rootSha256 because
             // the options gave none.
             EXPECT_EQ(keys, (std::vector<std::string>{"kind", "name", "detail", "sources", "totalBytes",
                                                       "transferredBytes", "receivedBytes", "files", "updatedAt"}));
         }},
        {"counts saturate instead of wrapping", options(),
         [](Harness& h) {
             constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
             TransferProgress& p = *h.progress;
             p.report("a", kUpstreamSource, ProgressReport::Transferred, kMax);
             // Wrapping arithmetic would turn this sum into 4. The same limit is checked for the
             // file, the source and both totals, with the 3 bytes of b added on top.
             p.report("a", kUpstreamSource, ProgressReport::Transferred, 5);
             p.report("b", kUpstreamSource, ProgressReport::Transferred, 3);
             h.events();
             p.mark_done("b", kUpstreamSource);
             auto a = h.event();
             EXPECT_EQ(a.at("transferredBytes"), kMax);
             // Row 0 is a: it is still active and so comes before the finished b.
             EXPECT_EQ(a.at("files").as_array()[0].at("receivedBytes"), kMax);
             EXPECT_EQ(a.at("receivedBytes"), kMax);
             EXPECT_EQ(sources(a), fmt::format(R"([{{"source":"upstream","files":1,"bytes":{}}}])", kMax));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.options);
        c.run(h);
    }
}

TEST(TransferProgress, ConcurrentFetchesLoseNoBytes) {
    Harness h(options());
    std::vector<std::thread> fetches;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run. The harness is
        // captured by reference and outlives them, since they are joined below.
        fetches.emplace_back([&, t] {
            const std::string path = fmt::format("file-{}", t);
            h.progress->start_attempt(path, kUpstreamSource);
            for (int i = 0; i < 1000; ++i) h.progress->report(path, kUpstreamSource, ProgressReport::Transferred, 3);
            h.progress->mark_done(path, kUpstreamSource);
        });
    }
    // The queue is read only after all threads have ended, so no event can arrive behind the
    // drain.
    for (auto& f : fetches) f.join();
    const auto events = h.events();
    ASSERT_FALSE(events.empty());
    // Events may be queued out of order; the last completion carries all bytes.
    bool complete = false;
    // Each thread marks its file done after its last report, so the fourth completion sees 4 x
    // 1000 x 3 = 12000 bytes. A lost update would leave 4/4 with a smaller number, and no event
    // would match.
    for (const auto& a : events)
        complete = complete || (a.at("detail") == "4/4 files transferred" && a.at("transferredBytes") == 12000);
    EXPECT_TRUE(complete);
}

}  // namespace
}  // namespace corvane::staging
