// The LAN image registry through the data gateway served in process: a temp
// identity whose server certificate names 127.0.0.1, peer certificates of the
// test PKI (node-B, node-C), grants minted here under the data token, raw TLS
// and curl clients, and either a socket that must never be contacted or a
// real standalone containerd seeded with images built by the test.
#include "gateway/registry_v2.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/digest.h"
#include "fixtures/gateway_support.h"
#include "fixtures/containerd.h"
#include "fixtures/log_capture.h"
#include "fixtures/oci_image.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"
#include "fixtures/tls_client.h"
#include "fixtures/wait.h"
#include "fixtures/worker_identity.h"
#include "gateway/data_gateway_settings.h"
#include "gateway/listener_slots.h"
#include "gateway/listeners.h"
#include "gateway/transfer_grant.h"
#include "http/server.h"
#include "modules/bandwidth/inference_pressure.h"
#include "rt/clock.h"
#include "identity/identity.h"
#include "rt/blocking.h"
#include "rt/task.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The fixture writes this token to the identity directory and grants are signed with it by
// default, so both sides agree unless a test picks another key.
constexpr const char* kDataToken = "tok-1";
constexpr const char* kRepository = "example.test/app";
constexpr const char* kIndexImage = "example.test/multi";

// Two lower-case digits per byte, so "a" becomes "61". The cast makes each byte a number from 0 to
// 255, which keeps the width at two digits whatever the sign of char.
std::string hex_of(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
    return out;
}

// The inverse of the gateway's name decoding. Hex hides the slashes of the reference, so
// "example.test/app" stays a single path level after the prefix.
std::string repository(std::string_view reference) { return "crvn/" + hex_of(reference); }

// The defaults describe a grant that the gateway accepts from node-B. A refusal case overrides one
// field by name and leaves the rest valid, so the refusal can be put down to that field. The key
// signs the grant and is not part of its JSON.
struct TokenGrant {
    std::string source = "wrk-1";
    std::string dest = "node-B";
    std::string kind = "registry";
    std::string key = kDataToken;
};

// The doubled braces are literal braces in the format string. The expiry lies 600,000 ms, ten
// minutes, ahead, so a grant outlasts the waits in these tests.
std::string grant_token(const TokenGrant& g = {}) {
    return test::mint_grant(fmt::format(R"({{"sourceNodeId":"{}","destNodeId":"{}","kind":"{}","expiresAt":{}}})",
                                        g.source, g.dest, g.kind, gateway::now_unix_ms() + 600'000),
                            g.key);
}

std::string basic_auth(std::string_view credentials) { return "Basic " + base64::encode(credentials); }

// The same credentials with their padding wrong: left out where it belongs,
// added where none does.
std::string badly_padded(std::string_view credentials) {
    // Whether the text ends in "=" depends on the credential's length modulo 3, and the caller
    // does not control the length of a grant. Both branches are needed to get a wrong form every
    // time: "YWI=" becomes "YWI", and "YWJj" becomes "YWJj==".
    std::string text = base64::encode(credentials);
    if (text.ends_with('=')) {
        while (text.ends_with('=')) text.pop_back();
    } else {
        text += "==";
    }
    return "Basic " + text;
}

// One body serves for a registry that is off, a bad name, an unknown path and missing content, so
// a client cannot tell these cases apart by the answer.
const std::string kNotFound = test::gateway_error_body("no such engine route", "not_found");
const std::string kAuthRequired = test::gateway_error_body("registry authentication required", "unauthorized");
const std::string kNotAllowed = test::gateway_error_body("method not allowed", "method_not_allowed");

// A server certificate for 127.0.0.1 under the test root, so a stock client
// that checks names (ctr) accepts the gateway.
test::CertAndKey loopback_server_leaf(const fs::path& dir) {
    const auto& root = test::test_pki().root;
    // This file stays in the directory after the function returns: curl and ctr are later pointed
    // at it as their CA, so it must keep its name and place.
    test::write_text(dir / "root.pem", root.cert_pem);
    test::write_text(dir / "root.key", root.key_pem);
    // The address goes into the subject alternative name as an IP entry because clients that
    // connect to an IP address compare it with such entries, not with a DNS name.
    test::write_text(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    // A failing openssl step throws with its error text, which stops the fixture before a gateway
    // starts with a missing or half-made certificate.
    const auto run = [](const std::vector<std::string>& argv) {
        const auto r = test::run_process(argv);
        if (r.exit_code != 0) throw std::runtime_error("openssl: " + r.err);
    };
    run({"/usr/bin/openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
         (dir / "srv.key").string()});
    run({"/usr/bin/openssl", "req", "-new", "-key", (dir / "srv.key").string(), "-subj", "/CN=127.0.0.1", "-out",
         (dir / "srv.csr").string()});
    // The extensions are passed again at signing time because openssl x509 -req takes them from
    // the extension file; the request made above does not carry them. A fixed serial number does
    // without a serial file.
    run({"/usr/bin/openssl", "x509", "-req", "-in", (dir / "srv.csr").string(), "-CA", (dir / "root.pem").string(),
         "-CAkey", (dir / "root.key").string(), "-set_serial", "7", "-days", "2", "-extfile",
         (dir / "ext.cnf").string(), "-out", (dir / "srv.pem").string()});
    return {test::read_text(dir / "srv.pem"), test::read_text(dir / "srv.key")};
}

// The registry switch for one test; off again after it.
struct RegistryOn {
    RegistryOn() { gateway::lan_registry_set_enabled(true); }
    // It switches off rather than restoring an earlier state, and it does so even when an ASSERT
    // leaves the test early. Tests that begin with the registry off depend on that.
    ~RegistryOn() { gateway::lan_registry_set_enabled(false); }
    // A copy would switch the registry off when it is destroyed, while the original is still in
    // scope.
    RegistryOn(const RegistryOn&) = delete;
    RegistryOn& operator=(const RegistryOn&) = delete;
};

// A listening Unix socket that nobody should connect to: connections wait
// in its backlog, and contacts() accepts and counts them.
class UntouchableSocket {
public:
    explicit UntouchableSocket(const fs::path& path) : path_(path) {
        // The listening socket is non-blocking so that contacts() can drain the backlog and come
        // back once it is empty, instead of waiting for another client.
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The bounded print always ends the path with a NUL, but a path longer than sun_path would
        // be cut, so the socket has to live in a directory with a short name.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
            throw std::runtime_error("untouchable socket: bind or listen failed");
    }
    ~UntouchableSocket() { ::close(fd_); }
    // The destructor closes the descriptor, so a copy would close it a second time.
    UntouchableSocket(const UntouchableSocket&) = delete;
    UntouchableSocket& operator=(const UntouchableSocket&) = delete;

    const fs::path& path() const { return path_; }
    // The kernel completes a connection to a listening socket without an accept, so an attempt is
    // still counted here after the request that made it has ended. The count adds up over calls: a
    // check for zero has to come before any step that is expected to connect.
    int contacts() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // An empty backlog ends the loop this way, and so does any other accept error.
            if (c < 0) return count_;
            ::close(c);
            ++count_;
        }
    }

private:
    fs::path path_;
    int fd_ = -1;
    int count_ = 0;
};

