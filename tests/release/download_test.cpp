// The release download against loopback servers that lie about lengths, cut
// bodies, chain redirects or present certificates the client must refuse.
#include "release/download.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixtures/http_server.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"
#include "fixtures/tls_http_server.h"
#include "fixtures/wait.h"
#include "rt/blocking.h"

namespace corvane::release {
namespace {

using test::HttpConnection;
using test::HttpServer;
using test::HttpServerRequest;

std::expected<std::string, std::string> download(const std::string& url, std::size_t cap) {
    return test::run(release_download(url, cap));
}

// Cuts `total` bytes into chunks with hex sizes and ends with the zero-size chunk. For 8193 bytes
// in pieces of 1000 the sizes are 3e8 eight times, then c1 for the last 193. `piece` must not be
// 0: `sent` would stand still and the loop would not end.
std::string chunked(std::size_t total, std::size_t piece) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t sent = 0; sent < total;) {
        const std::size_t n = std::min(piece, total - sent);
        out += fmt::format("{:x}\r\n{}\r\n", n, std::string(n, 'c'));
        sent += n;
    }
    return out + "0\r\n\r\n";
}

// The path picks the misbehaviour, so a test states its case through the URL alone. A path with no
// branch gets a 500, which turns a misspelt one into a failed expectation instead of a hang.
void serve(const HttpServerRequest& r, HttpConnection& c) {
    const std::string& t = r.target;
    if (t == "/announce-8193") {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 8193\r\n\r\n");
        c.hold();  // silence: the client must not wait for a body it refuses
    } else if (t == "/sized-8192") {
        c.send(test::http_reply(200, std::string(8192, 's')));
    } else if (t == "/chunked-8192") {
        c.send(chunked(8192, 1000));
    } else if (t == "/chunked-8193") {
        // One byte past the cap with no Content-Length to give it away, so the client has to count
        // what it has received.
        c.send(chunked(8193, 1000));
    } else if (t == "/endless-chunks") {
        std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        if (!c.send(head)) return;
        const std::string piece = fmt::format("{:x}\r\n{}\r\n", 4096, std::string(4096, 'e'));
        while (!c.stopping() && c.send(piece)) {
        }
    } else if (t == "/drip") {
        // A body that would take minutes: one byte now and then, forever.
        if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
        while (!c.stopping() && c.send("d")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (t == "/silent") {
        // Not even a status line goes out, so the client is still waiting for headers when its
        // deadline passes.
        c.hold();
    } else if (t == "/cut") {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part of it");
    } else if (t == "/missing") {
        c.send(test::http_reply(404, "no"));
    } else if (t.starts_with("/hop/")) {
        // Counts down: /hop/5 answers with 302 to /hop/4 and so on, five redirects in all before
        // /hop/0 replies 200. Six start at /hop/6.
        const int left = std::stoi(t.substr(5));
        if (left == 0)
            c.send(test::http_reply(200, "arrived"));
        else
            c.send(test::http_reply(302, "", {{"Location", fmt::format("/hop/{}", left - 1)}}));
    } else {
        c.send(test::http_reply(500, "unexpected"));
    }
}

TEST(ReleaseDownload, CapsHoldForAnnouncedAndChunkedBodies) {
    HttpServer server(serve);
    const auto url = [&](std::string_view path) { return server.url(path); };

    EXPECT_EQ(download(url("/announce-8193"), 8192).error(),
              fmt::format("download {}: body announces 8193 bytes, cap is 8192", url("/announce-8193")));
    EXPECT_EQ(download(url("/chunked-8193"), 8192).error(),
              fmt::format("download {}: body exceeds the 8192-byte cap", url("/chunked-8193")));
    // 1 << 20 is the 1048576 of the message. The body has no end, so the call returns at all
    // because the client gives up at the cap.
    EXPECT_EQ(download(url("/endless-chunks"), 1 << 20).error(),
              fmt::format("download {}: body exceeds the 1048576-byte cap", url("/endless-chunks")));
    for (const auto* path : {"/sized-8192", "/chunked-8192"}) {
        auto got = download(url(path), 8192);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->size(), 8192u) << path;
    }
}

TEST(ReleaseDownload, StatusAndCutBodyTexts) {
    HttpServer server(serve);
    EXPECT_EQ(download(server.url("/missing"), 8192).error(),
              fmt::format("download {}: HTTP 404", server.url("/missing")));
    // Headers arrived whole, so the failure belongs to the body and the text starts with "read
    // body" instead of "download".
    const auto cut = download(server.url("/cut"), 8192);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with(fmt::format("read body {}: ", server.url("/cut")))) << cut.error();
    const auto refused = download("ftp://127.0.0.1/x", 8192);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("download ftp://127.0.0.1/x: ")) << refused.error();
}

