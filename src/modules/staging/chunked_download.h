// Downloading one model file from one HTTP source into its place in the
// staging directory.
//
//   auto got = co_await download_chunked({.destination = path, .url = url, .planned_size = size,
//                                         .client = client, .gate = op->gate, .sink = sink});
//   if (got && *got) ... the whole file's lowercase hex SHA-256 ...
//
// Large files are split into byte ranges fetched over several connections
// into one preallocated file, with a record beside it (chunked_plan.h) saved
// every 2 s and at the end, so a later call resumes. A background task
// hashes the finished prefix while ranges arrive, so the success result
// usually carries the digest and the caller needs no second pass. Small
// files, a single free connection and sources that ignore ranges go over one
// stream, which hashes on the fly when it runs from byte 0 in one attempt.
//
// On disk:
// - the record is written (nothing done) before the destination is created
//   and preallocated, so a full-length destination without a record is a
//   finished earlier download and succeeds without a request or digest;
// - any usable record beside a full-length destination is resumed with its
//   own ranges, whatever the connections now free;
// - a failed create or preallocation leaves neither file; any other failure
//   keeps both for the next call.
//
// Hot path per part worker: one reused 1 MiB buffer filled from the body,
// one limiter grant for it, one blocking job that writes it at its offset,
// then the next read. One stream reads into a ring of 1 MiB buffers instead
// (write_behind.h), which a writing and a hashing job on the pool empty
// while the next reads arrive, so the stream runs at the pace of its
// slowest stage rather than the sum of all three. Every open uses
// O_NOFOLLOW. Connection slots, permits and descriptors are owned by
// objects that give them back on every path; dropping the call aborts its
// workers and stops its hash reads at their next read (jobs already started
// finish on the blocking pool and only touch their own descriptors).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/client.h"
#include "modules/bandwidth/bandwidth_limiter.h"
#include "modules/staging/file_progress_sink.h"
#include "modules/staging/peer/transfer_error.h"
#include "modules/staging/stage_operation.h"
#include "rt/clock.h"

namespace corvane::staging {

inline constexpr std::size_t kDownloadBufferSize = 1 << 20;
inline constexpr std::string_view kNoRangeFallback = "source does not honour byte ranges — falling back to one stream";

// What a download did, for tests and the benchmark.
struct DownloadCounters {
    // Bytes the prefix-hash task read back from the destination.
    std::atomic<std::uint64_t> hash_read_bytes{0};
    // Part workers that ran at once, at most.
    std::atomic<std::uint64_t> max_workers{0};
};

struct FileDownload {
    // Final path in the staging directory; it doubles as the partial file.
    std::filesystem::path destination;
    std::string url;
    // Sent as the Authorization header ("Bearer {}").
    std::optional<std::string> authorization{};
    std::uint64_t planned_size = 0;
    std::shared_ptr<http::TransferClient> client{};
    std::shared_ptr<bandwidth::BandwidthLimiter> limiter{};
    std::shared_ptr<ConnectionGate> gate{};
    // Null: nothing is reported, nothing cancels.
    std::shared_ptr<const FileProgressSink> sink{};
    // Upstream sources follow redirects; peers never do.
    bool follow_redirects = false;
    // Retry pauses, the record's 2 s tick and the hash poll; system when null.
    rt::Clock* clock = nullptr;
    std::shared_ptr<DownloadCounters> counters{};
};

// Success: the whole file's SHA-256 (lowercase hex) when it was computed.
using DownloadResult = std::expected<std::optional<std::string>, ChunkedDownloadError>;

boost::asio::awaitable<DownloadResult> download_chunked(FileDownload request);
boost::asio::awaitable<DownloadResult> download_single_stream(FileDownload request);

}  // namespace corvane::staging
