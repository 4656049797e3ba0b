// The peer file server in process: hub trees under a temp cache root, a
// manifest per test, grants minted here, a loopback listener on port 0 and
// clients that are raw sockets or curl.
#include "gateway/peer_files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "fixtures/gateway_support.h"
#include "fixtures/h2_client.h"
#include "fixtures/hub_builder.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait.h"
#include "http/accept_loop.h"
#include "modules/bandwidth/inference_pressure.h"
#include "rt/blocking.h"
#include "rt/clock.h"
#include "rt/task.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using boost::asio::ip::tcp;

// The server's context is given this same key and the source name below, so a grant minted with
// the defaults verifies; changing one side alone turns the 200 rows into 401.
constexpr std::string_view kKey = "model-transfer-token";
constexpr std::string_view kSource = "worker-a";
constexpr std::string_view kRepo = "org/name";
// The hub's folder name for kRepo, with the slash written as two dashes: org/name becomes
// models--org--name. The two constants have to change together, since the server compares the
// folder in the path with the repository in the grant.
constexpr std::string_view kFolder = "models--org--name";
// Forty hex digits, the shape of a full commit id. The second value stands for a revision that is
// absent from disk unless a test writes it itself.
const std::string kRevision(40, 'a');
const std::string kOtherRevision(40, 'b');


// The key is a parameter so that a row can sign a well-formed payload with the wrong one and fail
// on the signature alone.
std::string mint(const std::string& payload_json, std::string_view key = kKey) {
    return test::mint_grant(payload_json, key);
}

// The defaults describe a grant that the server accepts for kRepo at kRevision. A test changes one
// field and leaves the rest, so a refusal can be put down to that field.
struct Grant {
    std::string source{kSource};
    std::string dest = "worker-b";
    std::string kind = "models";
    std::optional<std::string> repo{std::string(kRepo)};
    std::optional<std::string> revision{kRevision};
    // Counted from the manual clock's reading when token() runs, not from wall time.
    std::int64_t expires_in_ms = 60'000;
};

// An absent value becomes a bare JSON null, so the key is still present in the payload. Nothing is
// escaped: a value with a quote or backslash in it would break the JSON.
std::string quoted(const std::optional<std::string>& v) { return v ? fmt::format("\"{}\"", *v) : "null"; }

const std::string kForbidden = test::gateway_error_body("peer file serving is forbidden", "forbidden");
const std::string kNotFound = test::gateway_error_body("no such engine route", "not_found");
const std::string kUnauthorized = test::gateway_error_body("missing or invalid data token", "unauthorized");
const std::string kInvalidRange = test::gateway_error_body("invalid byte range", "range_not_satisfiable");
const std::string kBusy = test::gateway_error_body("another peer transfer session is active", "too_many_requests");

// A status of 0 means that no complete head arrived, either because the connection failed or
// because it closed early. Tests then fail on the status comparison instead of on a parse error.
struct Response {
    int status = 0;
    std::string head;  // lower case
    std::string body;
};

// Reads an HTTP/1.1 answer by fixed offsets: in "HTTP/1.1 206 ..." the version and its space take
// nine characters, so the code is at 9 to 11. The size check keeps substr and stoi within the
// text.
Response parse_response(const std::string& raw) {
    Response r;
    const auto end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos) return r;
    r.status = std::stoi(raw.substr(9, 3));
    // Two bytes past `end` keep the CRLF that closes the last header line; has_header needs it to
    // match that line as well.
    r.head = raw.substr(0, end + 2);
    for (auto& c : r.head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The body is whatever followed the head, not cut or checked against content-length, so
    // surplus bytes from the server show up in the comparison.
    r.body = raw.substr(end + 4);
    return r;
}


void send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole test process. A send may take only part of the text, hence
        // the loop. Failure is silent, because the tests judge the answer they read back.
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string request_text(std::string_view method, std::string_view target, const std::optional<std::string>& token,
                         const std::vector<std::string>& extra = {}) {
    // "connection: close" is what lets roundtrip read to the end of the stream: the server closes
    // after its answer instead of waiting for another request.
    std::string out = fmt::format("{} {} HTTP/1.1\r\nhost: peer\r\nconnection: close\r\n", method, target);
    // No token means no authorization header at all, which is a different case from a header with
    // a bad value.
    if (token) out += fmt::format("authorization: Bearer {}\r\n", *token);
    for (const auto& h : extra) out += h + "\r\n";
    return out + "\r\n";
}

// One request on its own connection, read to the close.
Response roundtrip(std::uint16_t port, const std::string& raw) {
    const int fd = test::connect_loopback(port);
    if (fd < 0) return {};
    send_all(fd, raw);
    std::string got;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is the server's orderly close and a negative value an error; both end the reading,
        // and what has arrived so far is parsed.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parse_response(got);
}

// A request whose answer is read up to its head only; the connection stays
// open until the returned descriptor is closed.
std::pair<Response, int> head_only(std::uint16_t port, const std::string& raw) {
    const int fd = test::connect_loopback(port);
    if (fd < 0) return {{}, -1};
    send_all(fd, raw);
    std::string got;
    // Reading one byte at a time stops exactly at the blank line, so no body byte is taken from
    // the socket. A later reader of the same descriptor, such as read_paced_rest, therefore begins
    // at the first byte of the body.
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got.push_back(c);
    return {parse_response(got), fd};
}

// Members are declared in order of dependence. The context holds the clock and the pressure state
// by reference or pointer, and the accept loop uses the context and the acceptor, so the things
// pointed to come first and are destroyed last. The temporary directory outlives everything that
// may still read from it.
struct PeerServer {
    test::TempDir tmp;
    fs::path cache = tmp.path() / "cache";
    fs::path manifest = tmp.path() / "manifest.json";
    test::ScopedEnv env;
    rt::ManualClock clock;
    bandwidth::InferencePressureState pressure;
    std::shared_ptr<gateway::PeerFileContext> context;
    std::unique_ptr<rt::Runtime> runtime = test::make_runtime(3);
    std::unique_ptr<tcp::acceptor> acceptor;
    std::optional<rt::JoinHandle<void>> task;
    std::uint16_t port = 0;
    test::HubRepo repo;

