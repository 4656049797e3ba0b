/*
 * Covers the search for a controller by UDP datagrams: the JSON text of queries and announces, the
 * rules for accepting an announce and choosing among several controllers, and the searches
 * themselves. The searches run as tasks against real loopback sockets, but the second between
 * queries and the deadline follow a manual clock that the tests advance. A test therefore first
 * waits until the search has parked or has emptied its socket, and moves the clock after that.
 * Answers come from a responder thread or from plain UDP peers.
 */
#include "identity/discovery.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "fixtures/udp_peer.h"
#include "rt/clock.h"
#include "rt/rt_test_support.h"
#include "rt/task.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using corvane::test::Datagram;
using corvane::test::UdpPeer;
using rt::test::eventually;

// Start of the manual clock in Unix milliseconds; the first query of a search carries it as "ts".
constexpr std::int64_t kNow = 1'700'000'000'000;
const std::string kPin = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// The timestamp is 1, far behind the clock at kNow, and the searches below still accept these
// announces, so their age plays no part.
std::string announce(std::string_view cluster, std::string_view pin, std::string_view mode,
                     std::string_view host = "10.0.0.5") {
    LanAnnounce a{.cluster = std::string(cluster),
                  .host = std::string(host),
                  .mtls_port = 8443,
                  .spki_pin = std::string(pin),
                  .enrollment_mode = std::string(mode),
                  .manager_version = "b",
                  .ts = 1};
    return relay_announce_encode(a);
}

// Counterpart of announce(): the same default host and port and no expiry, so a search result can
// be compared with it as a whole.
DiscoveredController controller(std::string_view pin, EnrollmentMode mode, std::string_view host = "10.0.0.5") {
    return {.host = std::string(host), .spki_pin = std::string(pin), .mtls_port = 8443, .enrollment_mode = mode};
}

TEST(LanQueryEncode, BroadcastHasFourMembersDirectedAddsDirectedToBeforeTs) {
    EXPECT_EQ(lan_query_encode("gpu-a", std::nullopt, kNow),
              R"({"v":2,"kind":"corvane.query","cluster":"gpu-a","ts":1700000000000})");
    // The target's name goes out with its case unchanged.
    EXPECT_EQ(lan_query_encode("gpu-a", "Ctl.Example", 5),
              R"({"v":2,"kind":"corvane.query","cluster":"gpu-a","directed_to":"Ctl.Example","ts":5})");
    // A negative time is sent as 0.
    EXPECT_EQ(lan_query_encode("c", std::nullopt, -20), R"({"v":2,"kind":"corvane.query","cluster":"c","ts":0})");
}

TEST(RelayAnnounceEncode, AllMembersInOrderWithNullsForWhatIsMissing) {
    LanAnnounce a{.cluster = "c",
                  .host = "10.0.0.5",
                  .mtls_port = 9443,
                  .spki_pin = "pin",
                  .enrollment_mode = "approval",
                  .manager_version = "build-1",
                  .ts = 7};
    // The whole text is compared, so a change in member order or a null left out fails here even
    // though the JSON would mean the same.
    EXPECT_EQ(relay_announce_encode(a),
              R"({"v":2,"kind":"corvane.announce","cluster":"c","host":"10.0.0.5","mtls_port":9443,)"
              R"("spki_pin":"pin","enrollment_mode":"approval","enrollment_expires_at":null,)"
              R"("managerVersion":"build-1","managerBuildInfo":null,"ts":7})");
    a.enrollment_expires_at = "2030-01-01T00:00:00Z";
    a.manager_build_info = boost::json::object{{"buildId", "build-1"}};
    // Reading the text back keeps the host, pin, port, mode and expiry. The cluster is checked
    // against the second argument and is not part of the result.
    const auto back = lan_announce_parse(relay_announce_encode(a), "c");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (DiscoveredController{.host = "10.0.0.5",
                                           .spki_pin = "pin",
                                           .enrollment_expires_at = "2030-01-01T00:00:00Z",
                                           .mtls_port = 9443,
                                           .enrollment_mode = EnrollmentMode::Approval}));
}

