#include "release/download.h"

#include <charconv>
#include <cstdint>
#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/huge_pages.h"
#include "framework/join_errors.h"
#include "http/client.h"
#include "http/url.h"
#include "rt/blocking.h"
#include "tls/tls.h"

namespace corvane::release {

namespace {

std::optional<std::uint64_t> announced_length(const http::Response& head) {
    const std::string* length = head.header("Content-Length");
    if (length == nullptr) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (ec != std::errc() || end != length->data() + length->size()) return std::nullopt;
    return value;
}

// What the sink decided, kept beside the buffer so the exchange's own error
// does not replace the texts of our refusals.
struct Collected {
    std::string body;
    std::optional<std::string> refusal;
    std::uint16_t status = 0;
};

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> release_download(std::string url, std::size_t cap) {
    return release_download_within(std::move(url), cap, kDownloadDeadline);
}

boost::asio::awaitable<std::expected<std::string, std::string>> release_download_within(
    std::string url, std::size_t cap, std::chrono::milliseconds deadline) {
    auto location = http::parse_url(url);
    if (!location) co_return std::unexpected(fmt::format("download {}: {}", url, location.error().message));

    // A fresh context per download: the trust store may have changed since
    // the last one, and nothing of an earlier session is reused.
    auto make_tls = [] { return tls::trust_store_client_config_blocking(); };
    auto made = co_await rt::blocking(std::move(make_tls), worker_error_from_join);
    if (!made) co_return std::unexpected(fmt::format("cannot build http client: {}", made.error().to_string()));

    http::Options options{.deadline = deadline,
                          .max_response_bytes = http::kNoSizeCap,
                          .tls = std::move(*made),
                          .max_redirects = http::kMaxRedirects};
    http::Request request{.method = "GET", .address = location->address, .target = location->target};

    auto collected = std::make_shared<Collected>();
    http::BodySink sink;
    sink.on_head = [collected, cap, &url](const http::Response& head) -> http::BodySink::Step {
        collected->status = head.status;
        if (head.status < 200 || head.status > 299) {
            collected->refusal = fmt::format("download {}: HTTP {}", url, head.status);
            co_return std::unexpected(std::string("status"));
        }
        if (const auto length = announced_length(head)) {
            if (*length > cap) {
                collected->refusal = fmt::format("download {}: body announces {} bytes, cap is {}", url, *length, cap);
                co_return std::unexpected(std::string("cap"));
            }
            collected->body.reserve(static_cast<std::size_t>(*length));
            // Written once front to back: on 4 KiB pages the first touch of
            // each page cost more than the copy of its bytes.
            advise_huge_pages(collected->body.data(), collected->body.capacity());
        }
        co_return std::expected<void, std::string>{};
    };
    sink.on_chunk = [collected, cap, &url](std::string_view chunk) -> http::BodySink::Step {
        if (chunk.size() > cap - collected->body.size()) {
            collected->refusal = fmt::format("download {}: body exceeds the {}-byte cap", url, cap);
            co_return std::unexpected(std::string("cap"));
        }
        collected->body.append(chunk);
        co_return std::expected<void, std::string>{};
    };
    auto sending = http::send_streamed(std::move(request), std::move(options), std::move(sink));
    auto answer = co_await std::move(sending);
    if (collected->refusal) co_return std::unexpected(std::move(*collected->refusal));
    if (!answer) {
        const auto& e = answer.error();
        if (e.stage == http::Error::Stage::Body)
            co_return std::unexpected(fmt::format("read body {}: {}", url, e.message));
        co_return std::unexpected(fmt::format("download {}: {}", url, e.to_string()));
    }
    co_return std::move(collected->body);
}

}  // namespace corvane::release
