#include "modules/selfupdate/replacement_process.h"

#include <cerrno>

namespace corvane::selfupdate {

std::expected<std::shared_ptr<ReplacementProcess>, IoError> ReplacementProcess::spawn(
    const std::filesystem::path&, const std::vector<std::string>&, const std::vector<std::string>&,
    boost::asio::any_io_executor) {
    return std::unexpected(IoError::of_kind(ENOSYS, "not built yet"));
}

}  // namespace corvane::selfupdate