TEST(LanAnnounceParse, AcceptsOnlyWellFormedAnnouncesOfTheCluster) {
    // Neither piece has braces and the first ends in a comma, so a row can add members at the end,
    // cut the text short or put something after the closing brace.
    const std::string head = R"("v":2,"kind":"corvane.announce","cluster":"gpu-a",)";
    const std::string rest = R"("host":"10.0.0.5","mtls_port":8443,"spki_pin":"pin","enrollment_mode":"automatic")";
    struct Case {
        std::string name;
        std::string datagram;
        bool accepted;
    };
    // Ports run from 1 to 65535, hence the rows for 0 and 65536. Cluster and mode are compared
    // with their case. A member given twice spoils the datagram, so neither value wins silently,
    // and after the closing brace nothing but white space may follow.
    const Case cases[] = {
        {"minimal", "{" + head + rest + "}", true},
        {"white space around", " \n{" + head + rest + "}\t ", true},
        {"members in another order, extras skipped",
         R"({"managerBuildInfo":{"x":1},"enrollment_mode":"automatic","ts":5,"spki_pin":"pin","mtls_port":8443,)"
         R"("host":"10.0.0.5","cluster":"gpu-a","kind":"corvane.announce","managerVersion":"b","v":2})",
         true},
        {"expiry null", "{" + head + rest + R"(,"enrollment_expires_at":null})", true},
        {"other cluster", R"({"v":2,"kind":"corvane.announce","cluster":"gpu-b",)" + rest + "}", false},
        {"cluster in other case", R"({"v":2,"kind":"corvane.announce","cluster":"GPU-A",)" + rest + "}", false},
        {"version 1", R"({"v":1,"kind":"corvane.announce","cluster":"gpu-a",)" + rest + "}", false},
        {"query kind", R"({"v":2,"kind":"corvane.query","cluster":"gpu-a",)" + rest + "}", false},
        {"port 0", "{" + head + R"("host":"h","mtls_port":0,"spki_pin":"pin","enrollment_mode":"approval"})", false},
        {"port out of range",
         "{" + head + R"("host":"h","mtls_port":65536,"spki_pin":"pin","enrollment_mode":"approval"})", false},
        {"empty host", "{" + head + R"("host":"","mtls_port":1,"spki_pin":"pin","enrollment_mode":"approval"})", false},
        {"empty pin", "{" + head + R"("host":"h","mtls_port":1,"spki_pin":"","enrollment_mode":"approval"})", false},
        {"unknown mode", "{" + head + R"("host":"h","mtls_port":1,"spki_pin":"p","enrollment_mode":"manual"})", false},
        {"mode in other case", "{" + head + R"("host":"h","mtls_port":1,"spki_pin":"p","enrollment_mode":"Approval"})",
         false},
        {"missing mode", "{" + head + R"("host":"h","mtls_port":1,"spki_pin":"p"})", false},
        {"host given twice", "{" + head + rest + R"(,"host":"10.0.0.6"})", false},
        {"port as text", "{" + head + R"("host":"h","mtls_port":"1","spki_pin":"p","enrollment_mode":"approval"})",
         false},
        {"second JSON value after it", "{" + head + rest + "}{}", false},
        {"trailing byte", "{" + head + rest + "}x", false},
        {"truncated", "{" + head + rest, false},
        {"not an object", "[]", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        const auto parsed = lan_announce_parse(c.datagram, "gpu-a");
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
        if (parsed) {
            // Accepted rows either leave the expiry out or give it as null, and both must read as
            // absent.
            EXPECT_FALSE(parsed->enrollment_expires_at) << c.name;
        }
    }
}

TEST(RelayQueryParse, ReadsDirectedToAndNeedsTheThreeRequiredMembers) {
    auto directed = relay_query_parse(R"({"v":2,"kind":"corvane.query","cluster":"c","directed_to":"H","ts":1})");
    ASSERT_TRUE(directed);
    EXPECT_EQ(directed->directed_to, "H");
    // Version 1 and the kind "k" pass here: this parser reads the members and does not judge them,
    // unlike the announce parser, which refuses both.
    auto null_directed = relay_query_parse(R"({"directed_to":null,"cluster":"c","kind":"k","v":1})");
    ASSERT_TRUE(null_directed);
    EXPECT_FALSE(null_directed->directed_to);
    EXPECT_EQ(null_directed->v, 1u);
    EXPECT_FALSE(relay_query_parse(R"({"v":2,"kind":"corvane.query"})"));
    // A repeated member is refused even when both values agree.
    EXPECT_FALSE(relay_query_parse(R"({"v":2,"kind":"corvane.query","cluster":"c","cluster":"c"})"));
    EXPECT_FALSE(relay_query_parse(R"({"v":2,"kind":"corvane.query","cluster":"c"} 1)"));
    // The version is unsigned, so -2 must fail and not wrap round to a huge number.
    EXPECT_FALSE(relay_query_parse(R"({"v":-2,"kind":"corvane.query","cluster":"c"})"));
}

TEST(ChooseDiscoveredController, PrefersApprovalAndRefusesAutomaticAmongSeveral) {
    const auto approval = controller("a", EnrollmentMode::Approval);
    const auto automatic = controller("b", EnrollmentMode::Automatic);
    const auto disabled = controller("c", EnrollmentMode::Disabled);
    struct Case {
        std::string name;
        std::vector<DiscoveredController> list;
        ControllerChoice expected;
    };
    // The first entry that isn't disabled decides. If it wants approval it is chosen; if it is
    // automatic it is chosen just when the list has a single entry. Disabled entries are never
    // chosen but do count: {disabled, automatic} gives AmbiguousControllers{2}. Order matters as
    // well: {automatic, approval} is ambiguous, while {approval, automatic} picks the approval
    // one.
    const Case cases[] = {
        {"none", {}, NoController{}},
        {"only disabled", {disabled, disabled}, NoController{}},
        {"single automatic", {automatic}, ChosenController{automatic}},
        {"automatic first of two", {automatic, approval}, AmbiguousControllers{2}},
        {"approval first of two", {approval, automatic}, ChosenController{approval}},
        {"disabled counts", {disabled, automatic}, AmbiguousControllers{2}},
        {"approval after disabled", {disabled, approval, automatic}, ChosenController{approval}},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_discovered_controller(c.list), c.expected) << c.name;
}

// A loopback responder on its own thread: every query it receives is
// recorded and handed to `reply` with its index.
class Announcer {
public:
    using Reply = std::function<void(const UdpPeer& self, const Datagram& query, std::size_t index)>;
    explicit Announcer(Reply reply) : reply_(std::move(reply)) {
        // Bounds each receive so that run() gets back to its stop flag; without a limit the
        // destructor could wait for ever on a silent socket.
        peer_.set_receive_limit(20ms);
        // Started in the constructor's body, when all members exist, because run() uses the
        // socket, the mutex and the list at once.
        thread_ = std::thread([this] { run(); });
    }
    // The thread has ended once this returns. Whatever the reply refers to must be declared before
    // the Announcer, so that it is destroyed after it.
    ~Announcer() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return peer_.port(); }
    // Returns a copy, since the thread may add to the list while the caller compares it.
    std::vector<std::string> queries() const {
        std::lock_guard lock(mutex_);
        return queries_;
    }

private:
    void run() {
        while (!stop_) {
            auto query = peer_.receive();
            if (!query) continue;
            std::size_t index;
            {
                // The query is recorded before the reply goes out, so a test that has seen the
                // answer will find the query in queries(). The lock is released before reply_
                // runs, so a slow reply does not hold up readers.
                std::lock_guard lock(mutex_);
                queries_.push_back(query->bytes);
                index = queries_.size() - 1;
            }
            reply_(peer_, *query, index);
        }
    }

    Reply reply_;
    UdpPeer peer_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> queries_;
    std::thread thread_;
};

