#include "gateway/containerd_client.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "base/digest.h"
#include "fixtures/containerd.h"
#include "fixtures/grpc_h2_server.h"
#include "fixtures/runtime.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait.h"

namespace corvane::gateway {
namespace {

namespace asio = boost::asio;
using test::GrpcH2Behaviour;
using test::GrpcH2Reply;
using test::GrpcH2Server;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(generator());
    return out;
}

ContainerdConnectOptions options_for(std::vector<std::filesystem::path> candidates,
                                     std::chrono::milliseconds budget = engines::kContainerdProbeBudget) {
    ContainerdConnectOptions options;
    options.candidates = std::move(candidates);
    options.budget = budget;
    return options;
}

std::expected<ContainerdChannel, std::string> connect(std::vector<std::filesystem::path> candidates,
                                                      std::chrono::milliseconds budget =
                                                          engines::kContainerdProbeBudget) {
    return test::run(connect_containerd(options_for(std::move(candidates), budget)));
}

std::string text_of(const std::expected<ImageTarget, ContainerdCallError>& got) {
    if (!got) return got.error().text();
    switch (got->kind) {
        case ImageTarget::Kind::NoImage: return "no image";
        case ImageTarget::Kind::NoTarget: return "no target";
        case ImageTarget::Kind::Digest: return "digest " + got->digest;
    }
    return "?";
}

struct ReadBack {
    std::string bytes;
    std::size_t chunks = 0;
    std::size_t largest = 0;
    std::optional<ContainerdCallError> error;
};

asio::awaitable<ReadBack> read_all(ContainerdChannel& channel, std::string digest) {
    ReadBack out;
    auto opening = channel.content_read(std::move(digest));
    auto stream = co_await std::move(opening);
    if (!stream) {
        out.error = stream.error();
        co_return out;
    }
    // Bounded by the content's size; a stream that never ends fails the
    // test through its own bound.
    for (int i = 0; i < 100000; ++i) {
        auto reading = stream->next();
        auto chunk = co_await std::move(reading);
        if (!chunk) {
            out.error = chunk.error();
            break;
        }
        if (!*chunk) break;
        ++out.chunks;
        out.largest = std::max(out.largest, (*chunk)->size());
        out.bytes += **chunk;
    }
    co_return out;
}

// --- against a real containerd -----------------------------------------------

class ContainerdClientTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        containerd_ = new test::Containerd(dir_->path());
    }
    static void TearDownTestSuite() {
        delete containerd_;
        delete dir_;
    }
    void SetUp() override { ASSERT_TRUE(containerd_->ready()); }

    // Puts the bytes into the namespace's content store; their digest.
    static std::string ingest(const std::string& ns, const std::string& bytes) {
        const std::string digest = "sha256:" + sha256_hex(bytes);
        auto put = containerd_->ctr_with_input({"-n", ns, "content", "ingest", "--expected-digest", digest,
                                                "--expected-size", std::to_string(bytes.size()), "ingest-" + digest},
                                               bytes);
        EXPECT_EQ(put.exit_code, 0) << put.err;
        return digest;
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline test::Containerd* containerd_ = nullptr;
};

TEST_F(ContainerdClientTest, ListsTheEmptyNamespaceAndReportsAMissingImage) {
    auto channel = connect({dir_->path() / "absent.sock", containerd_->socket()});
    ASSERT_TRUE(channel) << channel.error();
    auto list = test::run(channel->images_list());
    EXPECT_TRUE(list) << list.error().text();
    auto got = test::run(channel->images_get("docker.io/library/none:latest"));
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().unavailable);
    EXPECT_EQ(got.error().code, 5);
    EXPECT_EQ(got.error().text(), "status: NotFound, message: \"image \\\"docker.io/library/none:latest\\\": not found\"");
}

TEST_F(ContainerdClientTest, ReadsContentBackChunkByChunk) {
    const std::string blob = random_bytes(5 * 1024 * 1024 + 123, 7);
    const std::string digest = ingest("moby", blob);
    auto channel = connect({containerd_->socket()});
    ASSERT_TRUE(channel) << channel.error();
    auto size = test::run(channel->content_info(digest));
    ASSERT_TRUE(size) << size.error().text();
    EXPECT_EQ(*size, std::optional<std::int64_t>(blob.size()));

    auto read = test::run(read_all(*channel, digest));
    ASSERT_FALSE(read.error) << read.error->text();
    EXPECT_TRUE(read.bytes == blob) << read.bytes.size() << " bytes read back";
    EXPECT_GT(read.chunks, 1u);
    std::printf("containerd sent %zu chunks, the largest of %zu bytes\n", read.chunks, read.largest);

    // The same channel serves later calls; the empty blob is an empty stream.
    const std::string empty = ingest("moby", "");
    auto none = test::run(read_all(*channel, empty));
    ASSERT_FALSE(none.error) << none.error->text();
    EXPECT_EQ(none.chunks, 0u);
}