TEST(ReleaseDownload, TheDeadlineBoundsASlowPeer) {
    HttpServer server(serve);
    // At 20 ms a byte, the 100000 bytes of /drip would take over half an hour, so 1500 ms tells a
    // bound on the whole transfer from a bound on each read.
    const auto within = [](const std::string& url) {
        return test::run(release_download_within(url, 1 << 20, std::chrono::milliseconds(1500)));
    };
    // Bytes keep arriving, so only the bound on the whole download ends it.
    const auto dripped = within(server.url("/drip"));
    ASSERT_FALSE(dripped);
    EXPECT_TRUE(dripped.error().starts_with(fmt::format("read body {}: ", server.url("/drip")))) << dripped.error();
    const auto silent = within(server.url("/silent"));
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().starts_with(fmt::format("download {}: ", server.url("/silent")))) << silent.error();
}

TEST(ReleaseDownload, FollowsFiveRedirectsAndRefusesASixth) {
    HttpServer server(serve);
    auto followed = download(server.url("/hop/5"), 8192);
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(*followed, "arrived");
    const auto too_many = download(server.url("/hop/6"), 8192);
    ASSERT_FALSE(too_many);
    // The text names the URL that was asked for, not the last hop.
    EXPECT_TRUE(too_many.error().starts_with(fmt::format("download {}: ", server.url("/hop/6")))) << too_many.error();
}

TEST(ReleaseDownload, HttpsTrustsTheSystemStoreAndChecksTheName) {
    test::TempDir dir;
    test::ScopedEnv env;
    const auto& pki = test::test_pki();
    test::write_text(dir.path() / "trusted.pem", pki.root.cert_pem);
    test::write_text(dir.path() / "unrelated.pem", pki.other_root.cert_pem);
    // OpenSSL takes its default roots from SSL_CERT_FILE and SSL_CERT_DIR. Pointing the directory
    // at a path that is not created leaves the file as the one source of roots, so the machine's
    // own certificates cannot sway the result.
    env.set("SSL_CERT_DIR", (dir.path() / "none").string());
    test::TlsHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nrelease");
    const auto url = [&](std::string_view host) { return fmt::format("https://{}:{}/a", host, server.port()); };

    env.set("SSL_CERT_FILE", (dir.path() / "trusted.pem").string());
    auto fetched = download(url("127.0.0.1"), 8192);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(*fetched, "release");
    // The leaf names other.example and 127.0.0.1, not localhost.
    const auto misnamed = download(url("localhost"), 8192);
    ASSERT_FALSE(misnamed);
    EXPECT_TRUE(misnamed.error().starts_with(fmt::format("download {}: ", url("localhost")))) << misnamed.error();

    // Same process, same server and same host as the download that passed; just the root file
    // differs. A client that kept the roots from its first connection would wrongly succeed here.
    env.set("SSL_CERT_FILE", (dir.path() / "unrelated.pem").string());
    const auto untrusted = download(url("127.0.0.1"), 8192);
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().starts_with(fmt::format("download {}: ", url("127.0.0.1")))) << untrusted.error();
}