// Bytes queued for reading on the UDP socket bound to 127.0.0.1:`port` in
// this process's network namespace, as /proc/net/udp reports them. A search
// takes each datagram with one plain receive and handles it before it looks
// at the clock again, so once its queue is empty it has handled everything
// sent to it, and a test may let its deadline come.
std::optional<std::size_t> udp_receive_queue(std::uint16_t port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    // The first line holds the column titles.
    std::getline(table, line);
    const std::string local = fmt::format("0100007F:{:04X}", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state, queues;
        fields >> slot >> local_address >> remote_address >> state >> queues;
        if (local_address != local) continue;
        const auto colon = queues.find(':');
        if (colon == std::string::npos) return std::nullopt;
        // The field is the send queue, a colon and the receive queue, both in hexadecimal:
        // "00000000:00000300" means 768 bytes waiting to be read.
        return std::stoul(queues.substr(colon + 1), nullptr, 16);
    }
    // No socket has this address, which is kept apart from an empty queue.
    return std::nullopt;
}

// An empty optional does not equal 0, so a socket missing from the table never passes for a
// drained one.
bool drained(std::uint16_t port) {
    return eventually([&] { return udp_receive_queue(port) == 0u; });
}

class LanSearch : public testing::Test {
protected:
    DiscoveryNetwork loopback() {
        return {.clock = &clock, .bind_address = "127.0.0.1", .broadcast_targets = {"127.0.0.1"}};
    }