    explicit PeerServer(const std::vector<test::HubFile>& files = test::small_model_files()) {
        fs::create_directories(cache);
        // The environment is set before anything is built that could read it. The two variables
        // unset below could otherwise carry a cache location from the shell that runs the tests.
        env.set("CRVN_CACHE_HOST_PATH", cache.string());
        env.unset("HF_HOME");
        env.unset("CRVN_MODELS_SHARED_PATH");
        env.set("CRVN_MANIFEST_PATH", manifest.string());
        // A rate of 0 means no pacing, so by default answers run without the clock being moved.
        // Tests that need a transfer held open write another manifest later; the server reads it
        // per request, so no restart is needed.
        write_manifest(R"({"enabled":true,"aggregateMiBps":0,"maxSessions":4})");
        repo = test::write_hub_repo(cache, kRepo, kRevision, files);
        context = std::make_shared<gateway::PeerFileContext>(manifest, clock, &pressure);
        // Key and node name are in place before the accept loop is spawned, so no request can meet
        // a context without them.
        context->model_transfer_token.set(std::string(kKey));
        context->source_node_id.set(std::string(kSource));

        acceptor = std::make_unique<tcp::acceptor>(runtime->executor(),
                                                   tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        // Binding to port 0 lets the kernel choose a free port, which is read back here. The
        // acceptor's constructor already listens, so a client that connects before the accept loop
        // first runs waits in the backlog and is not refused.
        port = acceptor->local_endpoint().port();
        http::AcceptLoopOptions options;
        // Both the accept loop and the connections measure time on the manual clock, so real
        // delays on a slow machine do not count for them; time passes only when a test advances
        // it.
        options.clock = &clock;
        http::ServerLimits limits;
        limits.clock = &clock;
        // The callback keeps `this`, so the accept loop must have ended before the fixture goes.
        // Each connection runs as its own detached task, which lets one be served while another is
        // paced; the destructor waits for the accept loop but not for these tasks.
        options.on_accept = [this, limits](tcp::socket socket) {
            rt::spawn_detached(acceptor->get_executor(),
                               gateway::peer_connection_serve(std::move(socket), context, limits));
        };
        task.emplace(rt::spawn(runtime->executor(), http::accept_loop(*acceptor, std::move(options))));
    }

    ~PeerServer() {
        // The loop works on a reference to the acceptor, so it is cancelled and waited for before
        // the acceptor is closed. Abort only asks for the end; block_on returns once the task has
        // really finished.
        task->abort();
        auto ending = task->finished();
        runtime->block_on(std::move(ending));
        task.reset();
        boost::system::error_code ignored;
        acceptor->close(ignored);
        runtime.reset();
        acceptor.reset();
    }

    // The peerServe member as JSON text; none leaves the key out.
    void write_manifest(const std::optional<std::string>& peer_serve) {
        // The peerServe text is pasted in as it stands and the closing brace is added last, so a
        // caller passes one complete JSON value, not a whole document.
        std::string text = R"({"image":"img","dataRoot":"/srv/corvane")";
        if (peer_serve) text += R"(,"peerServe":)" + *peer_serve;
        test::write_text(manifest, text + "}");
    }

    std::string token(const Grant& g = {}) const {
        // Minted and checked against the same manual clock. A grant is fixed once minted: after
        // the clock has advanced by 60 seconds a default one has run out, so tests that move time
        // mint a fresh one for each request.
        return mint(fmt::format(R"({{"sourceNodeId":"{}","destNodeId":"{}","kind":"{}","hfRepo":{},"revision":{},"expiresAt":{}}})",
                                g.source, g.dest, g.kind, quoted(g.repo), quoted(g.revision),
                                clock.unix_millis() + g.expires_in_ms));
    }

    // `rest` goes in unescaped, so a row can send "%2e%2e" or "a//b" exactly as written. The
    // revision is not part of the path; the server takes it from the grant.
    static std::string file_path(std::string_view rest) { return fmt::format("/files/models/{}/{}", kFolder, rest); }

    Response get(std::string_view target, const std::optional<std::string>& token,
                 const std::vector<std::string>& extra = {}) const {
        return roundtrip(port, request_text("GET", target, token, extra));
    }

    fs::path snapshot() const { return repo.snapshot; }
    // Snapshot entries are links into the blobs folder. Resolving them gives the real file, which
    // is the one to resize or to open by a path without links. Throws if the file does not exist.
    fs::path blob_of(const std::string& file) const { return fs::canonical(repo.snapshot / file); }
};

struct CurlResult {
    int status = 0;
    std::string headers;  // lower case
    std::string body;
};

// A second client that shares no code with the raw one. Head and body go through two fixed files
// in the server's temporary directory, so two calls on one PeerServer must not overlap.
CurlResult curl(const PeerServer& s, const std::string& target, const std::string& token,
                const std::vector<std::string>& extra = {}) {
    const auto hdr = s.tmp.path() / "curl.head";
    const auto body = s.tmp.path() / "curl.body";
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-D", hdr.string(), "-o", body.string(), "-H",
                                     "authorization: Bearer " + token};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(fmt::format("http://127.0.0.1:{}{}", s.port, target));
    const auto run = test::run_process(argv, {.timeout = 60s});
    // curl runs without --fail, so a 4xx answer still exits with 0. A failure here means that the
    // transfer itself broke; the status is judged by the caller.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    CurlResult r;
    std::ifstream h(hdr, std::ios::binary);
    r.headers.assign(std::istreambuf_iterator<char>(h), {});
    for (auto& c : r.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (r.headers.size() > 12) r.status = std::stoi(r.headers.substr(9, 3));
    std::ifstream b(body, std::ios::binary);
    r.body.assign(std::istreambuf_iterator<char>(b), {});
    return r;
}

bool has_header(const std::string& head, const std::string& line) {
    // Matching the line ends on both sides compares a whole header: "content-length: 10" is not
    // found in "content-length: 100". Heads are lowered when parsed, values included, so `line`
    // has to be lower case too.
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Several rows break two rules at once, and the answer shows which check came first. DELETE
// without a token gives 404, not 401, so the method is checked before the token; a registry grant
// for /elsewhere gives 403, not 404, so the kind is checked before the path.
TEST(PeerFileServer, ChecksInOrderWithExactAnswers) {
    PeerServer s;
    // Outside the repository: a file a link in the snapshot leads to.
    test::write_text(s.tmp.path() / "secret", "outside the repository");
    // Links as such cannot be refused, since a snapshot's ordinary entries are links too. What
    // counts is where one leads: config.json ends in the repository's blobs and is served, this
    // one ends outside and gets 403.
    fs::create_symlink(s.tmp.path() / "secret", s.snapshot() / "leaves");
    // Another repository of the same cache.
    test::write_hub_repo(s.cache, "org/other", kRevision, {{"config.json", "other"}});

    const auto good = s.token();
    Grant other_source;
    other_source.source = "worker-z";
    Grant expired;
    // Expiry equals the current reading, and the manual clock does not move before the check, so
    // the boundary is hit exactly. The expected 401 means a grant holds only while the time is
    // below expiresAt.
    expired.expires_in_ms = 0;
    Grant registry;
    registry.kind = "registry";
    Grant no_repo;
    no_repo.repo.reset();
    Grant no_revision;
    no_revision.revision.reset();
    Grant other_repo;
    // This repository exists in the cache at the same revision, so the 403 comes from the mismatch
    // with the folder in the path and not from a missing tree, which would be 404.
    other_repo.repo = "org/other";
    Grant missing_revision;
    missing_revision.revision = kOtherRevision;

    struct Case {
        const char* name;
        std::string method;
        std::string target;
        std::optional<std::string> token;
        int status;
        // Compared only for refusals that carry a body. The 200 rows leave it empty and are
        // compared with the fixture's own config.json.
        std::string body;
    };
    // A path that does not have the shape of a file path gives 404, while one that has it but
    // names something forbidden gives 403: "models--org--name" alone is 404, and the same with a
    // trailing slash, an empty file part, is 403. The encoded rows show that components are judged
    // after percent-decoding, so %2e%2e is treated like "..".
    const std::vector<Case> cases = {
        {"probe without any header", "GET", "/__crvn_model_transfer_probe__", std::nullopt, 204, ""},
        {"probe by POST", "POST", "/__crvn_model_transfer_probe__", std::nullopt, 404, kNotFound},
        {"HEAD of a file, before the token", "HEAD", PeerServer::file_path("config.json"), std::nullopt, 404, ""},
        {"HEAD of a file with a grant", "HEAD", PeerServer::file_path("config.json"), good, 404, ""},
        {"DELETE", "DELETE", PeerServer::file_path("config.json"), std::nullopt, 404, kNotFound},
        {"no token", "GET", PeerServer::file_path("config.json"), std::nullopt, 401, kUnauthorized},
        {"garbage token", "GET", PeerServer::file_path("config.json"), "abc.def", 401, kUnauthorized},
        {"signed with another key", "GET", PeerServer::file_path("config.json"),
         mint(R"({"sourceNodeId":"worker-a","destNodeId":"b","kind":"models","expiresAt":99999999999999})", "other"),
         401, kUnauthorized},
        {"another node's source", "GET", PeerServer::file_path("config.json"), s.token(other_source), 401,
         kUnauthorized},
        {"expired at this millisecond", "GET", PeerServer::file_path("config.json"), s.token(expired), 401,
         kUnauthorized},
        {"kind registry", "GET", PeerServer::file_path("config.json"), s.token(registry), 403, kForbidden},
        {"kind checked before the path", "GET", "/elsewhere", s.token(registry), 403, kForbidden},
        {"not a file path", "GET", "/elsewhere", good, 404, kNotFound},
        {"prefix alone", "GET", "/files/models/", good, 404, kNotFound},
        {"folder alone", "GET", fmt::format("/files/models/{}", kFolder), good, 404, kNotFound},
        {"folder and slash", "GET", fmt::format("/files/models/{}/", kFolder), good, 403, kForbidden},
        {"dot dot", "GET", PeerServer::file_path("a/../b"), good, 403, kForbidden},
        {"encoded dot dot", "GET", PeerServer::file_path("%2e%2e/config.json"), good, 403, kForbidden},
        {"encoded slash", "GET", PeerServer::file_path("sub%2Fx"), good, 403, kForbidden},
        {"encoded backslash", "GET", PeerServer::file_path("a%5Cb"), good, 403, kForbidden},
        {"encoded NUL", "GET", PeerServer::file_path("a%00b"), good, 403, kForbidden},
        {"invalid UTF-8", "GET", PeerServer::file_path("%FF"), good, 403, kForbidden},
        {"empty component", "GET", PeerServer::file_path("a//config.json"), good, 403, kForbidden},
        {"grant without repository", "GET", PeerServer::file_path("config.json"), s.token(no_repo), 403, kForbidden},
        {"grant without revision", "GET", PeerServer::file_path("config.json"), s.token(no_revision), 403,
         kForbidden},
        {"folder of another repository", "GET", "/files/models/models--org--other/config.json", good, 403,
         kForbidden},
        {"grant for the other repository, this folder", "GET", PeerServer::file_path("config.json"),
         s.token(other_repo), 403, kForbidden},
        {"missing file", "GET", PeerServer::file_path("nothing.bin"), good, 404, kNotFound},
        {"revision not on disk", "GET", PeerServer::file_path("config.json"), s.token(missing_revision), 404,
         kNotFound},
        {"a directory", "GET", PeerServer::file_path("weights"), good, 403, kForbidden},
        {"link leaving the repository", "GET", PeerServer::file_path("leaves"), good, 403, kForbidden},
        {"snapshot link into blobs", "GET", PeerServer::file_path("config.json"), good, 200, ""},
        {"query ignored", "GET", PeerServer::file_path("config.json") + "?x=1", good, 200, ""},
    };
    const auto listing = test::small_model_files();
    std::string config_content;
    for (const auto& f : listing)
        if (f.path == "config.json") config_content = f.content;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = roundtrip(s.port, request_text(c.method, c.target, c.token));
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(r.body, config_content);
            EXPECT_TRUE(has_header(r.head, "accept-ranges: bytes")) << r.head;
            EXPECT_TRUE(has_header(r.head, fmt::format("content-length: {}", config_content.size()))) << r.head;
            EXPECT_EQ(r.head.find("content-type"), std::string::npos) << r.head;
        } else if (c.status == 204) {
            EXPECT_EQ(r.body, "");
        } else if (c.method != "HEAD") {
            // HEAD rows are left out here because an answer to HEAD has no body, even when its
            // status is an error.
            EXPECT_EQ(r.body, c.body);
            EXPECT_TRUE(has_header(r.head, "content-type: application/json")) << r.head;
        }
        // Checked on every row whatever its status, so outside content would also be noticed
        // inside an error answer.
        EXPECT_EQ(r.body.find("outside the repository"), std::string::npos);
    }
    // A refusal holds no session: all four slots are free again.
    EXPECT_TRUE((**s.context->sessions->sessions().lock()).empty());
}