TEST(ReleaseDownload, CapsAndCutBodiesHoldOverHttps) {
    test::TempDir dir;
    test::ScopedEnv env;
    test::write_text(dir.path() / "trusted.pem", test::test_pki().root.cert_pem);
    env.set("SSL_CERT_DIR", (dir.path() / "none").string());
    env.set("SSL_CERT_FILE", (dir.path() / "trusted.pem").string());
    struct Case {
        const char* name;
        std::string reply;
        // Empty: the download passes with 8192 bytes; else the error's start.
        std::string error_start;
    };
    // error_start is a format string whose {} takes the URL, known once the server has its port.
    const Case cases[] = {
        {"announced 8193", "HTTP/1.1 200 OK\r\nContent-Length: 8193\r\n\r\n",
         "download {}: body announces 8193 bytes, cap is 8192"},
        {"chunked 8193", chunked(8193, 1000), "download {}: body exceeds the 8192-byte cap"},
        {"chunked 8192", chunked(8192, 1000), ""},
        {"sized 8192", test::http_reply(200, std::string(8192, 's')), ""},
        {"cut", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part of it", "read body {}: "},
    };
    for (const auto& c : cases) {
        test::TlsHttpServer server(c.reply);
        const auto url = fmt::format("https://127.0.0.1:{}/a", server.port());
        auto got = download(url, 8192);
        if (c.error_start.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(got->size(), 8192u) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_TRUE(got.error().starts_with(fmt::format(fmt::runtime(c.error_start), url)))
                << c.name << ": " << got.error();
        }
    }
}

// Bytes that differ from one position to the next, so a piece landing at the
// wrong offset shows.
std::string patterned(std::size_t n) {
    std::string out(n, '\0');
    // i * 7 modulo 256 repeats every 256 bytes, so alone it would hide a piece displaced by 256.
    // Adding i / 4099 shifts the sequence by one every 4099 bytes: out[1] is 7, and out[4099] is
    // 21 + 1 = 22.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 4099) & 0xff);
    return out;
}

// Takes the resident set size from the kernel's status text. "VmRSS:" is six characters; std::stol
// then skips the blanks and stops before the unit. Without such a line the result is -1.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// Large announced bodies have their pages faulted in ahead by a blocking job.
// Whatever way the download ends, the bytes are the server's, in order, and
// the job ends with it rather than staying parked on the pool; against a
// server that announces much and sends little, the memory taken ahead stays
// bounded instead of growing to the announced length.
TEST(ReleaseDownload, LargeBodiesArriveWholeAndEndTheirFaultInJob) {
    constexpr std::size_t kMiB = 1 << 20;
    const std::string body = patterned(24 * kMiB + 123);
    // Written by the handler and read by the test at the end. The -1 stays if /announce-much never
    // reaches its measurement, and the final ASSERT_GE then fails instead of passing on a zero.
    std::atomic<long> grown_kib{-1};
    long before_kib = 0;
    HttpServer server([&](const HttpServerRequest& r, HttpConnection& c) {
        const std::string& t = r.target;
        if (t == "/whole") {
            c.send(test::http_reply(200, body));
        } else if (t == "/whole-slowly") {
            // Small pieces with pauses: the job waits for the bytes often.
            if (!c.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()))) return;
            // Eight pieces of 3 MiB and one of 123 bytes, so the pauses add about 45 ms, far
            // inside the 1500 ms deadline.
            for (std::size_t at = 0; at < body.size(); at += 3 * kMiB) {
                if (!c.send(std::string_view(body).substr(at, 3 * kMiB))) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else if (t == "/cut") {
            c.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) +
                   body.substr(0, 5 * kMiB));
        } else if (t == "/announce-much") {
            // 402653184 is 384 MiB. One MiB follows, then 600 ms for the client to take what
            // memory it will; the reading falls before the 1500 ms deadline, while the download is
            // still open. hold() then leaves the deadline to end it.
            if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 402653184\r\n\r\n")) return;
            if (!c.send(std::string_view(body).substr(0, kMiB))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            grown_kib = resident_kib() - before_kib;
            c.hold();
        } else if (t == "/over-cap") {
            c.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body);
        }
    });
    struct Case {
        const char* path;
        std::size_t cap;
        // Empty: the whole body arrives; else the error's start.
        std::string error_start;
    };
    // A cap equal to the body's size passes and one byte less is refused from the announced
    // length. /announce-much has to fail with "read body", so kExecutableCap must admit 384 MiB,
    // or the header would be refused before any memory is taken.
    const Case cases[] = {
        {"/whole", kExecutableCap, ""},
        {"/whole", body.size(), ""},
        {"/whole-slowly", kExecutableCap, ""},
        {"/cut", kExecutableCap, "read body {}: "},
        {"/over-cap", body.size() - 1, "download {}: body announces"},
        {"/announce-much", kExecutableCap, "read body {}: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto url = server.url(c.path);
        // Read afresh for each case, because memory kept from an earlier body would otherwise
        // count as growth. It is set before the request goes out, so the handler sees this case's
        // value.
        before_kib = resident_kib();
        auto got = test::run(release_download_within(url, c.cap, std::chrono::milliseconds(1500)));
        if (c.error_start.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_TRUE(*got == body) << "the bytes differ from the server's";
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().starts_with(fmt::format(fmt::runtime(c.error_start), url))) << got.error();
        }
        // Checked after failures as well as successes, and before the next case starts, so a job
        // left behind is reported under the path that caused it.
        EXPECT_TRUE(test::wait_until([] { return rt::blocking_pool_idle(); }, "the fault-in job ended"));
    }
    // 1 MiB arrived of 384 MiB announced: what is held is that and the reach
    // ahead (64 MiB), not the announced length.
    ASSERT_GE(grown_kib.load(), 0);
    // In KiB: the limit is 160 MiB, well above the 65 MiB expected and well below 384 MiB, so
    // allocator and thread noise does not decide the outcome.
    EXPECT_LT(grown_kib.load(), 160 * 1024);
}

