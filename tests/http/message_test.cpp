// The client's pure parts: what goes on the wire, URLs and redirect targets,
// and byte ranges, each as a table of cases by fault class.
#include "http/message.h"

#include <gtest/gtest.h>

#include "http/range.h"
#include "http/url.h"

namespace corvane::http {
namespace {

TEST(RequestHead, WrittenAsSentWithHostFirstAndFramingOwnedByTheClient) {
    // The request names no method and the head still begins with GET, so that is the default. Port
    // 80 belongs to plain http and stays out of Host, and a GET without a body gets no
    // Content-Length line.
    Request get{.address = {.host = "example.org", .port = 80}, .target = "/a?b=1", .headers = {{"Accept", "*/*"}}};
    EXPECT_EQ(*request_head(get), "GET /a?b=1 HTTP/1.1\r\nHost: example.org\r\nAccept: */*\r\n\r\n");

    Request post{.method = "POST",
                 .address = {.scheme = Scheme::Https, .host = "10.0.0.1", .port = 8443},
                 .target = "/enroll",
                 .headers = {{"Content-Type", "application/json"}, {"Host", "ctl:8443"}},
                 .body = "{}"};
    EXPECT_EQ(*request_head(post),
              "POST /enroll HTTP/1.1\r\nHost: ctl:8443\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n");

    // An empty body on a POST still has to be stated as length 0, unlike the GET above, whose
    // exact head shows no length at all.
    Request empty_post{.method = "POST", .address = {.host = "h"}, .target = "/"};
    EXPECT_NE(request_head(empty_post)->find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(RequestHead, DefaultHostHeader) {
    struct Case {
        Address address;
        std::string host;
    };
    // A port is left out just when it is the default of its own scheme: 80 disappears under http
    // but stays under https. An IPv6 host needs brackets so that its colons cannot be read as the
    // port separator, and a socket path, which names no host, becomes localhost.
    const std::vector<Case> cases = {
        {{.scheme = Scheme::Http, .host = "h", .port = 80}, "h"},
        {{.scheme = Scheme::Http, .host = "h", .port = 8080}, "h:8080"},
        {{.scheme = Scheme::Https, .host = "h", .port = 443}, "h"},
        {{.scheme = Scheme::Https, .host = "h", .port = 80}, "h:80"},
        {{.scheme = Scheme::Http, .host = "::1", .port = 9000}, "[::1]:9000"},
        {unix_socket("/run/docker.sock"), "localhost"},
    };
    for (const auto& c : cases) EXPECT_EQ(host_header(c.address), c.host) << c.host;
}

// Anything that could end a line or a field early would let a caller's text
// smuggle a second request onto the connection.
TEST(RequestHead, RefusesWhatCouldSmuggleARequest) {
    struct Case {
        const char* name;
        Request request;
    };
    const Address a{.host = "h"};
    // Each row spoils one field of an otherwise valid request. The NUL row passes an explicit
    // length of 3, because a string built from the bare literal would stop after "a". The
    // lower-case "transfer-encoding" and the Host/host pair check that header names are compared
    // without regard to case.
    const std::vector<Case> cases = {
        {"CRLF in a value", {.address = a, .headers = {{"X", "1\r\nX-Injected: 2"}}}},
        {"LF in a value", {.address = a, .headers = {{"X", "1\nGET / HTTP/1.1"}}}},
        {"NUL in a value", {.address = a, .headers = {{"X", std::string("a\0b", 3)}}}},
        {"colon in a name", {.address = a, .headers = {{"X:Y", "1"}}}},
        {"empty name", {.address = a, .headers = {{"", "1"}}}},
        {"space in the target", {.address = a, .target = "/a b"}},
        {"CRLF in the target", {.address = a, .target = "/\r\n"}},
        {"empty target", {.address = a, .target = ""}},
        {"space in the method", {.method = "GET /", .address = a}},
        {"caller framing", {.address = a, .headers = {{"Content-Length", "5"}}}},
        {"caller chunking", {.address = a, .headers = {{"transfer-encoding", "chunked"}}}},
        {"two Host headers", {.address = a, .headers = {{"Host", "a"}, {"host", "b"}}}},
        {"host with a path", {.address = {.host = "h/x"}}},
        {"no host", {.address = {.host = ""}}},
    };
    for (const auto& c : cases) {
        // The ASSERT must precede the use of error(), since an expected that holds a value has no
        // error to read. It also leaves the whole test at the first row that is wrongly accepted.
        auto head = request_head(c.request);
        ASSERT_FALSE(head) << c.name;
        EXPECT_EQ(head.error().kind, Error::Kind::Usage) << c.name;
    }
}

TEST(Url, ParseTable) {
    struct Case {
        std::string text;
        Scheme scheme;
        std::string host;
        std::uint16_t port;
        std::string target;
    };
    // Scheme and host come back in lower case, the fragment is dropped, and an empty port as in
    // "h:" means the scheme's default. Escapes such as %20 stay encoded. Dot segments are
    // resolved: /a/./b/../c loses "." to become /a/b/../c, then ".." removes b and leaves /a/c.
    const std::vector<Case> accepted = {
        {"http://example.org", Scheme::Http, "example.org", 80, "/"},
        {"HTTPS://Example.ORG/a/b?c=d#frag", Scheme::Https, "example.org", 443, "/a/b?c=d"},
        {"http://127.0.0.1:8080/x", Scheme::Http, "127.0.0.1", 8080, "/x"},
        {"http://[::1]:9000/", Scheme::Http, "::1", 9000, "/"},
        {"http://h:/p", Scheme::Http, "h", 80, "/p"},
        {"http://h/p%20q", Scheme::Http, "h", 80, "/p%20q"},
        {"http://h/a/./b/../c", Scheme::Http, "h", 80, "/a/c"},
    };
    for (const auto& c : accepted) {
        auto r = parse_url(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().message;
        EXPECT_EQ(r->address.scheme, c.scheme) << c.text;
        EXPECT_EQ(r->address.host, c.host) << c.text;
        EXPECT_EQ(r->address.port, c.port) << c.text;
        EXPECT_EQ(r->target, c.target) << c.text;
    }
    // The two numeric ports sit just outside the accepted range, 1 to 65535. The other rows lack a
    // scheme or a host, use a scheme other than http and https, carry user information, or hold
    // characters that have no place in a host or a target.
    for (const char* refused :
         {"", "example.org", "/path", "ftp://h/", "unix:///run/x.sock", "http://user:pw@h/", "http://h:0/",
          "http://h:65536/", "http://h:x/", "http:///p", "http://h%41/", "http://h/a b"}) {
        auto r = parse_url(refused);
        ASSERT_FALSE(r) << refused;
        EXPECT_EQ(r.error().kind, Error::Kind::Usage) << refused;
    }
}

TEST(Url, RedirectTargets) {
    // The three starting points differ in what a redirect may do from them. The http one carries a
    // query, so the rows can show when it is dropped, and the https one tests downgrades. The
    // local one is reached through a socket path instead of a host.
    const Location http{{.scheme = Scheme::Http, .host = "h", .port = 8080}, "/a/b?q"};
    const Location https{{.scheme = Scheme::Https, .host = "h", .port = 443}, "/a/b"};
    const Location local{unix_socket("/run/d.sock"), "/v1/x"};
    struct Case {
        const char* name;
        const Location* from;
        std::string location;
        std::optional<Location> to;  // none: refused
    };
    // Worked from the base /a/b?q: "c?d" replaces the last segment and the old query, giving
    // /a/c?d, while "?z" keeps the path and gives /a/b?z. Climbing past the root stops there, so
    // "../../x" is /x. A downgrade is judged by scheme, not port: "//h:80/p" stays https on port
    // 80. From a socket, a reference that names an authority is refused, even localhost.
    const std::vector<Case> cases = {
        {"absolute path", &http, "/c", Location{http.address, "/c"}},
        {"relative path", &http, "c?d", Location{http.address, "/a/c?d"}},
        {"dot segments", &http, "../../x", Location{http.address, "/x"}},
        {"query only", &http, "?z", Location{http.address, "/a/b?z"}},
        {"another host", &http, "http://o:1/p", Location{{.scheme = Scheme::Http, .host = "o", .port = 1}, "/p"}},
        {"scheme-relative", &https, "//o/p", Location{{.scheme = Scheme::Https, .host = "o", .port = 443}, "/p"}},
        {"up to https", &http, "https://h/s", Location{{.scheme = Scheme::Https, .host = "h", .port = 443}, "/s"}},
        {"down to http", &https, "http://h/p", std::nullopt},
        {"scheme-relative keeps https", &https, "//h:80/p",
         Location{{.scheme = Scheme::Https, .host = "h", .port = 80}, "/p"}},
        {"other scheme", &http, "ftp://h/p", std::nullopt},
        {"javascript", &http, "javascript:alert(1)", std::nullopt},
        {"file", &http, "file:///etc/passwd", std::nullopt},
        {"not a reference", &http, "a b", std::nullopt},
        {"unix relative", &local, "/v1/y", Location{local.address, "/v1/y"}},
        {"unix leaves the socket", &local, "http://localhost/v1/y", std::nullopt},
        {"unix to another authority", &local, "//elsewhere/y", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = redirect_location(*c.from, c.location);
        // A refused target reports the kind Redirect, not the Usage that parse_url gives for a bad
        // URL, so the two failures can be told apart. The continue keeps the checks below from
        // reading a result that holds no location.
        if (!c.to) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind, Error::Kind::Redirect) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(r->address, c.to->address) << c.name;
        EXPECT_EQ(r->target, c.to->target) << c.name;
    }
}

TEST(ByteRange, RequestHeader) {
    // The existing header is spelled "range" in lower case, so replacing it depends on a
    // comparison that ignores case. A count of 2 afterwards shows the old one is gone, and back()
    // shows the new one goes at the end.
    Request r{.headers = {{"range", "bytes=0-0"}, {"Accept", "*/*"}}};
    ASSERT_TRUE(set_range(r, 10, 19));
    ASSERT_EQ(r.headers.size(), 2u);  // the old Range replaced
    EXPECT_EQ(r.headers.back().value, "bytes=10-19");
    // Without a last byte the range is open-ended and the header ends in a dash. A last byte
    // before the first, as in 20 to 19 below, is refused.
    ASSERT_TRUE(set_range(r, 500, std::nullopt));
    EXPECT_EQ(r.headers.back().value, "bytes=500-");
    EXPECT_FALSE(set_range(r, 20, 19));
}

TEST(ByteRange, ContentRangeTable) {
    struct Case {
        std::string value;
        std::optional<ContentRange> range;
    };
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::vector<Case> cases = {
        {"bytes 0-99/1000", ContentRange{0, 99, 1000}},
        {"bytes 999-999/1000", ContentRange{999, 999, 1000}},
        {"bytes 5-9/*", ContentRange{5, 9, std::nullopt}},
        {"BYTES 0-0/1", ContentRange{0, 0, 1}},
        {"bytes */1000", ContentRange{0, 0, 1000, true}},
        {"bytes 0-18446744073709551614/18446744073709551615", ContentRange{0, max - 1, max}},
        // Malformed or inconsistent.
        {"", std::nullopt},
        {"bytes", std::nullopt},
        {"bytes ", std::nullopt},
        {"bytes 0-99", std::nullopt},
        {"bytes 99-0/1000", std::nullopt},
        {"bytes 0-1000/1000", std::nullopt},
        {"bytes 0-99/50", std::nullopt},
        {"bytes */*", std::nullopt},
        {"bytes -5/10", std::nullopt},
        {"bytes 5-/10", std::nullopt},
        {"bytes +1-2/10", std::nullopt},
        {"bytes 0x1-2/10", std::nullopt},
        {"bytes  0-1/10", std::nullopt},
        {"bytes 0-1/10 ", std::nullopt},
        {"bytes 0-1 /10", std::nullopt},
        {"items 0-1/10", std::nullopt},
        {"bytes=0-1/10", std::nullopt},
        {"bytes 0-18446744073709551616/*", std::nullopt},
        {"bytes 0-1/18446744073709551616", std::nullopt},
    };
    // A refused value compares equal to nullopt, so one comparison serves both halves of the
    // table. The quotes in the message make leading and trailing blanks visible.
    for (const auto& c : cases) EXPECT_EQ(parse_content_range(c.value), c.range) << '"' << c.value << '"';
}

TEST(ByteRange, PartialContentRules) {
    auto response = [](std::uint16_t status, std::vector<Header> headers) {
        return Response{.status = status, .headers = std::move(headers)};
    };
    // Bytes 10 to 19 inclusive are 19 - 10 + 1 = 10 bytes, which agrees with the Content-Length.
    // The last refused row below changes just that length to 11.
    auto ok = partial_content(response(206, {{"Content-Range", "bytes 10-19/100"}, {"Content-Length", "10"}}));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, (ContentRange{10, 19, 100}));
    EXPECT_EQ(ok->length(), 10u);

    struct Case {
        const char* name;
        Response response;
    };
    // A well-formed Content-Range is not enough: the status must be 206, the range must be a
    // satisfied one, and a Content-Length that is present must match the range.
    const std::vector<Case> refused = {
        {"whole representation", response(200, {{"Content-Length", "100"}})},
        {"unsatisfiable", response(416, {{"Content-Range", "bytes */100"}})},
        {"206 without Content-Range", response(206, {})},
        {"206 with a bad Content-Range", response(206, {{"Content-Range", "bytes 19-10/100"}})},
        {"206 unsatisfied form", response(206, {{"Content-Range", "bytes */100"}})},
        {"length disagrees", response(206, {{"Content-Range", "bytes 10-19/100"}, {"Content-Length", "11"}})},
    };
    for (const auto& c : refused) EXPECT_FALSE(partial_content(c.response)) << c.name;
}

}  // namespace
}  // namespace corvane::http