// One server and one grant serve all rows, and only the manifest changes between requests, so each
// status follows from the manifest alone. A missing, unreadable or mistyped setting refuses; an
// empty peerServe object is enough to serve. That last row also shows that earlier refusals are
// not remembered.
TEST(PeerFileServer, ServingNeedsTheManifestsConsent) {
    PeerServer s;
    const auto good = s.token();
    struct Case {
        const char* name;
        std::optional<std::string> manifest;  // none: no file
        int status;
    };
    const std::vector<Case> cases = {
        {"no manifest", std::nullopt, 403},
        {"manifest not JSON", "{", 403},
        {"manifest an array", "[]", 403},
        {"manifest without peerServe", R"({"image":"img","dataRoot":"/srv/corvane"})", 403},
        {"peerServe disabled", R"({"image":"img","dataRoot":"/srv/corvane","peerServe":{"enabled":false}})", 403},
        {"peerServe of the wrong type", R"({"image":"img","dataRoot":"/srv/corvane","peerServe":7})", 403},
        {"peerServe empty: the defaults", R"({"image":"img","dataRoot":"/srv/corvane","peerServe":{}})", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from no file. Removing one that is already gone is not an error, which
        // the second row relies on.
        fs::remove(s.manifest);
        if (c.manifest) test::write_text(s.manifest, *c.manifest);
        const auto r = s.get(PeerServer::file_path("config.json"), good);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(r.body, kForbidden);
        }
    }
}

