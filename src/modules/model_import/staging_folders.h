// The staging folders that hold the files of one import being placed.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/io_error.h"
#include "fs/fd.h"
#include "modules/model_import/import_error.h"

namespace corvane::model_import {

// Each folder is made safe once: the files come sorted by path, so the files
// of one folder follow each other. Blocking.
class StagingFolders {
public:
    explicit StagingFolders(std::filesystem::path staging) : staging_(std::move(staging)) {}

    // The folder to hold `relative`, made safe when it is not the previous
    // file's folder.
    std::expected<const std::filesystem::path*, ModelImportError> folder_of(const std::string& relative);

    // The folder of the last folder_of, opened level by level from the
    // staging itself without following a link at any of them: a link swapped
    // in above the folder since it was made safe fails (ELOOP) rather than
    // lead the copies elsewhere.
    std::expected<int, IoError> fd();

private:
    std::filesystem::path staging_;
    std::optional<std::filesystem::path> current_;
    std::string parent_;
    fs::UniqueFd root_;
    fs::UniqueFd fd_;
};

}  // namespace corvane::model_import
