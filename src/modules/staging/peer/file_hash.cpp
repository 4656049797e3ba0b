/*
 * Computes digests over files with plain blocking reads: a whole file compared with an expected
 * digest, or a byte range fed into a digest the caller keeps. A coroutine moves the whole-file
 * read to the blocking pool and ties it to two flags, the stage's cancellation and one set when
 * the awaiting coroutine goes. Both kinds of read test the flags between blocks, so a stop waits
 * for at most one read. The range read runs on its caller's thread and can be called again to
 * extend the same digest.
 */
#include "modules/staging/peer/file_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/text.h"
#include "rt/blocking.h"

namespace corvane::staging {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string errno_text(int e) { return std::strerror(e); }

// The digest being computed: SHA-256 of the content, or git's blob SHA-1
// (the header "blob {size}" and a zero byte, then the content).
class FileDigest {
public:
    FileDigest(HashAlgorithm algorithm, std::uint64_t size) : ctx_(EVP_MD_CTX_new()) {
        EVP_DigestInit_ex(ctx_, algorithm == HashAlgorithm::Sha256 ? EVP_sha256() : EVP_sha1(), nullptr);
        if (algorithm == HashAlgorithm::GitBlobSha1) {
            const std::string header = fmt::format("blob {}", size);
            // For a size of 12 the header is the 7 characters "blob 12", so 8 bytes are hashed
            // before any content. The size is part of the digest: a wrong one gives a mismatch
            // even when the content is right.
            EVP_DigestUpdate(ctx_, header.data(), header.size() + 1);  // with its terminating zero
        }
    }
    ~FileDigest() { EVP_MD_CTX_free(ctx_); }
    FileDigest(const FileDigest&) = delete;
    FileDigest& operator=(const FileDigest&) = delete;

    void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
    // Finalizes the context, so it is called once and no update() may follow.
    std::string hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, out, &n);
        return hex_lower(std::span<const std::uint8_t>(out, n));
    }

private:
    EVP_MD_CTX* ctx_;
};

}  // namespace

std::string_view hash_algorithm_name(HashAlgorithm algorithm) {
    return algorithm == HashAlgorithm::Sha256 ? "sha256" : "git blob sha1";
}

std::expected<void, StagingTransferError> hash_and_verify_blocking(HashJob& job, const HashStopFlags& flags) {
    Fd file{::open(job.path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return std::unexpected(StagingTransferError::io(fmt::format("open for hashing: {}", errno_text(errno))));
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    FileDigest digest(job.algorithm, job.size);
    std::vector<std::byte> buffer(kHashBufferSize);
    for (;;) {
        // Either flag ends as Cancelled here; the range read below tells the two apart.
        if (flags.cancelled() || flags.stopped()) return std::unexpected(StagingTransferError::cancelled());
        const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(StagingTransferError::io(fmt::format("hash read: {}", errno_text(errno))));
        }
        // An empty file ends here on the first read, and its digest covers no content, or only the
        // header for a git blob.
        if (n == 0) break;
        digest.update(buffer.data(), static_cast<std::size_t>(n));
        if (job.progress) job.progress->mark_verifying(job.progress_path, false);
    }
    if (!text::iequals_ascii(digest.hex(), job.expected_digest))
        return std::unexpected(
            StagingTransferError::integrity(fmt::format("{} mismatch", hash_algorithm_name(job.algorithm))));
    return {};
}

boost::asio::awaitable<std::expected<void, StagingTransferError>> hash_and_verify(HashJob job) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // A dropped awaiter stops the read at its next block.
    StopOnDrop stopper(stop);
    HashStopFlags flags{.stop = stop};
    // Must run before `job` is moved from below. The aliasing pointer refers to the flag but
    // shares ownership of the whole operation, so the flag stays valid for a read that outlives
    // the awaiter.
    if (job.operation)
        flags.cancel = std::shared_ptr<const std::atomic<bool>>(job.operation, &job.operation->cancelled);
    // The pool function shares ownership of the job, so path, progress and permit survive when the
    // coroutine frame is destroyed in the middle of a read.
    auto shared_job = std::make_shared<HashJob>(std::move(job));
    auto work = [shared_job, flags]() {
        auto result = hash_and_verify_blocking(*shared_job, flags);
        // The permit goes when the read ends, not when the awaiter resumes.
        shared_job->permit.reset();
        return result;
    };
    auto joined = co_await rt::spawn_blocking(std::move(work));
    // The outer result says whether the pool job completed, the inner one is the verification's
    // own outcome.
    if (!joined) co_return std::unexpected(StagingTransferError::hash_task(joined.error().message));
    co_return std::move(*joined);
}

// Blocks read before a failure or a stop are already in `state`, so after an error it no longer
// matches the start of the range and the same call cannot simply be repeated with it. A length of
// 0 still opens the file, then leaves `state` as it was.
std::expected<void, RangeHashError> hash_file_range_blocking(const std::filesystem::path& path, std::uint64_t offset,
                                                             std::uint64_t length, Sha256& state,
                                                             std::span<std::byte> buffer, const HashStopFlags& flags) {
    if (flags.cancelled()) return std::unexpected(RangeHashError{RangeHashEnd::Cancelled, {}});
    if (flags.stopped()) return std::unexpected(RangeHashError{RangeHashEnd::Stopped, {}});
    // With an empty buffer pread would be asked for 0 bytes and return 0, which would be reported
    // as a file that ends early.
    if (buffer.empty()) return std::unexpected(RangeHashError{RangeHashEnd::Failed, "read prefix: no buffer"});
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (file.fd < 0)
        return std::unexpected(RangeHashError{RangeHashEnd::Failed, fmt::format("open prefix: {}", errno_text(errno))});
    std::uint64_t at = offset;
    std::uint64_t left = length;
    while (left > 0) {
        if (flags.cancelled()) return std::unexpected(RangeHashError{RangeHashEnd::Cancelled, {}});
        if (flags.stopped()) return std::unexpected(RangeHashError{RangeHashEnd::Stopped, {}});
        // A 20 MiB range with an 8 MiB buffer is asked for as 8, 8 and 4 MiB; after a short read
        // the next pass goes on from the new `at`.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        const ssize_t n = ::pread(file.fd, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(
                RangeHashError{RangeHashEnd::Failed, fmt::format("read prefix: {}", errno_text(errno))});
        }
        if (n == 0) return std::unexpected(RangeHashError{RangeHashEnd::Failed, "read prefix: file ends early"});
        state.update(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n)));
        at += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace corvane::staging
