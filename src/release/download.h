// One signed-release artifact fetched whole into memory under a byte cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace corvane::release {

inline constexpr std::size_t kExecutableCap = 512u * 1024 * 1024;
inline constexpr std::size_t kSignatureCap = 8192;
inline constexpr std::chrono::milliseconds kDownloadDeadline = std::chrono::seconds(600);

// One GET on a new connection and TLS context (system trust, host name
// checked), 600 s for the whole exchange, up to 5 redirects to http(s), no
// proxy. A body announced or growing past `cap` stops at once; a body of
// exactly `cap` passes. Failures up to the response head read
// "download {url}: {cause}", failures inside the body "read body {url}: {cause}",
// always naming the URL asked for. Nothing is written anywhere.
boost::asio::awaitable<std::expected<std::string, std::string>> release_download(std::string url, std::size_t cap);

// The same download bounded by `deadline` instead of kDownloadDeadline, so a
// peer that drips its body can be shown to stop at the bound.
boost::asio::awaitable<std::expected<std::string, std::string>> release_download_within(
    std::string url, std::size_t cap, std::chrono::milliseconds deadline);

}  // namespace corvane::release