TEST(PeerFileServer, SingleRangesOfAThousandBytes) {
    std::string content;
    // The bytes run from '0' to 'Z' and repeat every 43, so a range that starts one byte off gives
    // different text.
    for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('0' + i % 43));
    PeerServer s({{"data.bin", content}});
    const auto token = s.token();
    struct Case {
        const char* range;
        int status;
        std::uint64_t first;
        std::uint64_t last;
    };
    // Ends are inclusive. "-100" counts from the end: 1000 - 100 = 900, so bytes 900 to 999. An
    // end past the file is cut to 999, and a suffix longer than the file means all of it, still as
    // 206. A start at or past the size, a reversed pair, several ranges and an empty suffix are
    // 416.
    const std::vector<Case> cases = {
        {"0-", 206, 0, 999},        {"-100", 206, 900, 999}, {"990-2000", 206, 990, 999},
        {"5-5", 206, 5, 5},         {"0-999", 206, 0, 999},  {"-5000", 206, 0, 999},
        {"1000-", 416, 0, 0},       {"5-3", 416, 0, 0},      {"0-1,5-6", 416, 0, 0},
        {"-0", 416, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const auto r = curl(s, PeerServer::file_path("data.bin"), token, {"-r", c.range});
        EXPECT_EQ(r.status, c.status);
        if (c.status == 206) {
            // Both ends belong to the range, hence the + 1: 990 to 999 is 10 bytes.
            EXPECT_EQ(r.body, content.substr(c.first, c.last - c.first + 1));
            EXPECT_TRUE(has_header(r.headers, fmt::format("content-range: bytes {}-{}/1000", c.first, c.last)))
                << r.headers;
            EXPECT_TRUE(has_header(r.headers, fmt::format("content-length: {}", c.last - c.first + 1))) << r.headers;
            EXPECT_TRUE(has_header(r.headers, "accept-ranges: bytes")) << r.headers;
        } else {
            EXPECT_EQ(r.body, kInvalidRange);
            EXPECT_TRUE(has_header(r.headers, "content-range: bytes */1000")) << r.headers;
        }
    }
    // Raw header values curl would not send as they stand.
    struct Raw {
        const char* value;
        int status;
    };
    // A range header that cannot be read is answered with 416 and not ignored, so a client that
    // asked for a part never receives the whole file by mistake. That includes a space after the
    // equals sign and a unit other than bytes.
    const std::vector<Raw> raws = {
        {"bytes=0-9", 206}, {"bytes= 0-9", 416}, {"items=0-9", 416}, {"bytes=0", 416}, {"bytes=x-9", 416},
        {"bytes=-", 416},
    };
    for (const auto& c : raws) {
        SCOPED_TRACE(c.value);
        const auto r = s.get(PeerServer::file_path("data.bin"), token, {std::string("range: ") + c.value});
        EXPECT_EQ(r.status, c.status);
    }
    // Without a range, and over HTTP/2 by prior knowledge.
    const auto whole = curl(s, PeerServer::file_path("data.bin"), token);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, content);
    const auto h2 = curl(s, PeerServer::file_path("data.bin"), token, {"--http2-prior-knowledge", "-r", "10-19"});
    // An HTTP/2 status line has no minor version, so the fixed offset used for `status` does not
    // fit it; the first ten characters are compared instead.
    EXPECT_EQ(h2.headers.substr(0, 10), "http/2 206");
    EXPECT_EQ(h2.body, content.substr(10, 10));
}

