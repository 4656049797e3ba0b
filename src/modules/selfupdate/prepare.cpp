#include "modules/selfupdate/prepare.h"

namespace corvane::selfupdate {

boost::asio::awaitable<std::expected<boost::json::value, std::string>> self_update_prepare(
    boost::json::value, std::shared_ptr<const ModuleContext>, SelfUpdateEnv) {
    co_return std::unexpected(std::string("not implemented: cmd:host_update"));
}

}  // namespace corvane::selfupdate