    // Lets the parked search's wait run out, as often as it parks, until it ends.
    template <class T>
    T drive_to_end(rt::JoinHandle<T>& task) {
        while (true) {
            // A search that isn't parked is still sending or reading, so the clock stays put until
            // it either waits or has ended.
            EXPECT_TRUE(eventually([&] { return clock.sleepers() > 0 || task.is_finished(); }));
            // Either condition may have ended the wait, so this tells them apart before the clock
            // is moved again.
            if (task.is_finished()) break;
            clock.advance(1s);
        }
        return runtime->block_on(task.join()).value();
    }

    std::unique_ptr<rt::Runtime> runtime = rt::test::make_runtime(2);
    rt::ManualClock clock{kNow};
};

TEST_F(LanSearch, WithoutAnswerAsksOncePerSecondUntilTheDeadline) {
    UdpPeer silent;
    auto task = rt::spawn(runtime->executor(), lan_discover_first("c", silent.port(), 3s, loopback()));
    std::size_t queries = 0;
    while (true) {
        // Each round takes exactly one query off the socket before the clock moves, which ties the
        // count to the seconds passed.
        ASSERT_TRUE(silent.receive()) << "query " << queries + 1;
        ++queries;
        ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0 || task.is_finished(); }));
        if (task.is_finished()) break;
        clock.advance(1s);
    }
    // The deadline itself still gets a query: a 3 s timeout means three waits and four queries.
    EXPECT_EQ(queries, 4u) << "at 0, 1, 2 and 3 s";
    EXPECT_FALSE(runtime->block_on(task.join()).value());
    // Nothing may be left in the socket after the search has ended.
    EXPECT_FALSE(silent.poll());
}

TEST_F(LanSearch, FirstSkipsForeignAndUnreadableAnnouncesAndTakesTheFirstGoodOne) {
    Announcer announcer([](const UdpPeer& self, const Datagram& query, std::size_t index) {
        // Just the first query is answered, and this test never advances the clock, so the good
        // announce has to end the search at once.
        if (index != 0) return;
        self.send_to(query.from_port, announce("other", kPin, "approval"));
        self.send_to(query.from_port, "{not json");
        self.send_to(query.from_port, announce("c", kPin, "approval", "10.0.0.9"));
    });
    auto task = rt::spawn(runtime->executor(), lan_discover_first("c", announcer.port(), 5s, loopback()));
    const auto found = runtime->block_on(task.join()).value();
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, controller(kPin, EnrollmentMode::Approval, "10.0.0.9"));
    EXPECT_EQ(announcer.queries().front(), R"({"v":2,"kind":"corvane.query","cluster":"c","ts":1700000000000})");
}

TEST_F(LanSearch, AllKeepsOnePerPinAndLetsAnOpenAnnounceReplaceADisabledOneInPlace) {
    // Traced in order: pin-a enters as disabled, the other cluster is skipped and pin-b enters
    // second. The approval announce then takes over pin-a's first place with 10.0.0.7. The last
    // two change nothing, because an open entry is replaced neither by a disabled announce nor by
    // another open one.
    const std::vector<std::string> script = {
        announce("c", "pin-a", "disabled"),  announce("other", "pin-z", "approval"),
        announce("c", "pin-b", "automatic"), announce("c", "pin-a", "approval", "10.0.0.7"),
        announce("c", "pin-b", "disabled"),  announce("c", "pin-a", "automatic", "10.0.0.8"),
    };
    // Declared before the announcer, whose thread writes to it until the announcer is destroyed.
    std::atomic<std::uint16_t> search_port{0};
    Announcer announcer([&](const UdpPeer& self, const Datagram& query, std::size_t index) {
        if (index != 0) return;
        for (const auto& datagram : script) self.send_to(query.from_port, datagram);
        // Stored after the sends, so a port other than 0 tells the test that the whole script is
        // on its way and that an empty queue means it was read.
        search_port = query.from_port;
    });
    auto task = rt::spawn(runtime->executor(), lan_discover_all("c", announcer.port(), 5s, loopback()));
    ASSERT_TRUE(eventually([&] { return search_port != 0; }));
    ASSERT_TRUE(drained(search_port)) << "the search has read every announce before its deadline comes";
    // This search gathers answers until its deadline, so the clock has to be driven there even
    // though all announces are in.
    const auto found = drive_to_end(task);
    EXPECT_EQ(found, (std::vector<DiscoveredController>{controller("pin-a", EnrollmentMode::Approval, "10.0.0.7"),
                                                        controller("pin-b", EnrollmentMode::Automatic)}));
}