// The status stays 0 when no complete header block arrived, so a broken answer fails a status
// check instead of passing for a refusal. The flag tells whether the server closed the connection
// within the wait.
struct Answer {
    int status = 0;
    // Header lines in their order, names in lower case.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closed = false;

    // Returns the first match and compares exactly, so callers pass the name in lower case, as the
    // parser stores it. A missing header is an empty optional and differs from a header with an
    // empty value.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [n, v] : headers) out.push_back(n);
        return out;
    }
};

// Expects everything received up to the close of the connection. The body is taken as it stands
// after the blank line; its length is not checked against the headers, and chunked framing is not
// undone.
Answer parse_answer(const std::string& raw) {
    Answer a;
    const auto end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos) return a;
    // In "HTTP/1.1 200" the status takes the three characters from offset 9, which is why anything
    // shorter than 12 bytes was turned away above.
    a.status = std::stoi(raw.substr(9, 3));
    // The line break of the last header is kept (end + 2), so every line in the loop below ends in
    // one and the search for it cannot come up empty. The first line, with the status, is then
    // dropped.
    std::string_view head = std::string_view(raw).substr(0, end + 2);
    head.remove_prefix(head.find("\r\n") + 2);
    while (!head.empty()) {
        const auto line_end = head.find("\r\n");
        const std::string_view line = head.substr(0, line_end);
        head.remove_prefix(line_end + 2);
        // Only the first colon separates name from value, so a value such as "sha256:..." keeps
        // its own.
        const auto colon = line.find(':');
        std::string name(line.substr(0, colon));
        // tolower is defined for values of unsigned char and for EOF, so a plain char with a
        // negative value must not reach it.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        a.headers.emplace_back(std::move(name), std::string(value));
    }
    a.body = raw.substr(end + 4);
    return a;
}

// The frame headers the adapter writes, which the registry does not order.
bool is_framing(const std::string& name) { return name == "connection" || name == "transfer-encoding"; }

// Leaves out the framing headers and keeps the rest in the order received, so a test can compare
// the whole list and notice a header that is extra, missing or moved.
std::vector<std::string> content_names(const Answer& a) {
    std::vector<std::string> out;
    for (const auto& n : a.names())
        if (!is_framing(n)) out.push_back(n);
    return out;
}

// The same certificate in two forms: PEM text for the raw TLS client, and files for curl and ctr,
// which take paths.
struct PeerCert {
    test::CertAndKey leaf;
    fs::path cert;
    fs::path key;
};

// A complete gateway on a loopback port with its own identity directory and two peers. Member
// order matters: the paths are built from the temp directory, and the slots and the runtime are
// declared before the task that uses them, so they are destroyed after it.
struct RegistryGateway {
    test::TempDir tmp;
    fs::path dir = tmp.path() / "identity";
    fs::path manifest = tmp.path() / "manifest.json";
    test::ScopedEnv env;
    // The gateway gets only a pointer to these slots, so they have to stay alive until its task
    // has ended.
    gateway::ListenerSlots slots{64};
    std::unique_ptr<rt::Runtime> runtime = test::make_runtime(3);
    std::optional<rt::JoinHandle<void>> task;
    std::uint16_t port = 0;
    test::CertAndKey server;
    PeerCert node_b;
    PeerCert node_c;

