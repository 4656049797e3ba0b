// Changing an NFS shared origin: directories, files, links, removals, and the
// upload of a local directory tree. Every operation works on an origin that
// nfs_origin_connect has connected and never connects or disconnects itself;
// each issues one NFS call at a time, depth first (an upload's WRITEs of one
// file excepted, which go ahead of one another), and the first failure ends
// it, leaving what was written in place (a later upload resumes from it).
//
//   co_await nfs_origin_upload_tree(origin, "/cache/hub/models--o--m", dir, limiter, 0);
//
// New directories get mode 0755 and new files 0644 (owner, group, size and
// times left to the server), so what one node seeds stays readable to the
// others whatever uid it wrote with; links get an empty attribute set.
// CREATE is UNCHECKED: an existing file is reused as it is, never truncated,
// so callers that rewrite a file remove it first.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "framework/error_report.h"
#include "modules/bandwidth/bandwidth_limiter.h"
#include "modules/cache/origin/nfs/origin.h"
#include "modules/cache/shared_copy.h"

namespace corvane::cache::origin::nfs {

inline constexpr std::uint32_t kNewDirectoryMode = 0755;
inline constexpr std::uint32_t kNewFileMode = 0644;
// Directory levels below the uploaded folder; one more fails.
inline constexpr int kUploadMaxDepth = 16;
// Directory levels below the removed tree's top; one more fails with
// "nfs origin: remote tree too deep" before anything at that level goes.
inline constexpr int kRemoveMaxDepth = 16;
// Bytes of one file an upload has on the wire at once: WRITEs are sent
// ahead of one another up to this, so the server works on several while the
// next chunk is read. A WRITE that fails or is lost may leave a gap below
// bytes sent after it, within this distance of the file's end, so resuming
// a shorter origin file writes its last window again.
inline constexpr std::uint64_t kUploadWindowBytes = 16 * 1024 * 1024;
// Below this limiter pace (bytes per second) a grant outlasts many round
// trips, and an upload keeps one WRITE in flight.
inline constexpr std::uint64_t kSendAheadMinPace = 64 * 1024 * 1024;
// Writes of one chunk while COMMIT keeps answering with a verifier other
// than the WRITE's (the server restarting under the upload).
inline constexpr int kWriteTries = 3;

class NfsOriginError {
public:
    enum class Kind {
        Remote,     // the text; storage.origin
        Local,      // the text; storage.disk
        Transfer,   // the text; model.transfer
        Copy,       // the copy error's text and category
        Conflict,   // the text; no category
        Exhausted,  // "nfs origin: seed failed after {} attempts: {}"; the last error's category
        Wrapped,    // the inner error's text and category
    };

    static NfsOriginError remote(std::string text) { return {Kind::Remote, std::move(text)}; }
    static NfsOriginError local(std::string text) { return {Kind::Local, std::move(text)}; }
    static NfsOriginError transfer(std::string text) { return {Kind::Transfer, std::move(text)}; }
    static NfsOriginError copy(CopyPublishError error);
    static NfsOriginError conflict(std::string text) { return {Kind::Conflict, std::move(text)}; }
    static NfsOriginError exhausted(std::uint32_t attempts, NfsOriginError last);
    static NfsOriginError wrapped(NfsOriginError inner);

    Kind kind() const { return kind_; }
    // The text of Remote, Local, Transfer and Conflict.
    const std::string& text() const { return text_; }
    const std::optional<CopyPublishError>& copy_error() const { return copy_; }
    std::uint32_t attempts() const { return attempts_; }
    // The last error of Exhausted, the inner error of Wrapped.
    const NfsOriginError* inner() const { return inner_.get(); }

    std::string display() const;
    std::optional<ErrorCategory> category() const;

private:
    NfsOriginError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::optional<CopyPublishError> copy_;
    std::uint32_t attempts_ = 0;
    std::shared_ptr<const NfsOriginError> inner_;
};

template <class T>
using NfsOriginResult = std::expected<T, NfsOriginError>;

boost::asio::awaitable<NfsOriginResult<FileHandle>> nfs_origin_mkdir(NfsOrigin& origin, const FileHandle& parent,
                                                                     std::string name);
boost::asio::awaitable<NfsOriginResult<FileHandle>> nfs_origin_create_file(NfsOrigin& origin, const FileHandle& dir,
                                                                           std::string name);
// A small file whose whole content is in memory.
boost::asio::awaitable<NfsOriginResult<void>> nfs_origin_write_file(NfsOrigin& origin, const FileHandle& dir,
                                                                    std::string name, std::string bytes);
boost::asio::awaitable<NfsOriginResult<void>> nfs_origin_commit(NfsOrigin& origin, const FileHandle& file);
// Removing what is not there succeeds.
boost::asio::awaitable<NfsOriginResult<void>> nfs_origin_remove_entry(NfsOrigin& origin, const FileHandle& dir,
                                                                      std::string name);
// A directory with everything below it, or any other single entry; links
// are removed, never followed. A tree deeper than kRemoveMaxDepth fails.
boost::asio::awaitable<NfsOriginResult<void>> nfs_origin_remove_tree(NfsOrigin& origin, FileHandle dir,
                                                                     std::string name);
// Uploads the contents of `local_dir` into `dir`: directories created when
// missing, links recreated with their target bytes (replacing whatever
// stood at the name), files resumed from the origin's length less
// kUploadWindowBytes (a longer origin file is replaced, an equal one
// skipped). A local entry that is not
// a directory, link or regular file (a FIFO, a device) is opened without
// blocking and refused. Local reads run on the blocking pool; the limiter,
// when given, is charged for every chunk before it is sent.
boost::asio::awaitable<NfsOriginResult<void>> nfs_origin_upload_tree(
    NfsOrigin& origin, std::filesystem::path local_dir, FileHandle dir,
    std::shared_ptr<bandwidth::BandwidthLimiter> limiter, int depth);
// The revision the folder's refs name; none when the folder or its ref is
// absent.
boost::asio::awaitable<NfsOriginResult<std::optional<std::string>>> nfs_origin_folder_revision(NfsOrigin& origin,
                                                                                               const FileHandle& dir,
                                                                                               std::string folder);

}  // namespace corvane::cache::origin::nfs