TEST_F(LanSearch, DirectedAsksEachResolvedAddressOnceAndHearsOnlyItsTargets) {
    // Its announce has the same cluster and host as the target's, so the contents can't give it
    // away; what differs is the socket it comes from.
    UdpPeer stranger;
    // The stranger answers the first query and the target only the second, so
    // the order in which the two answers arrive is fixed.
    std::atomic<std::uint16_t> search_port{0};
    Announcer announcer([&](const UdpPeer& self, const Datagram& query, std::size_t index) {
        if (index == 0) stranger.send_to(query.from_port, announce("c", "pin-stranger", "approval", "127.0.0.1"));
        if (index == 1) self.send_to(query.from_port, announce("c", "pin-target", "approval", "127.0.0.1"));
        search_port = query.from_port;
    });
    auto task = rt::spawn(runtime->executor(),
                          lan_discover_controller("c", {"wss://127.0.0.1:9443/ws", "127.0.0.1", "http://:80", "x:y"},
                                                  announcer.port(), 5s, loopback()));
    ASSERT_TRUE(eventually([&] { return search_port != 0; }));
    ASSERT_TRUE(drained(search_port));
    EXPECT_EQ(announcer.queries().size(), 1u) << "the stranger's answer brings no query forward";
    // Brings on the second query, which is the one the target answers.
    clock.advance(1s);
    const auto found = runtime->block_on(task.join()).value();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->spki_pin, "pin-target");
    const auto expected = [](std::int64_t ts) { return lan_query_encode("c", "127.0.0.1", ts); };
    EXPECT_EQ(announcer.queries(), (std::vector<std::string>{expected(kNow), expected(kNow + 1000)}))
        << "one query a second for the one target";
    EXPECT_EQ(expected(kNow),
              R"({"v":2,"kind":"corvane.query","cluster":"c","directed_to":"127.0.0.1","ts":1700000000000})");
}

// The three searches as one kind of task, for cases that hold for each.
using SearchStarter = std::function<boost::asio::awaitable<void>(std::uint16_t port, DiscoveryNetwork network)>;

// The network is taken by value, so it lives in the coroutine's frame and is still there after the
// caller's temporary has gone.
boost::asio::awaitable<void> first_search(std::uint16_t port, DiscoveryNetwork network) {
    // Thirty seconds keep the deadline well away from the single second by which the spray test
    // moves the clock.
    auto search = lan_discover_first("c", port, 30s, std::move(network));
    (void)co_await std::move(search);
}
boost::asio::awaitable<void> all_search(std::uint16_t port, DiscoveryNetwork network) {
    auto search = lan_discover_all("c", port, 30s, std::move(network));
    (void)co_await std::move(search);
}
// Directed at one address, so this search too has a single target and one query a second is the
// right count for all three.
boost::asio::awaitable<void> directed_search(std::uint16_t port, DiscoveryNetwork network) {
    std::vector<std::string> addresses{"127.0.0.1"};
    auto search = lan_discover_controller("c", std::move(addresses), port, 30s, std::move(network));
    (void)co_await std::move(search);
}

