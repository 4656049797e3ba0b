#include "modules/staging/peer/file_fetch.h"

namespace corvane::staging {

boost::asio::awaitable<std::expected<FileFetchResult, StagingTransferError>> fetch_model_file(FileFetchRequest) {
    co_return std::unexpected(StagingTransferError::invalid_source("model file fetch is not available yet"));
}

}  // namespace corvane::staging