    RegistryGateway() {
        fs::create_directories(dir);
        // The loopback certificate and key are written after the identity is saved, so they are
        // the ones in place when the gateway starts, whichever files that call wrote.
        const auto& id = test::test_worker_identity();
        test::save_worker_identity(dir, id);
        server = loopback_server_leaf(tmp.path());
        test::write_text(dir / "data_gateway_key.pem", server.key_pem);
        test::write_text(dir / "data_gateway_cert.pem", server.cert_pem);
        // The file ends in a newline while grants are signed with the bare token. The requests
        // answered 200 therefore also show that the newline does not become part of the key.
        test::write_text(dir / "data_token", std::string(kDataToken) + "\n");
        test::write_text(manifest, R"({"image":"img","dataRoot":"/srv/corvane","peerServe":{"aggregateMiBps":0}})");
        // Set before the gateway task is spawned, so the gateway sees this manifest path from its
        // start.
        env.set("CRVN_MANIFEST_PATH", manifest.string());
        node_b = peer("node-B");
        node_c = peer("node-C");
        // Port 0 lets the system pick a free one. The chosen port is published through a free
        // function and not through this object, so two of these fixtures must not run side by
        // side.
        gateway::ListenerSettings settings{.address = "127.0.0.1", .port = 0};
        settings.identity_dir = dir;
        settings.slots = &slots;
        task.emplace(rt::spawn(runtime->executor(), gateway::data_gateway_task(std::move(settings))));
        // If the gateway does not come up in time, the port member stays 0. The constructor cannot
        // end the test itself, so tests assert on the port before they send anything.
        if (test::wait_until([] { return gateway::data_gateway_bound_port().load() != 0; }, "gateway bound"))
            port = gateway::data_gateway_bound_port().load();
    }

    ~RegistryGateway() {
        if (!task) return;
        // Abort only asks the task to stop. Waiting for its end, and then for the blocking jobs,
        // keeps the gateway from touching the slots or the temp directory while the members are
        // being destroyed.
        task->abort();
        auto ending = task->finished();
        runtime->block_on(std::move(ending));
        task.reset();
        (void)test::wait_until([] { return rt::blocking_pool_idle(); }, "blocking jobs done");
    }

    PeerCert peer(const std::string& node) {
        // The node is named by a URI in the certificate. The gateway compares that node with the
        // destination in the grant, so a peer is accepted only with a grant made out to itself.
        PeerCert p{test::issue_peer_leaf({"crvn://worker/" + node + "?org=org-1"}, test::test_pki().root), {}, {}};
        p.cert = tmp.path() / (node + ".pem");
        p.key = tmp.path() / (node + ".key");
        test::write_text(p.cert, p.leaf.cert_pem);
        test::write_text(p.key, p.leaf.key_pem);
        return p;
    }

    // One HTTP/1.1 request on its own connection, read to the close.
    Answer request(const std::string& method, const std::string& target, const std::optional<std::string>& authorization,
                   const PeerCert* as = nullptr) {
        test::TlsClientOptions options;
        // Without a peer no client certificate is offered. The handshake is still expected to
        // succeed, so the missing certificate shows up as an HTTP answer and not as a TLS error.
        if (as) options = {.cert_pem = as->leaf.cert_pem, .key_pem = as->leaf.key_pem};
        test::TlsClient client(port, std::move(options));
        EXPECT_TRUE(client.handshake_ok()) << client.error();
        // The request asks for the connection to be closed because the end of the answer is
        // recognised by the close alone.
        std::string raw = fmt::format("{} {} HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n", method, target);
        if (authorization) raw += "authorization: " + *authorization + "\r\n";
        if (method == "POST") raw += "content-length: 0\r\n";
        client.send(raw + "\r\n");
        Answer a;
        // The received bytes are read only after this wait; reading them earlier could cut a large
        // blob short.
        a.closed = client.wait_closed(60s);
        // The fields are copied one by one because assigning the whole parsed answer would
        // overwrite the flag set just above.
        const Answer parsed = parse_answer(client.received());
        a.status = parsed.status;
        a.headers = parsed.headers;
        a.body = parsed.body;
        return a;
    }

    // As node-B with a good grant.
    Answer get(const std::string& target, const std::string& method = "GET") {
        // A new grant is minted for every call, so a long test does not run into the expiry of an
        // early one.
        return request(method, target, basic_auth("registry:" + grant_token()), &node_b);
    }
};

// For the reference "a" and the tag "latest" this gives "/v2/crvn/61/manifests/latest". The second
// argument goes in unchanged, so a test can pass a malformed digest too.
std::string manifests_path(std::string_view reference, std::string_view tag_or_digest) {
    return fmt::format("/v2/{}/manifests/{}", repository(reference), tag_or_digest);
}
std::string blobs_path(std::string_view reference, std::string_view digest) {
    return fmt::format("/v2/{}/blobs/{}", repository(reference), digest);
}