TEST(PeerFileServer, EmptyFile) {
    PeerServer s(std::vector<test::HubFile>{{"empty", ""}});
    const auto token = s.token();
    const auto whole = curl(s, PeerServer::file_path("empty"), token);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "");
    EXPECT_TRUE(has_header(whole.headers, "content-length: 0")) << whole.headers;
    // With a size of 0 even byte 0 lies past the end, so "0-" cannot be satisfied, although the
    // same file without a range is a plain 200.
    const auto ranged = curl(s, PeerServer::file_path("empty"), token, {"-r", "0-"});
    EXPECT_EQ(ranged.status, 416);
    EXPECT_TRUE(has_header(ranged.headers, "content-range: bytes */0")) << ranged.headers;
    EXPECT_EQ(ranged.body, kInvalidRange);
}

TEST(PeerFileServer, FourGibibyteSparseFileWholeAndByRanges) {
    // 4294967301 bytes. Cut to 32 bits this would be 5, so a narrow length or offset anywhere on
    // the way gives a body that is plainly wrong.
    constexpr std::uint64_t kSize = (4ull << 30) + 5;
    PeerServer s(std::vector<test::HubFile>{{"big.bin", "x"}});
    // The blob grown sparse in place (the server does not hash it), with
    // marks at both ends and around the 32-bit boundary, so a wrong offset
    // shows as wrong bytes rather than the same zeros.
    const auto blob = s.blob_of("big.bin");
    {
        const int fd = ::open(blob.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Growing the file leaves a hole that reads as zeros and takes almost no disk space.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
        // "ABCD" starts two bytes before 2^32, so the boundary falls between B and C, and D is
        // directly followed by "end". "xy" lies across the first 1 MiB chunk boundary: x is the
        // last byte of one chunk and y the first of the next.
        const std::vector<std::pair<std::uint64_t, std::string>> marks = {
            {0, "head"}, {(4ull << 30) - 2, "ABCD"}, {(1ull << 20) - 1, "xy"}, {kSize - 3, "end"}};
        for (const auto& [at, text] : marks)
            ASSERT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(at)), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
    const auto token = s.token();
    const auto url = fmt::format("http://127.0.0.1:{}{}", s.port, PeerServer::file_path("big.bin"));
    // cmp reads both to their ends: a short or long body differs too.
    const auto whole = test::run_process(
        {"/bin/sh", "-c",
         fmt::format("curl -sS -H 'authorization: Bearer {}' '{}' | cmp - '{}' && echo same", token, url, blob.string())},
        {.timeout = 300s});
    // cmp prints nothing to stdout when both inputs are equal, and the echo runs only if cmp
    // succeeds, so the exact text proves equality without holding 4 GiB in memory.
    EXPECT_EQ(whole.out, "same\n") << whole.out << whole.err;

    struct Case {
        std::string range;
        std::string bytes;
    };
    // The explicit lengths are needed because a leading NUL would end a C string. The first range
    // begins one byte before A, in the hole, and ends on D: 2^32 - 3 to 2^32 + 1, five bytes.
    const std::vector<Case> cases = {
        {fmt::format("{}-{}", (4ull << 30) - 3, (4ull << 30) + 1), std::string("\0ABCD", 5)},
        {fmt::format("{}-", kSize - 4), "Dend"},
        {"-3", "end"},
        {fmt::format("{}-{}", (1ull << 20) - 2, 1ull << 20), std::string("\0xy", 3)},
        {"0-3", "head"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const auto r = curl(s, PeerServer::file_path("big.bin"), token, {"-r", c.range});
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.body, c.bytes);
    }
    // Two ranges on each side of the 2 GiB mark, in parallel.
    const auto parallel = test::run_process(
        {"/bin/sh", "-c",
         fmt::format("curl -sS -o /dev/null -w '%{{size_download}} ' -r 0-{0} -H 'authorization: Bearer {1}' '{2}' & "
                     "curl -sS -o /dev/null -w '%{{size_download}} ' -r {3}- -H 'authorization: Bearer {1}' '{2}'; wait",
                     (2ull << 30) - 1, token, url, 2ull << 30)},
        {.timeout = 300s});
    // The two transfers finish in either order, so each size is searched for. Bytes 0 to 2^31 - 1
    // are 2147483648, and the rest of the file is 4294967301 - 2147483648 = 2147483653. Both use
    // the same grant and so belong to one session.
    EXPECT_NE(parallel.out.find(fmt::format("{} ", 2ull << 30)), std::string::npos) << parallel.out;
    EXPECT_NE(parallel.out.find(fmt::format("{} ", kSize - (2ull << 30))), std::string::npos) << parallel.out;
}

TEST(PeerFileServer, SessionsByReceiverAndSnapshotReleasedWhenThePeerLeaves) {
    PeerServer s({{"a.bin", std::string(3 << 20, 'a')}, {"b.bin", std::string(100, 'b')}});
    // The second revision must exist on disk; otherwise its grant would be answered 404 and say
    // nothing about sessions.
    test::write_hub_repo(s.cache, kRepo, kOtherRevision, {{"b.bin", "other revision"}});
    // 1 MiB/s on the manual clock: the first chunk waits for a second that
    // never passes, so the first answer stays open with its head sent.
    s.write_manifest(R"({"enabled":true,"aggregateMiBps":1,"maxSessions":1})");
    const auto first = head_only(s.port, request_text("GET", PeerServer::file_path("a.bin"), s.token()));
    ASSERT_EQ(first.first.status, 200);
    // Once something sleeps on the clock, the first transfer is known to be waiting with its
    // session held. The requests below depend on that state.
    ASSERT_TRUE(test::wait_until([&] { return s.clock.sleepers() >= 1; }, "first chunk pacing"));

    Grant other_node;
    other_node.dest = "worker-c";
    Grant other_revision;
    other_revision.revision = kOtherRevision;
    // Same receiver and snapshot: the same session, for another file.
    const auto joined = head_only(s.port, request_text("GET", PeerServer::file_path("b.bin"), s.token()));
    // The only slot is taken, yet this is admitted: a session is identified by receiver and
    // snapshot, not by file.
    EXPECT_EQ(joined.first.status, 200);
    ::close(joined.second);
    // Each grant differs from the holder in one part of that identity, the receiver or the
    // revision, and either is enough to need a second session. Closing the joined answer above
    // must not have freed the slot that the first answer still holds.
    for (const auto& g : {other_node, other_revision}) {
        const auto r = s.get(PeerServer::file_path("b.bin"), s.token(g));
        EXPECT_EQ(r.status, 429);
        EXPECT_EQ(r.body, kBusy);
        EXPECT_TRUE(has_header(r.head, "retry-after: 1")) << r.head;
    }
    // The first peer goes away mid-body: its session ends with it.
    ::close(first.second);
    // The clock is never advanced here, so the waiting chunk has to be given up because the peer
    // left, not because its second passed. The server notices the close in its own time, hence the
    // wait.
    ASSERT_TRUE(test::wait_until([&] { return (**s.context->sessions->sessions().lock()).empty(); },
                                 "session released"));
    const auto admitted = head_only(s.port, request_text("GET", PeerServer::file_path("b.bin"), s.token(other_node)));
    EXPECT_EQ(admitted.first.status, 200);
    ::close(admitted.second);
}

// What the server still sends on `fd` until it closes the connection, with
// the manual clock let past a second whenever a chunk waits for its pace.
std::string read_paced_rest(PeerServer& s, int fd) {
    std::string got;
    std::vector<char> buffer(64 * 1024);
    // The bound makes a server that never closes fail the test instead of hanging it: 2000 rounds
    // of at most 50 ms of polling are about 100 seconds. What was read by then is returned and
    // fails the size check.
    for (int i = 0; i < 2000; ++i) {
        if (s.clock.sleepers() >= 1) s.clock.advance(1s);
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        // The poll is short so that the loop comes back to the clock: the server may be silent
        // just because its next chunk waits for another second.
        if (::poll(&ready, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return got;
}

// Each chunk is read only once the one before it is sent: a file cut short
// while the first chunk waits for its pace ends the body with the bytes that
// are left, in order, and the session ends with the answer.
TEST(PeerFileServer, AFileCutShortWhileItsBodyIsPacedEndsTheAnswerAndItsSession) {
    constexpr std::size_t kChunk = 1u << 20;
    std::string content;
    content.reserve(3 * kChunk);
    // i * 13 alone repeats every 256 bytes, so all 1 MiB chunks would look alike. The second term
    // shifts them: the first chunk starts with 0 and the second, at i = 1048576, with 1048576 /
    // 4099 = 255. A repeated or skipped chunk therefore shows.
    for (std::size_t i = 0; i < 3 * kChunk; ++i) content.push_back(static_cast<char>((i * 13 + i / 4099) % 256));
    PeerServer s({{"a.bin", content}});
    s.write_manifest(R"({"enabled":true,"aggregateMiBps":1,"maxSessions":1})");
    const auto [head, fd] = head_only(s.port, request_text("GET", PeerServer::file_path("a.bin"), s.token()));
    ASSERT_EQ(head.status, 200);
    // The head promises the full 3 MiB before the file is cut. The shorter body can then only be
    // ended by closing the connection, which is what read_paced_rest waits for.
    EXPECT_TRUE(has_header(head.head, fmt::format("content-length: {}", content.size()))) << head.head;
    // The first chunk is read by the time it waits for its pace, and no
    // other read runs then; half of the second chunk stays in the file.
    ASSERT_TRUE(test::wait_until([&] { return s.clock.sleepers() >= 1; }, "first chunk pacing"));
    // Resizes the very file that the server has open, not a replacement of it. The result is
    // 1572864 bytes: the first chunk, already in memory, and half of the second.
    fs::resize_file(s.blob_of("a.bin"), kChunk + kChunk / 2);
    const std::string body = read_paced_rest(s, fd);
    ::close(fd);
    EXPECT_EQ(body.size(), kChunk + kChunk / 2);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(body == content.substr(0, body.size())) << "body of " << body.size() << " bytes differs";
    EXPECT_TRUE(test::wait_until([&] { return (**s.context->sessions->sessions().lock()).empty(); },
                                 "session released"));
}

// Bytes this process has read through read(2) and its kin so far.
std::uint64_t process_read_bytes() {
    // rchar counts bytes handed over by read calls even when they come from the page cache, so a
    // cached file is noticed too. The count covers the whole process; callers must make sure that
    // no other thread is reading.
    std::ifstream io("/proc/self/io");
    std::string name;
    std::uint64_t value = 0;
    while (io >> name >> value)
        if (name == "rchar:") return value;
    return 0;
}

// A refused request costs the admitted transfer nothing on disk: admission
// comes before the first read.
TEST(PeerFileServer, RefusedRequestsReadNothingOfTheirFile) {
    constexpr std::size_t kFile = 4u << 20;
    PeerServer s({{"a.bin", std::string(kFile, 'a')}, {"b.bin", std::string(kFile, 'b')}});
    s.write_manifest(R"({"enabled":true,"aggregateMiBps":1,"maxSessions":1})");
    const auto held = head_only(s.port, request_text("GET", PeerServer::file_path("a.bin"), s.token()));
    ASSERT_EQ(held.first.status, 200);
    ASSERT_TRUE(test::wait_until([&] { return s.clock.sleepers() >= 1; }, "first chunk pacing"));
    // The counter cannot tell requests apart, so the admitted transfer's read must be over before
    // counting starts. It reads no more afterwards, as the clock stays still in this test.
    ASSERT_TRUE(test::wait_until([] { return rt::blocking_pool_idle(); }, "first chunk read"));
    // Unpaced from here on: a request let through would read its first
    // chunk before its head.
    s.write_manifest(R"({"enabled":true,"aggregateMiBps":0,"maxSessions":1})");
    // With no counter both readings would be 0 and the limit below would pass without proving
    // anything.
    ASSERT_NE(process_read_bytes(), 0u) << "no /proc/self/io";

    Grant other_node;
    other_node.dest = "worker-c";
    constexpr int kRefused = 8;
    const std::uint64_t before = process_read_bytes();
    for (int i = 0; i < kRefused; ++i) {
        // The requests alternate between the file already being sent and one that nobody has
        // opened, so neither case reads before being refused.
        const auto r = s.get(PeerServer::file_path(i % 2 ? "a.bin" : "b.bin"), s.token(other_node));
        EXPECT_EQ(r.status, 429);
        EXPECT_EQ(r.body, kBusy);
    }
    // The manifest and the worker state are read per request: a few KiB,
    // where a first chunk is 1 MiB.
    const std::uint64_t read = process_read_bytes() - before;
    // The limit allows 32 KiB for each of the eight requests, well above the small files read,
    // while a single 1 MiB chunk would already exceed it.
    EXPECT_LT(read, 256u * 1024) << read << " bytes read for " << kRefused << " refused requests";
    ::close(held.second);
    EXPECT_TRUE(test::wait_until([&] { return (**s.context->sessions->sessions().lock()).empty(); },
                                 "session released"));
}

// A stream reset while its opening job runs: the session the job admitted
// goes with the result nobody takes, and another receiver is admitted after.
TEST(PeerFileServer, ASessionAdmittedForAStreamResetDuringItsOpenIsReleased) {
    PeerServer s({{"a.bin", std::string(3u << 20, 'a')}});
    s.write_manifest(R"({"enabled":true,"aggregateMiBps":0,"maxSessions":1})");
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    // Atomic because the client's loop reads it without the mutex; open_gate is read and written
    // only under the lock.
    std::atomic<bool> entered = false;
    bool open_gate = false;
    // Blocks the opening job on its own thread while the connection goes on handling frames, which
    // is why the probe below can still be answered with the gate shut.
    s.context->before_open = [&](const fs::path&) {
        std::unique_lock lock(gate_mutex);
        entered = true;
        gate_changed.wait(lock, [&] { return open_gate; });
    };
    // Has to be called on every way out of the test, or the job would stay blocked on a gate that
    // lives in this function. That is also why the probe's outcome is stored first and asserted
    // only after the release.
    const auto release_gate = [&] {
        std::lock_guard lock(gate_mutex);
        open_gate = true;
        gate_changed.notify_all();
    };
    auto client = test::H2Client::connect(s.port);
    const std::string path = PeerServer::file_path("a.bin");
    const auto stream =
        client->request("GET", path, {{"authorization", "Bearer " + s.token()}});
    if (!client->pump_until([&] { return entered.load(); })) {
        release_gate();
        FAIL() << "the open never ran";
    }
    client->reset(stream);
    // Frames are handled in order: once the probe is answered, the reset has
    // cancelled the request that waits for its job.
    const auto probe = client->request("GET", std::string(gateway::kPeerProbePath), {});
    const bool probed = client->pump_until([&] { return client->reply(probe).closed; });
    release_gate();
    ASSERT_TRUE(probed);
    EXPECT_EQ(client->reply(probe).status, 204);
    // The job is waited for first: an empty session table seen while it still runs would not show
    // that its session was given back.
    EXPECT_TRUE(test::wait_until([] { return rt::blocking_pool_idle(); }, "opening job ended"));
    EXPECT_TRUE(test::wait_until([&] { return (**s.context->sessions->sessions().lock()).empty(); },
                                 "session released"));
    // The hook refers to locals that are destroyed before the server, so it is removed once it has
    // done its work.
    s.context->before_open = {};
    Grant other_node;
    other_node.dest = "worker-c";
    const auto admitted = client->request("GET", path, {{"authorization", "Bearer " + s.token(other_node)},
                                                        {"range", "bytes=0-9"}});
    ASSERT_TRUE(client->pump_until([&] { return client->reply(admitted).closed; }));
    EXPECT_EQ(client->reply(admitted).status, 206);
    EXPECT_EQ(client->reply(admitted).body, std::string(10, 'a'));
}

// Streams of one cleartext HTTP/2 connection are answered side by side: while
// a paced body and a range of the same session wait for the clock, a refused
// receiver, a bad grant and an unsatisfiable range are answered at once;
// then both bodies arrive whole, and their session ends with them.
TEST(PeerFileServer, MultiplexedStreamsOnOneCleartextConnection) {
    std::string content;
    content.reserve(3u << 20);
    // The second term keeps the pattern from repeating every 256 bytes, so a range served from the
    // wrong offset shows: byte 0 is 0, while byte 1000 is (7000 + 3) % 256 = 91.
    for (std::size_t i = 0; i < (3u << 20); ++i) content.push_back(static_cast<char>((i * 7 + i / 251) % 256));
    PeerServer s({{"a.bin", content}});
    // 1 MiB/s on the manual clock: the bodies move only when the test lets
    // a second pass; one session, so another receiver is refused meanwhile.
    s.write_manifest(R"({"enabled":true,"aggregateMiBps":1,"maxSessions":1})");
    Grant other_node;
    other_node.dest = "worker-c";
    const auto auth = [](const std::string& token) {
        return std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer " + token}};
    };
    const auto with = [](std::vector<std::pair<std::string, std::string>> h, std::string name, std::string value) {
        h.emplace_back(std::move(name), std::move(value));
        return h;
    };
    const std::string path = PeerServer::file_path("a.bin");
    auto client = test::H2Client::connect(s.port);
    const auto whole = client->request("GET", path, auth(s.token()));
    const auto range = client->request("GET", path, with(auth(s.token()), "range", "bytes=1000-1999"));
    // A status other than 0 means that the head has arrived, so the session is taken by now.
    // Without this wait the other receiver's request could come first and get the only slot.
    ASSERT_TRUE(client->pump_until([&] { return client->reply(whole).status != 0 && client->reply(range).status != 0; }));
    const auto busy = client->request("GET", path, auth(s.token(other_node)));
    const auto bad_grant = client->request("GET", path, auth(s.token() + "x"));
    // 5000000 lies past the 3145728 bytes of the file. The grant is the holder's own, so the
    // request gets past admission and fails on the range.
    const auto unsatisfiable = client->request("GET", path, with(auth(s.token()), "range", "bytes=5000000-"));
    const auto closed = [&](std::int32_t id) { return client->reply(id).closed; };
    ASSERT_TRUE(client->pump_until([&] { return closed(busy) && closed(bad_grant) && closed(unsatisfiable); }));
    // The range is only 1000 bytes long but waits for the clock as well, so it too must still be
    // open.
    EXPECT_FALSE(closed(whole));
    EXPECT_FALSE(closed(range));

    struct Refusal {
        std::int32_t id;
        int status;
        const std::string& body;
    };
    for (const auto& r : {Refusal{busy, 429, kBusy}, Refusal{bad_grant, 401, kUnauthorized},
                          Refusal{unsatisfiable, 416, kInvalidRange}}) {
        const auto& reply = client->reply(r.id);
        EXPECT_EQ(reply.status, r.status) << r.id;
        EXPECT_EQ(reply.body, r.body) << r.id;
        EXPECT_TRUE(reply.ended) << r.id;
        // Error 0 is HTTP/2's NO_ERROR: a refusal is a complete answer on its stream, not a reset.
        EXPECT_EQ(reply.error, 0u) << r.id;
    }
    ASSERT_NE(client->reply(unsatisfiable).header("content-range"), nullptr);
    EXPECT_EQ(*client->reply(unsatisfiable).header("content-range"), fmt::format("bytes */{}", content.size()));

    // Each chunk waits for its second; a bounded number of them moves both.
    for (int i = 0; i < 64 && !(closed(whole) && closed(range)); ++i) {
        // The two bodies together are little more than 3 MiB, so a handful of seconds at 1 MiB/s
        // is enough. The bound of 64 rounds only stops a stalled server from holding the test
        // forever.
        if (s.clock.sleepers() >= 1) s.clock.advance(1s);
        (void)client->pump_until([&] { return closed(whole) && closed(range); }, 100ms);
    }
    ASSERT_TRUE(closed(whole) && closed(range));
    EXPECT_EQ(client->reply(whole).status, 200);
    EXPECT_EQ(client->reply(whole).error, 0u);
    EXPECT_TRUE(client->reply(whole).body == content) << "whole body of " << client->reply(whole).body.size();
    EXPECT_EQ(client->reply(range).status, 206);
    EXPECT_EQ(client->reply(range).error, 0u);
    EXPECT_EQ(client->reply(range).body, content.substr(1000, 1000));
    ASSERT_NE(client->reply(range).header("content-range"), nullptr);
    EXPECT_EQ(*client->reply(range).header("content-range"), fmt::format("bytes 1000-1999/{}", content.size()));
    // Refusals and finished streams leave the connection itself open, which the next request
    // depends on.
    EXPECT_FALSE(client->ended());

    // Nothing is left leased, and the receiver refused before is admitted
    // now on the same connection.
    EXPECT_TRUE(test::wait_until([&] { return (**s.context->sessions->sessions().lock()).empty(); }, "sessions"));
    const auto admitted = client->request("GET", path, with(auth(s.token(other_node)), "range", "bytes=0-9"));
    // The rate is still 1 MiB/s, so even ten bytes may have to wait for the clock.
    for (int i = 0; i < 8 && !closed(admitted); ++i) {
        if (s.clock.sleepers() >= 1) s.clock.advance(1s);
        (void)client->pump_until([&] { return closed(admitted); }, 100ms);
    }
    EXPECT_EQ(client->reply(admitted).status, 206);
    EXPECT_EQ(client->reply(admitted).body, content.substr(0, 10));
    client.reset();
    EXPECT_TRUE(test::wait_until([&] { return (**s.context->sessions->sessions().lock()).empty(); }, "sessions"));
}

TEST(PeerFileServer, AComponentSwappedForALinkIsNeverFollowed) {
    PeerServer s(std::vector<test::HubFile>{{"config.json", "inside"}});
    const auto outside = s.tmp.path() / "outside";
    fs::create_directories(outside);
    const auto blob = s.blob_of("config.json");
    // The file outside has the blob's own name, so following the swapped link would succeed and
    // return its text. The 404 can then only come from refusing the link, not from finding
    // nothing.
    test::write_text(outside / blob.filename(), "outside the repository");
    const auto blobs = blob.parent_path();
    // After the checks and before the open, the blobs folder becomes a link
    // to a folder outside holding a file of the same name.
    s.context->before_open = [&](const fs::path& canonical) {
        // The path handed to the hook is already resolved, so it equals the blob and not the
        // snapshot entry that was requested. The swap happens once, in the single request made
        // while the hook is set.
        if (canonical != blob) return;
        fs::rename(blobs, blobs.string() + ".moved");
        fs::create_symlink(outside, blobs);
    };
    const auto r = s.get(PeerServer::file_path("config.json"), s.token());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, kNotFound);

    // The open itself: any link on the way fails, as does a FIFO put in a
    // regular file's place (without hanging on it).
    EXPECT_EQ(gateway::peer_open_no_links(blob).error(), ELOOP);
    // Removes the link itself and leaves the folder it points to alone; the real blobs folder is
    // then moved back. The same path opens again, which shows that the link alone caused the
    // earlier ELOOP.
    fs::remove(blobs);
    fs::rename(blobs.string() + ".moved", blobs);
    EXPECT_TRUE(gateway::peer_open_no_links(blob).has_value());
    EXPECT_EQ(gateway::peer_open_no_links(s.snapshot() / "config.json").error(), ELOOP);
    const auto fifo = s.tmp.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Anything other than a regular file gives EINVAL, a FIFO as well as the directory on the next
    // line, so callers can tell it from a link, which gives ELOOP.
    EXPECT_EQ(gateway::peer_open_no_links(fifo).error(), EINVAL);
    EXPECT_EQ(gateway::peer_open_no_links(s.snapshot()).error(), EINVAL);
}

}  // namespace
}  // namespace corvane