TEST_F(ContainerdClientTest, EveryCallIsInTheMobyNamespace) {
    const std::string digest = ingest("elsewhere", random_bytes(1000, 3));
    auto channel = connect({containerd_->socket()});
    ASSERT_TRUE(channel) << channel.error();
    auto info = test::run(channel->content_info(digest));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().code, 5) << info.error().text();
    auto read = test::run(read_all(*channel, digest));
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.error->code, 5) << read.error->text();
}

TEST_F(ContainerdClientTest, ADroppedStreamLeavesTheChannelUsable) {
    const std::string digest = ingest("moby", random_bytes(4 * 1024 * 1024, 11));
    auto channel = connect({containerd_->socket()});
    ASSERT_TRUE(channel) << channel.error();
    {
        auto stream = test::run(channel->content_read(digest));
        ASSERT_TRUE(stream) << stream.error().text();
        auto first = test::run(stream->next());
        ASSERT_TRUE(first && *first);
    }
    auto size = test::run(channel->content_info(digest));
    ASSERT_TRUE(size) << size.error().text();
    EXPECT_EQ(*size, std::optional<std::int64_t>(4 * 1024 * 1024));
}

// --- candidates ------------------------------------------------------------------

TEST(ContainerdConnect, CandidatesAreTriedInOrder) {
    test::TempDir dir;
    EXPECT_EQ(connect({dir.path() / "a.sock", dir.path() / "b.sock"}).error(), "containerd socket not found");
    const auto a = dir.path() / "a.sock";
    const auto b = dir.path() / "b.sock";
    ASSERT_TRUE(test::refusing_unix_socket(a));
    ASSERT_TRUE(test::refusing_unix_socket(b));
    EXPECT_EQ(connect({a, dir.path() / "absent.sock", b}).error(),
              "containerd socket unavailable (" + a.string() + ": Connection refused (os error 111); " + b.string() +
                  ": Connection refused (os error 111))");
    GrpcH2Server server(dir.path() / "grpc.sock");
    auto channel = connect({a, server.socket_path()});
    EXPECT_TRUE(channel);
}

// --- against a scripted server -----------------------------------------------

class ContainerdScriptedTest : public testing::Test {
protected:
    test::TempDir dir;
    GrpcH2Server server{dir.path() / "grpc.sock"};

    std::string get_text(std::chrono::milliseconds budget = std::chrono::milliseconds(300)) {
        auto channel = connect({server.socket_path()}, budget);
        if (!channel) return "connect: " + channel.error();
        return text_of(test::run(channel->images_get("example/app:1")));
    }
};

TEST_F(ContainerdScriptedTest, RequestCarriesTheGrpcHeadersAndOneFramedMessage) {
    // image { target { digest } }
    const std::string digest = "sha256:" + std::string(64, 'a');
    const std::string descriptor = std::string("\x12") + static_cast<char>(digest.size()) + digest;
    const std::string image = std::string("\x1a") + static_cast<char>(descriptor.size()) + descriptor;
    const std::string answer = std::string("\x0a") + static_cast<char>(image.size()) + image;
    server.set_reply({.body = test::grpc_frame(answer)});
    EXPECT_EQ(get_text(), "digest " + digest);

    const test::H2Fields expected{
        {":method", "POST"},
        {":scheme", "http"},
        {":path", "/containerd.services.images.v1.Images/Get"},
        {":authority", "containerd"},
        {"content-type", "application/grpc"},
        {"te", "trailers"},
        {"containerd-namespace", "moby"},
    };
    EXPECT_EQ(server.last_request_head(), expected);
    EXPECT_EQ(server.last_request_body(), test::grpc_frame("\x0a\x0d" "example/app:1"));
}

