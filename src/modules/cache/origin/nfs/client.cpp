#include "modules/cache/origin/nfs/client.h"

namespace corvane::nfs {

struct Mount::State {
    FileHandle root;
};

namespace {
Error not_ready() { return Error{Error::Kind::Transport, "not implemented", Nfsstat3::Ok}; }
}  // namespace

Mount::Mount(std::unique_ptr<State> state) : state_(std::move(state)) {}
Mount::Mount(Mount&&) noexcept = default;
Mount& Mount::operator=(Mount&&) noexcept = default;
Mount::~Mount() = default;

boost::asio::awaitable<Result<Mount>> Mount::connect(MountOptions) { co_return std::unexpected(not_ready()); }
const FileHandle& Mount::root() const { return state_->root; }
std::uint16_t Mount::mount_port() const { return 0; }
std::uint16_t Mount::nfs_port() const { return 0; }
std::uint16_t Mount::nfs_source_port() const { return 0; }
boost::asio::awaitable<Result<Fattr3>> Mount::getattr(const FileHandle&) { co_return std::unexpected(not_ready()); }
boost::asio::awaitable<Result<LookupOk>> Mount::lookup(const FileHandle&, std::string_view) {
    co_return std::unexpected(not_ready());
}
boost::asio::awaitable<Result<ReadlinkOk>> Mount::readlink(const FileHandle&) {
    co_return std::unexpected(not_ready());
}
boost::asio::awaitable<Result<ReadOk>> Mount::read(const FileHandle&, std::uint64_t, std::uint32_t) {
    co_return std::unexpected(not_ready());
}
boost::asio::awaitable<Result<ReadOk>> Mount::read_into(const FileHandle&, std::uint64_t, std::span<std::byte>) {
    co_return std::unexpected(not_ready());
}
boost::asio::awaitable<Result<WriteOk>> Mount::write(const FileHandle&, std::uint64_t, std::span<const std::byte>,
                                                     StableHow) {
    co_return std::unexpected(not_ready());
}
boost::asio::awaitable<Result<NewObjectOk>> Mount::create(const FileHandle&, std::string_view, CreateMode,
                                                          const Sattr3&) {
    co_return std::unexpected(not_ready());
}
boost::asio::awaitable<Result<NewObjectOk>> Mount::mkdir(const FileHandle&, std::string_view, const Sattr3&) {
    co_return std::unexpected(not_ready());
}
boost::asio::awaitable<Result<NewObjectOk>> Mount::symlink(const FileHandle&, std::string_view, std::string_view,
                                                           const Sattr3&) {
    co_return std::unexpected(not_ready());
}
boost::asio::awaitable<Result<void>> Mount::remove(const FileHandle&, std::string_view) {
    co_return std::unexpected(not_ready());
}
boost::asio::awaitable<Result<void>> Mount::rmdir(const FileHandle&, std::string_view) {
    co_return std::unexpected(not_ready());
}
boost::asio::awaitable<Result<void>> Mount::rename(const FileHandle&, std::string_view, const FileHandle&,
                                                   std::string_view) {
    co_return std::unexpected(not_ready());
}
boost::asio::awaitable<Result<ReaddirplusOk>> Mount::readdirplus(const FileHandle&, std::uint64_t, const CookieVerf&,
                                                                 std::uint32_t, std::uint32_t) {
    co_return std::unexpected(not_ready());
}
boost::asio::awaitable<Result<FsinfoOk>> Mount::fsinfo(const FileHandle&) { co_return std::unexpected(not_ready()); }
boost::asio::awaitable<Result<FsstatOk>> Mount::fsstat(const FileHandle&) { co_return std::unexpected(not_ready()); }
boost::asio::awaitable<Result<CommitOk>> Mount::commit(const FileHandle&, std::uint64_t, std::uint32_t) {
    co_return std::unexpected(not_ready());
}
boost::asio::awaitable<void> Mount::unmount() { co_return; }

}  // namespace corvane::nfs