// Walks through the checks in the order in which the gateway makes them: the switch, the method,
// the credentials with the certificate, and last the route. The socket standing in for containerd
// must stay untouched throughout.
TEST(RegistryV2, RefusalsBeforeTheRoute) {
    RegistryGateway g;
    ASSERT_NE(g.port, 0);
    test::TempDir socket_dir;
    UntouchableSocket untouchable(socket_dir.path() / "containerd.sock");
    g.env.set("CRVN_CONTAINERD_SOCKET", untouchable.path().string());
    const std::string good = basic_auth("registry:" + grant_token());
    const std::string manifest = manifests_path(kRepository, "latest");

    // Off: even the base with valid credentials.
    for (const auto& target : {std::string("/v2/"), manifest}) {
        SCOPED_TRACE(target);
        // The request carries a valid grant and certificate, so the 404 can come only from the
        // switch. A 401 here would tell a client that a registry exists.
        const auto off = g.request("GET", target, good, &g.node_b);
        EXPECT_EQ(off.status, 404);
        EXPECT_EQ(off.body, kNotFound);
    }

    // Declared after the fixture and therefore destroyed before it, so the registry is switched
    // off while the gateway is still up.
    RegistryOn on;
    struct Case {
        const char* why;
        std::string method;
        std::string target;
        std::optional<std::string> authorization;
        const PeerCert* as;
        int status;
        std::string body;
    };
    const std::string grant = grant_token();
    // Some rows fix the order of the checks. A POST with neither credentials nor certificate gets
    // 405, so the method is checked first. An empty password on a manifest path gets 401, so
    // credentials are checked before the path is served. The last two rows get their 404 only
    // because their credentials are good.
    const std::vector<Case> cases = {
        {"POST before credentials", "POST", "/v2/", std::nullopt, nullptr, 405, kNotAllowed},
        {"PUT of a manifest", "PUT", manifest, good, &g.node_b, 405, kNotAllowed},
        {"DELETE", "DELETE", manifest, good, &g.node_b, 405, kNotAllowed},
        {"no authorization", "GET", "/v2/", std::nullopt, &g.node_b, 401, kAuthRequired},
        {"scheme in lower case", "GET", "/v2/", "basic " + good.substr(6), &g.node_b, 401, kAuthRequired},
        {"two blanks", "GET", "/v2/", "Basic  " + good.substr(6), &g.node_b, 401, kAuthRequired},
        {"bad padding", "GET", "/v2/", badly_padded("registry:" + grant), &g.node_b, 401, kAuthRequired},
        {"not UTF-8", "GET", "/v2/", basic_auth("registry:" + grant + "\xff"), &g.node_b, 401, kAuthRequired},
        {"no colon", "GET", "/v2/", basic_auth("registry" + grant), &g.node_b, 401, kAuthRequired},
        {"empty password", "GET", "/v2/", basic_auth("registry:"), &g.node_b, 401, kAuthRequired},
        {"another user", "GET", "/v2/", basic_auth("docker:" + grant), &g.node_b, 401, kAuthRequired},
        {"bearer grant", "GET", "/v2/", "Bearer " + grant, &g.node_b, 401, kAuthRequired},
        {"grant of kind models", "GET", "/v2/", basic_auth("registry:" + grant_token({.kind = "models"})), &g.node_b,
         401, kAuthRequired},
        {"grant for another destination", "GET", "/v2/", basic_auth("registry:" + grant_token({.dest = "node-C"})),
         &g.node_b, 401, kAuthRequired},
        {"grant from another source", "GET", "/v2/", basic_auth("registry:" + grant_token({.source = "wrk-9"})),
         &g.node_b, 401, kAuthRequired},
        {"grant under the model-transfer token", "GET", "/v2/",
         basic_auth("registry:" + grant_token({.key = "model-transfer-token"})), &g.node_b, 401, kAuthRequired},
        {"no client certificate", "GET", "/v2/", good, nullptr, 401, kAuthRequired},
        {"refused before the route", "GET", manifest, basic_auth("registry:"), &g.node_b, 401, kAuthRequired},
        {"base", "GET", "/v2/", good, &g.node_b, 200, ""},
        {"base with a query", "GET", "/v2/?x=1", good, &g.node_b, 200, ""},
        {"node-C with its own grant", "GET", "/v2/", basic_auth("registry:" + grant_token({.dest = "node-C"})),
         &g.node_c, 200, ""},
        {"HEAD of the base", "HEAD", "/v2/", good, &g.node_b, 200, ""},
        {"other path", "GET", "/v2/_catalog", good, &g.node_b, 404, kNotFound},
        {"tags list", "GET", "/v2/" + repository(kRepository) + "/tags/list", good, &g.node_b, 404, kNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto a = g.request(c.method, c.target, c.authorization, c.as);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        // The challenge belongs to the 401 alone: it tells a client to try again with Basic
        // credentials, which would be no help after a 404 or 405.
        if (c.status == 401) {
            EXPECT_EQ(a.header("www-authenticate"), "Basic realm=\"crvn\"");
        } else {
            EXPECT_EQ(a.header("www-authenticate"), std::nullopt);
        }
        // The 200 rows are all requests for the base path, which clients use to find out whether
        // they are talking to a version 2 registry, so the version header has to be there.
        if (c.status == 200) {
            EXPECT_EQ(a.header("docker-distribution-api-version"), "registry/2.0");
            EXPECT_EQ(a.header("content-length"), "0");
        }
    }
    // "/v2" is no registry path: behind the data token like any other.
    const auto bare = g.request("GET", "/v2", good, &g.node_b);
    // The status is the same as for a refused registry request, so only the body shows that the
    // check for the general data token answered.
    EXPECT_EQ(bare.status, 401);
    EXPECT_EQ(bare.body, test::gateway_error_body("missing or invalid data token", "unauthorized"));
    // Neither the accepted requests for the base nor the authenticated requests for unknown paths
    // need containerd, so not even they may connect.
    EXPECT_EQ(untouchable.contacts(), 0);
}

// curl, a stock client, with a client certificate and -u.
TEST(RegistryV2, CurlWithClientCertificateAndUser) {
    RegistryGateway g;
    ASSERT_NE(g.port, 0);
    RegistryOn on;
    const auto curl = [&](const std::string& user, bool with_cert) {
        // The body is thrown away and -w prints just the status code, so the standard output can
        // be compared as a whole. Without -f curl exits with 0 on a 401 as well, which is why the
        // exit code is expected to be 0 in all three calls.
        std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                                         (g.tmp.path() / "root.pem").string(), "-u", user};
        if (with_cert) argv.insert(argv.end(), {"--cert", g.node_b.cert.string(), "--key", g.node_b.key.string()});
        argv.push_back(fmt::format("https://127.0.0.1:{}/v2/", g.port));
        const auto r = test::run_process(argv, {.timeout = 60s});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    };
    EXPECT_EQ(curl("registry:" + grant_token(), true), "200");
    EXPECT_EQ(curl("registry:" + grant_token(), false), "401");
    // The certificate names node-B and the grant node-C. Each is valid by itself; the mismatch is
    // what gets refused.
    EXPECT_EQ(curl("registry:" + grant_token({.dest = "node-C"}), true), "401");
}

