#include "modules/staging/nfs_repo_fetch.h"

namespace corvane::staging {

boost::asio::awaitable<std::expected<void, std::string>> fetch_nfs_repo(NfsRepoFetch) {
    co_return std::unexpected(std::string("nfs origin: whole-repo fetch is not available yet"));
}

}  // namespace corvane::staging
