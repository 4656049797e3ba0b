#include "modules/bench/corpus.h"

namespace corvane::bench {

std::optional<std::string> normalised_corpus_digest(std::string_view) { return std::nullopt; }

std::optional<std::string> corpus_file_name(std::string_view) { return std::nullopt; }

std::vector<std::filesystem::path> corpus_candidate_dirs(const std::optional<std::string>&,
                                                         const std::filesystem::path&) {
    return {};
}

boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> prepare_corpus(
    const BenchRun&, const CorpusSpec&, std::shared_ptr<const ModuleContext>, CorpusSeams) {
    co_return std::unexpected(std::string("not built yet"));
}

}  // namespace corvane::bench