// Credentials are good in every request here, so the refusals come from the name and digest
// checks, and these have to run before the gateway connects to containerd.
TEST(RegistryV2, BadNamesAndDigestsNeverReachContainerd) {
    RegistryGateway g;
    ASSERT_NE(g.port, 0);
    RegistryOn on;
    test::TempDir socket_dir;
    UntouchableSocket untouchable(socket_dir.path() / "containerd.sock");
    g.env.set("CRVN_CONTAINERD_SOCKET", untouchable.path().string());
    const std::string digest = "sha256:" + std::string(64, 'a');
    const std::string good_name = repository(kRepository);
    // A manifest reference that starts with "sha256:" has to be a full digest and is not tried as
    // a tag when it is malformed. For blobs a tag is no alternative. The name of 512 digits would
    // decode to 256 bytes, one more than allowed.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"name not hex", "/v2/crvn/zz/manifests/latest"},
        {"name of odd length", "/v2/crvn/616/manifests/latest"},
        {"name of 512 digits", "/v2/crvn/" + std::string(512, '6') + "/manifests/latest"},
        {"name not UTF-8", "/v2/crvn/ff61/manifests/latest"},
        {"name without the prefix", "/v2/" + hex_of(kRepository) + "/manifests/latest"},
        {"empty name", "/v2/crvn//manifests/latest"},
        {"blob of a bad name", "/v2/crvn/zz/blobs/" + digest},
        {"manifest digest of three digits", "/v2/" + good_name + "/manifests/sha256:abc"},
        {"manifest digest of 65 digits", "/v2/" + good_name + "/manifests/" + digest + "a"},
        {"manifest digest not hex", "/v2/" + good_name + "/manifests/sha256:" + std::string(64, 'g')},
        {"blob digest of three digits", "/v2/" + good_name + "/blobs/sha256:abc"},
        {"blob digest of another algorithm", "/v2/" + good_name + "/blobs/sha512:" + std::string(64, 'a')},
        {"blob digest as a tag", "/v2/" + good_name + "/blobs/latest"},
    };
    // Capturing starts before the first request and is read after the control request at the end,
    // so it covers the refusals and the failed lookup alike.
    test::LogCapture logs;
    for (const auto& [why, target] : cases) {
        SCOPED_TRACE(why);
        for (const char* method : {"GET", "HEAD"}) {
            const auto a = g.get(target, method);
            EXPECT_EQ(a.status, 404) << method;
            // An answer to HEAD carries no body, so only its status can be compared.
            if (std::string_view(method) == "GET") {
                EXPECT_EQ(a.body, kNotFound);
            }
        }
    }
    // This has to be read before the control request below, which is meant to connect and would
    // raise the same running count.
    EXPECT_EQ(untouchable.contacts(), 0);
    // The control: a good name and an upper-case digest do go to the
    // socket, and a containerd that never answers is the same 404.
    const auto unanswered = g.get("/v2/" + good_name + "/manifests/sha256:" + std::string(64, 'A'));
    EXPECT_EQ(unanswered.status, 404);
    EXPECT_EQ(unanswered.body, kNotFound);
    // Without this the zero above would prove little: it shows that the gateway does use the
    // socket named in the environment and that the counter notices a connection.
    EXPECT_GT(untouchable.contacts(), 0);
    // None of it is logged.
    const std::string logged = logs.take();
    // The words cover the names, digests and components of these requests, so a new log line about
    // a refused or failed lookup would make this fail.
    for (const char* word : {"registry", "containerd", "crvn/", "sha256"})
        EXPECT_EQ(logged.find(word), std::string::npos) << word << " in " << logged;
}

// --- with a real containerd -------------------------------------------------

struct SeededRegistry {
    RegistryGateway g;
    test::TempDir containerd_dir;
    test::Containerd containerd{containerd_dir.path()};
    RegistryOn on;
    test::OciImage image;
    test::OciImage index_image;

    SeededRegistry() {
        // A constructor cannot use ASSERT, so it returns early and leaves the images empty. Tests
        // therefore check ready() before they touch any other member.
        if (!containerd.ready()) return;
        g.env.set("CRVN_CONTAINERD_SOCKET", containerd.socket().string());
        image = test::build_oci_image(g.tmp.path() / "image", std::string(kRepository) + ":latest");
        index_image = test::build_oci_image(g.tmp.path() / "index", std::string(kIndexImage) + ":v1", {.as_index = true});
        for (const auto* built : {&image, &index_image}) {
            // The images go into the moby namespace, where the registry looks them up. They are
            // not unpacked because the registry serves stored content and needs no snapshots.
            const auto r = containerd.ctr({"-n", "moby", "images", "import", "--no-unpack", built->tar.string()});
            EXPECT_EQ(r.exit_code, 0) << r.err;
        }
    }