TEST_F(ContainerdScriptedTest, FaultyAnswersFailWithAClearStatus) {
    const std::string ok_message = test::grpc_frame("");
    struct Case {
        const char* name;
        GrpcH2Reply reply;
        std::string text;
    };
    const std::vector<Case> cases{
        {"trailers-only error",
         {.head = {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "5"},
                   {"grpc-message", "image %22x%22: not found%"}},
          .head_only = true},
         "status: NotFound, message: \"image \\\"x\\\": not found%\""},
        {"error in the trailers",
         {.body = "", .trailers = {{"grpc-status", "7"}, {"grpc-message", "no%20entry"}}},
         "status: PermissionDenied, message: \"no entry\""},
        {"no grpc-status", {.body = ok_message, .trailers = {}},
         "status: Unknown, message: \"containerd's answer carried no grpc-status\""},
        {"no grpc-status on HTTP 503", {.head = {{":status", "503"}}, .head_only = true},
         "status: Unknown, message: \"containerd answered HTTP status 503 without a grpc-status\""},
        {"grpc-status not a number", {.body = ok_message, .trailers = {{"grpc-status", "zero"}}},
         "status: Unknown, message: \"containerd's grpc-status \\\"zero\\\" is no status code\""},
        {"reset stream", {.reset = 2},
         "status: Unavailable, message: \"containerd reset the stream (INTERNAL_ERROR)\""},
        {"goaway", {.goaway = true}, "status: Unavailable, message: \"containerd refused the stream\""},
        {"compressed message", {.body = test::grpc_frame("", true)},
         "status: Internal, message: \"containerd sent a compressed message, which was not asked for\""},
        {"over-long message", {.body = std::string("\0\x7f\xff\xff\xff", 5)},
         "status: ResourceExhausted, message: \"containerd's answer message of 2147483647 bytes exceeds 16777216 "
         "bytes\""},
        {"message cut short", {.body = std::string("\0\0\0\0\x09" "abc", 8)},
         "status: Internal, message: \"containerd's answer ended inside a message\""},
        {"no message", {.body = ""}, "status: Internal, message: \"containerd's answer held no message\""},
        {"two messages", {.body = ok_message + ok_message},
         "status: Internal, message: \"containerd sent more than one message to a unary call\""},
        {"undecodable message", {.body = test::grpc_frame("\x0a\x05\x1a\x03\x12\x01\xff")},
         "status: Internal, message: \"Descriptor.digest: not UTF-8\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_reply(c.reply);
        EXPECT_EQ(get_text(std::chrono::seconds(10)), c.text);
    }
}

TEST_F(ContainerdScriptedTest, ASilentOrBrokenPeerIsBounded) {
    server.set_behaviour(GrpcH2Behaviour::Silent);
    EXPECT_EQ(get_text(), "containerd service unavailable: no HTTP/2 settings from containerd after 300 ms");
    server.set_behaviour(GrpcH2Behaviour::NoAnswer);
    EXPECT_EQ(get_text(), "containerd service unavailable: no answer after 300 ms");
    server.set_behaviour(GrpcH2Behaviour::Garbage);
    const std::string garbage = get_text(std::chrono::seconds(10));
    EXPECT_TRUE(garbage.starts_with("containerd service unavailable: HTTP/2 error: ")) << garbage;
}

TEST_F(ContainerdScriptedTest, AStreamHoldsAboutTwoMessagesAheadOfItsConsumer) {
    constexpr std::size_t kChunk = 1024 * 1024;
    constexpr int kMessages = 12;
    std::string body;
    std::string expected;
    for (int i = 0; i < kMessages; ++i) {
        const std::string data = random_bytes(kChunk, static_cast<unsigned>(i));
        expected += data;
        // ReadContentResponse { data: 2 }, the length as a 3-byte varint.
        std::string message = "\x12";
        message.push_back(static_cast<char>(0x80));
        message.push_back(static_cast<char>(0x80));
        message.push_back(static_cast<char>(0x40));
        body += test::grpc_frame(message + data);
    }
    server.set_reply({.body = body});
    auto channel = connect({server.socket_path()});
    ASSERT_TRUE(channel) << channel.error();
    auto stream = test::run(channel->content_read("sha256:x"));
    ASSERT_TRUE(stream) << stream.error().text();
    std::string got;
    auto first = test::run(stream->next());
    ASSERT_TRUE(first && *first);
    got += **first;
    // The consumer holds still: the server runs into the window.
    ASSERT_TRUE(test::wait_until([&] { return server.held_by_window(); }, "the server held by the window"));
    const std::uint64_t ahead = server.body_bytes_sent() - got.size();
    EXPECT_LE(ahead, 4 * (kChunk + 16)) << ahead << " bytes ahead";
    std::printf("held with %llu bytes ahead of the consumer\n", static_cast<unsigned long long>(ahead));
    for (int i = 1; i < kMessages + 1; ++i) {
        auto chunk = test::run(stream->next());
        ASSERT_TRUE(chunk) << chunk.error().text();
        if (!*chunk) break;
        got += **chunk;
    }
    EXPECT_TRUE(got == expected) << got.size();
    auto end = test::run(stream->next());
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

// The stream keeps the connection after the channel handle is gone; the
// last of them closes the socket.
TEST_F(ContainerdScriptedTest, TheLastHandleClosesTheConnection) {
    const std::string message = "\x12\x05" "chunk";
    server.set_reply({.body = test::grpc_frame(message) + test::grpc_frame(message)});
    auto channel = connect({server.socket_path()});
    ASSERT_TRUE(channel) << channel.error();
    auto stream = test::run(channel->content_read("sha256:x"));
    ASSERT_TRUE(stream) << stream.error().text();
    { auto gone = std::move(*channel); }
    auto first = test::run(stream->next());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "chunk");
    EXPECT_EQ(server.connections_ended(), 0);
    { auto gone = std::move(*stream); }
    EXPECT_TRUE(test::wait_until([&] { return server.connections_ended() == 1; }, "the connection closed"));
}

}  // namespace
}  // namespace corvane::gateway