Blake2b512 blake2b512_of(std::string_view bytes) {
    Blake2b512Hasher hasher;
    EXPECT_TRUE(hasher.update(bytes));
    return hasher.finish().value_or(Blake2b512{});
}

// The digest taken on the way is that of exactly the bytes returned, however
// they came in; where no digest could be taken beside the download (no
// announced length, a small body) there is none rather than a wrong one.
TEST(ReleaseDownload, AHashedDownloadDigestsExactlyItsBytes) {
    constexpr std::size_t kMiB = 1 << 20;
    const std::string body = patterned(21 * kMiB + 77);
    const std::string small = patterned(8192);
    HttpServer server([&](const HttpServerRequest& r, HttpConnection& c) {
        const std::string& t = r.target;
        const auto head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size());
        if (t == "/whole") {
            c.send(test::http_reply(200, body));
        } else if (t == "/odd-pieces") {
            // Pieces that end inside hash blocks and huge pages.
            if (!c.send(head)) return;
            // `at` moves by the old n before n grows: pieces of 1, 4, 13, 40 bytes start at 0, 1,
            // 5, 18. substr clips the sixteenth and last one to what remains of the body.
            for (std::size_t at = 0, n = 1; at < body.size(); at += n, n = n * 3 + 1) {
                if (!c.send(std::string_view(body).substr(at, n))) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        } else if (t == "/chunked") {
            std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
            // Twenty-one chunks of 1 MiB and one of 77 bytes. The same bytes as /whole, but with
            // no length announced, so the case expects them without a digest.
            for (std::size_t at = 0; at < body.size(); at += kMiB) {
                const auto piece = std::string_view(body).substr(at, kMiB);
                out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
            }
            c.send(out + "0\r\n\r\n");
        } else if (t == "/small") {
            c.send(test::http_reply(200, small));
        } else if (t == "/cut") {
            // The extra five bytes cut the stream inside a hash block.
            c.send(head + body.substr(0, 9 * kMiB + 5));
        } else if (t == "/stall") {
            if (!c.send(head + body.substr(0, 6 * kMiB))) return;
            c.hold();
        }
    });
    struct Case {
        const char* path;
        // Empty: the download passes; else the error's start.
        std::string error_start;
        // Points at the local body or small, which outlive the table; null for failing cases,
        // whose branch does not read it.
        const std::string* bytes;
        bool digest;
    };
    const Case cases[] = {
        {"/whole", "", &body, true},
        {"/odd-pieces", "", &body, true},
        {"/chunked", "", &body, false},
        {"/small", "", &small, false},
        {"/cut", "read body {}: ", nullptr, false},
        {"/stall", "read body {}: ", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto url = server.url(c.path);
        auto got = test::run(release_download_hashed(url, kExecutableCap, std::chrono::milliseconds(1500)));
        if (c.error_start.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_TRUE(got->bytes == *c.bytes) << "the bytes differ from the server's";
            // Equality in both directions: a missing digest fails, and so does one for /chunked or
            // /small. ASSERT also guards the dereference below.
            ASSERT_EQ(got->blake2b512.has_value(), c.digest);
            if (c.digest) {
                EXPECT_EQ(*got->blake2b512, blake2b512_of(*c.bytes));
            }
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().starts_with(fmt::format(fmt::runtime(c.error_start), url))) << got.error();
        }
        EXPECT_TRUE(test::wait_until([] { return rt::blocking_pool_idle(); }, "the body's jobs ended"));
    }
}

}  // namespace
}  // namespace corvane::release