    // Raw bytes into the content store, by their digest.
    std::string ingest(const std::string& bytes) {
        // The digest and the size are handed to ctr as expectations, so bytes damaged on the way
        // in fail the import. The ingest name uses the hex after "sha256:" and thus differs for
        // different content.
        const std::string digest = test::oci_digest(bytes);
        const auto r = containerd.ctr_with_input({"-n", "moby", "content", "ingest", "--expected-digest", digest,
                                                  "--expected-size", std::to_string(bytes.size()),
                                                  "ingest-" + digest.substr(7)},
                                                 bytes);
        EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
        return digest;
    }

    // Reads the digest an image name points to from the table that ctr prints, and returns an
    // empty string if the name is not listed.
    std::string image_target(const std::string& name) {
        const auto r = containerd.ctr({"-n", "moby", "images", "ls"});
        for (std::string_view rest = r.out; !rest.empty();) {
            const auto end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            // The blank after the name keeps a tag from matching a longer one: "app:v1" must not
            // find the line of "app:v10".
            if (!line.starts_with(name + " ")) continue;
            const auto at = line.find("sha256:");
            // A digest is 71 characters long: 7 for "sha256:" and 64 hex digits.
            if (at != std::string_view::npos) return std::string(line.substr(at, 71));
        }
        return {};
    }

    // The exit code is not looked at. After a failure the output will not match the expected
    // bytes, so callers have to compare the result and not just use it.
    std::string content_get(const std::string& digest) {
        return containerd.ctr({"-n", "moby", "content", "get", digest}).out;
    }
};

TEST(RegistryV2Containerd, ManifestsByTagAndDigest) {
    SeededRegistry s;
    ASSERT_TRUE(s.containerd.ready());
    ASSERT_NE(s.g.port, 0);
    const std::string name = std::string(kRepository) + ":latest";
    const std::string target = s.image_target(name);
    // Makes sure first that containerd holds exactly the manifest the test built. Otherwise the
    // checks below could fail for a reason that has nothing to do with the gateway.
    ASSERT_EQ(target, s.image.manifest.digest);
    const std::string stored = s.content_get(target);
    ASSERT_EQ(stored, s.image.manifest.bytes);
    // The order is part of the check, and it is not the order used for blobs, where the length
    // comes before the type.
    const std::vector<std::string> order = {"content-type", "content-length", "docker-content-digest"};
    // A tag and the digest it points to must give the same answer. Asked by tag, the digest header
    // still has to name the manifest that was found.
    for (const std::string& reference : {std::string("latest"), target}) {
        SCOPED_TRACE(reference);
        const auto got = s.g.get(manifests_path(kRepository, reference));
        EXPECT_EQ(got.status, 200) << got.body;
        EXPECT_EQ(content_names(got), order);
        EXPECT_EQ(got.header("content-type"), test::kOciManifestType);
        EXPECT_EQ(got.header("content-length"), std::to_string(stored.size()));
        EXPECT_EQ(got.header("docker-content-digest"), target);
        EXPECT_EQ(got.body, stored);
        const auto head = s.g.get(manifests_path(kRepository, reference), "HEAD");
        EXPECT_EQ(head.status, 200);
        // The whole header lists are compared, order included, so HEAD has to announce the length
        // of the body that GET would send, even though its own body is empty.
        EXPECT_EQ(head.headers, got.headers);
        EXPECT_EQ(head.body, "");
    }
    // The index variant, by tag: served with the index type.
    const std::string index_target = s.image_target(std::string(kIndexImage) + ":v1");
    ASSERT_EQ(index_target, s.index_image.index.digest);
    const auto index = s.g.get(manifests_path(kIndexImage, "v1"));
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.header("content-type"), test::kOciIndexType);
    EXPECT_EQ(index.header("docker-content-digest"), index_target);
    EXPECT_EQ(index.body, s.content_get(index_target));

    // An unknown tag, an unknown image and a well-formed digest without content all end in the
    // same 404, so the answer does not show which part was missing.
    for (const auto& missing : {manifests_path(kRepository, "other"), manifests_path("example.test/none", "latest"),
                                manifests_path(kRepository, "sha256:" + std::string(64, 'b'))}) {
        SCOPED_TRACE(missing);
        const auto a = s.g.get(missing);
        EXPECT_EQ(a.status, 404);
        EXPECT_EQ(a.body, kNotFound);
    }
}

