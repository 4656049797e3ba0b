#include "modules/staging/peer/file_hash.h"

namespace corvane::staging {

std::string_view hash_algorithm_name(HashAlgorithm algorithm) {
    return algorithm == HashAlgorithm::Sha256 ? "sha256" : "git blob sha1";
}
boost::asio::awaitable<std::expected<void, StagingTransferError>> hash_and_verify(HashJob) {
    co_return std::unexpected(StagingTransferError::hash_task("not yet"));
}
std::expected<void, StagingTransferError> hash_and_verify_blocking(HashJob&, const HashStopFlags&) {
    return std::unexpected(StagingTransferError::hash_task("not yet"));
}
std::expected<void, RangeHashError> hash_file_range_blocking(const std::filesystem::path&, std::uint64_t, std::uint64_t,
                                                             Sha256&, std::span<std::byte>, const HashStopFlags&) {
    return std::unexpected(RangeHashError{});
}

}  // namespace corvane::staging