// A sender spraying datagrams at a search must not make it ask more often:
// one query per target a second, however many datagrams arrive, so nobody
// can turn unicast spray into broadcasts.
TEST_F(LanSearch, SprayedDatagramsDoNotMakeASearchAskMoreThanOnceASecond) {
    struct Case {
        const char* name;
        SearchStarter start;
        std::optional<std::string> directed_to;
    };
    const std::vector<Case> cases = {
        {"first", first_search, std::nullopt},
        {"all", all_search, std::nullopt},
        {"directed", directed_search, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        // New sockets for each case, so datagrams left over from one search can't be counted
        // against the next.
        UdpPeer target;
        UdpPeer sprayer;
        // Read anew for each case because the clock keeps what earlier cases added: the second
        // search starts at kNow + 1000.
        const std::int64_t start = clock.unix_millis();
        auto task = rt::spawn(runtime->executor(), c.start(target.port(), loopback()));
        auto first = target.receive();
        ASSERT_TRUE(first) << c.name;
        EXPECT_EQ(first->bytes, lan_query_encode("c", c.directed_to, start)) << c.name;
        // Even rounds send a well-formed announce of another cluster and odd ones text that isn't
        // JSON, fifty of each. None is an answer the search could accept, so it stays alive
        // throughout.
        for (int i = 0; i < 100; ++i)
            sprayer.send_to(first->from_port, i % 2 ? "junk" : announce("other", kPin, "approval"));
        // The clock must not move before the whole spray has been handled, or extra queries could
        // still be on their way when they are counted.
        ASSERT_TRUE(drained(first->from_port)) << c.name;
        // Queries go out in order, so any the datagrams caused come before
        // the one of the next second.
        clock.advance(1s);
        // Takes the one query that is due; whatever poll() still finds was sent too many.
        ASSERT_TRUE(target.receive()) << c.name;
        std::size_t extra = 0;
        while (target.poll()) ++extra;
        EXPECT_EQ(extra, 0u) << c.name << ": the datagrams made the search ask again";
        // The search would otherwise wait for a deadline that nobody drives the clock to. Joining
        // makes sure it is gone before this round's sockets are.
        task.abort();
        (void)runtime->block_on(task.join());
    }
}

// A name server that never answers holds getaddrinfo; the lookup is given up
// when the search's timeout has passed in real time, and the search goes on
// with the next address.
TEST_F(LanSearch, DirectedSearchGivesUpOnALookupThatNeverEnds) {
    struct Stall {
        std::mutex mutex;
        std::condition_variable cv;
        bool released = false;
        std::atomic<int> stalled{0};
        std::atomic<bool> returned{false};
    };
    // Shared with the lookup, which may still be blocked on it when the test returns.
    auto stall = std::make_shared<Stall>();
    auto network = loopback();
    network.lookup = [stall](const std::string& host) -> http::LookupResult {
        // Other hosts are looked up in the usual way, so the second address can be resolved and
        // asked.
        if (host != "stuck.example") return http::resolve_host_blocking(host);
        ++stall->stalled;
        std::unique_lock lock(stall->mutex);
        stall->cv.wait(lock, [&] { return stall->released; });
        stall->returned = true;
        return std::unexpected(boost::asio::error::host_not_found);
    };
    Announcer announcer([](const UdpPeer& self, const Datagram& query, std::size_t) {
        self.send_to(query.from_port, announce("c", kPin, "approval", "127.0.0.1"));
    });
    // The manual clock is never advanced here, so the 200 ms that pass in real time use up none of
    // the search's own time, and the second address still gets its query.
    auto task = rt::spawn(runtime->executor(), lan_discover_controller("c", {"stuck.example", "127.0.0.1"},
                                                                       announcer.port(), 200ms, network));
    const auto found = runtime->block_on(task.join()).value();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->spki_pin, kPin);
    // The stuck name is tried once and not looked up again after it was given up.
    EXPECT_EQ(stall->stalled, 1);
    EXPECT_FALSE(stall->returned) << "the search went on while the lookup was still stuck";
    {
        // Lets the blocked lookup return, and does so after the checks, since an earlier release
        // would make the one on "returned" meaningless.
        std::lock_guard lock(stall->mutex);
        stall->released = true;
    }
    stall->cv.notify_all();
}

TEST_F(LanSearch, DirectedWithoutUsableAddressEndsAtOnce) {
    // The first two addresses have no host and the third has a bad port, so no target is left. The
    // search must end without a result and without the clock being moved.
    auto task = rt::spawn(runtime->executor(),
                          lan_discover_controller("c", {"", "wss://:8443", "h:port"}, 48700, 5s, loopback()));
    EXPECT_FALSE(runtime->block_on(task.join()).value());
    // No wait may be left on the clock, which shows that the five seconds were not begun and then
    // abandoned.
    EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace corvane