TEST(RegistryV2Containerd, ManifestCapTypeAndDigestCase) {
    SeededRegistry s;
    ASSERT_TRUE(s.containerd.ready());
    // JSON padded with blanks to exactly the cap, and one byte more.
    const std::string body = R"({"schemaVersion":2})";
    // Blanks after the closing brace are still valid JSON, so the size can be set without changing
    // the meaning: the text has 19 bytes and the rest up to the cap is padding. The cap itself is
    // still allowed.
    std::string at_cap = body + std::string(gateway::kManifestCap - body.size(), ' ');
    const std::string over_cap = at_cap + " ";
    const std::string capped = s.ingest(at_cap);
    const std::string over = s.ingest(over_cap);
    const std::string typed = s.ingest(R"({"mediaType":"application/vnd.docker.distribution.manifest.v2+json"})");
    // The \n is a JSON escape, so the decoded type holds a real line feed. Copied into a header
    // unchecked, it would start a second header line named "forged".
    const std::string bad_type = s.ingest(R"({"mediaType":"text/x\nforged: 1"})");

    // No image refers to these ingested manifests, yet they are served: a request by digest looks
    // the content up directly, without a tag that leads to it.
    const auto full = s.g.get(manifests_path(kRepository, capped));
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.body.size(), gateway::kManifestCap);
    EXPECT_EQ(full.body, at_cap);
    EXPECT_EQ(full.header("content-type"), std::string(gateway::kDefaultManifestType));
    // One byte over the cap gives a 404 and not a shortened body, which would no longer match its
    // digest. HEAD has to refuse as well, or it would promise something that GET does not deliver.
    EXPECT_EQ(s.g.get(manifests_path(kRepository, over)).status, 404);
    EXPECT_EQ(s.g.get(manifests_path(kRepository, over), "HEAD").status, 404);
    EXPECT_EQ(s.g.get(manifests_path(kRepository, typed)).header("content-type"),
              "application/vnd.docker.distribution.manifest.v2+json");
    const auto forged = s.g.get(manifests_path(kRepository, bad_type));
    // The type is refused as a whole, neither cleaned up nor replaced by the default.
    EXPECT_EQ(forged.status, 404);
    EXPECT_EQ(forged.header("forged"), std::nullopt);

    // An upper-case digest goes to containerd as it is: containerd knows it
    // only in lower case, so it is not found.
    std::string upper = typed;
    // Starts at index 7 to leave "sha256:" in lower case. With an upper-case prefix the reference
    // would no longer count as a digest and the test would check something else.
    for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    // A digest made up of decimal digits alone would not change in upper case, and the 404 below
    // would then be wrong.
    ASSERT_NE(upper, typed);
    const auto shouted = s.g.get(manifests_path(kRepository, upper));
    EXPECT_EQ(shouted.status, 404);
}

TEST(RegistryV2Containerd, BlobsStreamTheirBytesAndHeadSendsNone) {
    SeededRegistry s;
    ASSERT_TRUE(s.containerd.ready());
    const std::vector<std::string> order = {"content-length", "content-type", "docker-content-digest"};
    // The image's config is requested through the blob path just like its layer, so both a layer
    // and a small JSON document are covered.
    for (const auto* blob : {&s.image.layer, &s.image.config}) {
        SCOPED_TRACE(blob->digest);
        const auto got = s.g.get(blobs_path(kRepository, blob->digest));
        EXPECT_EQ(got.status, 200);
        EXPECT_TRUE(got.closed);
        EXPECT_EQ(content_names(got), order);
        EXPECT_EQ(got.header("content-type"), "application/octet-stream");
        EXPECT_EQ(got.header("content-length"), std::to_string(blob->bytes.size()));
        EXPECT_EQ(got.header("docker-content-digest"), blob->digest);
        EXPECT_EQ(got.body.size(), blob->bytes.size());
        // Hashing the received bytes shows that the stream arrived complete and in order, which
        // the size check alone would not.
        EXPECT_EQ(test::oci_digest(got.body), blob->digest);
        const auto head = s.g.get(blobs_path(kRepository, blob->digest), "HEAD");
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.headers, got.headers);
        EXPECT_EQ(head.body, "");
    }
    // The blob is found by its digest alone; the name must only decode.
    EXPECT_EQ(s.g.get(blobs_path("any/other", s.image.layer.digest)).status, 200);
    const auto missing = s.g.get(blobs_path(kRepository, "sha256:" + std::string(64, 'c')));
    // The digest is well-formed, so this 404 comes from the lookup in containerd and not from the
    // digest check.
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, kNotFound);
    // An unreadable manifest leaves the blob unpaced rather than refused.
    fs::remove(s.g.manifest);
    const auto unpaced = s.g.get(blobs_path(kRepository, s.image.layer.digest));
    EXPECT_EQ(test::oci_digest(unpaced.body), s.image.layer.digest);
}

// --- the handler on its own, with a recording writer -------------------------

class BodylessRequest : public http::ServerRequest {
public:
    boost::asio::awaitable<std::expected<std::string, http::BodyError>> read_body(std::size_t) override {
        co_return std::string();
    }
};

// Keeps what the handler sends, either through send() in one call or through a head, chunks and
// finish(). Every call succeeds, so the handler does not meet a client that goes away.
class RecordingWriter : public http::ResponseWriter {
public:
    using Result = boost::asio::awaitable<std::expected<void, std::string>>;
    Result send(http::ServerResponse response) override {
        // The length is taken from the body before the next statement moves it away; the other way
        // round it would be read from a moved-from string.
        head = http::ServerHead{.status = response.status, .headers = response.headers,
                                .content_length = response.body.size()};
        body = std::move(response.body);
        finished = true;
        co_return std::expected<void, std::string>{};
    }
    Result send_head(http::ServerHead h) override {
        head = std::move(h);
        co_return std::expected<void, std::string>{};
    }
    Result send_body(std::string_view chunk) override {
        // The chunk is only a view, so its bytes are copied here and do not depend on the
        // handler's buffer afterwards.
        body.append(chunk);
        ++chunks;
        co_return std::expected<void, std::string>{};
    }
    Result finish() override {
        finished = true;
        co_return std::expected<void, std::string>{};
    }
    // Answers from the recorded head, so it holds after both send() and send_head(), as the
    // handler would expect of a real connection.
    bool head_sent() const override { return head.has_value(); }

    std::optional<http::ServerHead> head;
    std::string body;
    // Counted because the pacing check allows one millisecond of rounding for each chunk.
    std::size_t chunks = 0;
    bool finished = false;
};

