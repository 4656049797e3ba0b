// One signed-release artifact fetched whole into memory under a byte cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "release/minisign.h"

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

// An artifact with the BLAKE2b-512 of exactly its bytes, taken on a blocking
// thread while they arrived, for a prehashed signature check without a second
// pass. None where the body was small or came without an announced length:
// the check then hashes the bytes itself.
struct HashedArtifact {
    std::string bytes;
    std::optional<Blake2b512> blake2b512;
};

// release_download for an artifact that is verified next: the same request,
// caps and texts, with the digest taken on the way.
boost::asio::awaitable<std::expected<HashedArtifact, std::string>> release_download_hashed(
    std::string url, std::size_t cap, std::chrono::milliseconds deadline = kDownloadDeadline);

}  // namespace corvane::release