// Blob GETs reserve their chunks on the gateway's registry pacer at the
// manifest's rate, read once per request; an unreadable manifest means no
// limit and leaves the pacer untouched.
TEST(RegistryV2Containerd, BlobChunksArePacedOnTheGatewaysPacer) {
    SeededRegistry s;
    ASSERT_TRUE(s.containerd.ready());
    // Time stands still until the test advances it, so the reserved time can be measured without
    // waiting for it. The clock and the pressure state are declared before the context that is
    // built on them.
    rt::ManualClock clock;
    bandwidth::InferencePressureState pressure;
    gateway::GatewayContext context(clock, &pressure);
    // The handler is called without the gateway's startup or TLS, so the test fills in what they
    // would supply: the manifest path, the token that verifies grants, the source node, and the
    // peer that otherwise comes from the certificate.
    context.manifest_path = s.g.manifest;
    context.data_token.set(std::string(kDataToken));
    context.source_node_id.set(std::string("wrk-1"));
    const std::optional<std::string> peer = "node-B";
    const auto& layer = s.image.layer;

    // Runs one blob GET to its end. The request and the writer are handed to the handler from this
    // frame, so the function must not return before the task has finished.
    const auto fetch = [&](RecordingWriter& writer) {
        BodylessRequest request;
        request.method = "GET";
        request.target = blobs_path(kRepository, layer.digest);
        request.headers = {{"authorization", basic_auth("registry:" + grant_token())}};
        auto task = rt::spawn(test::test_runtime().executor(),
                              gateway::handle_registry_request(request, writer, peer, context));
        // Time moves only while a chunk waits for its turn.
        while (!task.is_finished()) {
            // Advancing only while something sleeps on the clock keeps idle rounds of this loop
            // from adding time that no chunk waited for. The short real sleep lets the handler's
            // thread get on.
            if (clock.sleepers() > 0) clock.advance(100ms);
            std::this_thread::sleep_for(1ms);
        }
        auto ending = task.finished();
        test::run(std::move(ending));
    };
    // Reads under the pacer's lock the point in time up to which it has handed out bandwidth. The
    // difference between two readings is what the requests in between reserved.
    const auto deadline = [&] { return **context.registry_pacer.deadline().lock(); };

    // Written before the request is made, since the handler reads the rate from this file for each
    // request.
    test::write_text(s.g.manifest, R"({"image":"img","dataRoot":"/srv/corvane","peerServe":{"aggregateMiBps":1}})");
    const auto start = clock.now();
    RecordingWriter paced;
    fetch(paced);
    // Has to be an ASSERT because the next line dereferences the head.
    ASSERT_TRUE(paced.head);
    EXPECT_EQ(paced.head->content_length, layer.bytes.size());
    EXPECT_TRUE(paced.finished);
    EXPECT_EQ(test::oci_digest(paced.body), layer.digest);
    // Every byte took its time at 1 MiB/s on this pacer.
    const auto reserved = std::chrono::duration_cast<std::chrono::milliseconds>(deadline() - start);
    // At 1 MiB/s a layer of 524,288 bytes takes 500 ms. The time of each chunk may lose a fraction
    // of a millisecond in rounding, so the check below adds one millisecond per chunk to what was
    // reserved.
    const auto expected = std::chrono::milliseconds(layer.bytes.size() * 1000 / 1048576);
    EXPECT_GE(reserved.count() + static_cast<long>(paced.chunks), expected.count());

    fs::remove(s.g.manifest);
    const auto before = deadline();
    RecordingWriter unpaced;
    fetch(unpaced);
    EXPECT_TRUE(unpaced.finished);
    EXPECT_EQ(unpaced.body, layer.bytes);
    // An unpaced request must not reserve anything. Moving the deadline would make later paced
    // requests wait for bandwidth that nobody used.
    EXPECT_EQ(deadline(), before);
}

TEST(RegistryV2Containerd, CtrPullsThroughTheGateway) {
    SeededRegistry s;
    ASSERT_TRUE(s.containerd.ready());
    const std::string host = fmt::format("127.0.0.1:{}", s.g.port);
    const fs::path hosts = s.g.tmp.path() / "hosts.d";
    // containerd looks for the settings of a registry in a directory named after its host and
    // port, so the directory has to carry the port this gateway was given.
    fs::create_directories(hosts / host);
    test::write_text(hosts / host / "hosts.toml",
             fmt::format("server = \"https://{}\"\n\n[host.\"https://{}\"]\n  capabilities = [\"pull\", \"resolve\"]\n"
                         "  ca = \"{}\"\n  client = [[\"{}\", \"{}\"]]\n",
                         host, host, (s.g.tmp.path() / "root.pem").string(), s.g.node_b.cert.string(),
                         s.g.node_b.key.string()));
    // ctr turns this name into requests under "/v2/crvn/<hex>/", so the hex form of the name has
    // to be acceptable to a stock client as an ordinary repository path.
    const std::string reference = fmt::format("{}/{}:latest", host, repository(kRepository));
    // The pull goes into the peer namespace of the same containerd. The image was imported into
    // moby, so its name can appear in the listing below only because of this pull.
    const auto pulled = s.containerd.ctr({"-n", "peer", "images", "pull", "--hosts-dir", hosts.string(), "--user",
                                          "registry:" + grant_token(), reference},
                                         120s);
    ASSERT_EQ(pulled.exit_code, 0) << pulled.out << pulled.err;
    const auto listed = s.containerd.ctr({"-n", "peer", "images", "ls"});
    EXPECT_NE(listed.out.find(reference), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(s.image.manifest.digest), std::string::npos) << listed.out;
    // The layer arrived whole.
    EXPECT_EQ(s.containerd.ctr({"-n", "peer", "content", "get", s.image.layer.digest}).out, s.image.layer.bytes);
}

}  // namespace
}  // namespace corvane
