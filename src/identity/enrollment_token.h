// The enrollment token (vendor prefix, secret, "_", CA pin) and the
// installation id kept across re-enrollments.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/worker_error.h"

namespace corvane {

struct EnrollmentToken {
    std::string token_secret;
    std::string ca_pin;
};

// Nothing is trimmed: readers of files and streams trim before calling.
std::expected<EnrollmentToken, WorkerError> parse_enrollment_token(std::string_view token);

inline constexpr std::size_t kLocalEnrollmentFileLimit = 64 * 1024;
inline constexpr std::string_view kLocalEnrollmentFileTooLarge = "local enrollment file too large";
inline constexpr std::string_view kLocalEnrollmentFileNotRegular = "local enrollment file is not a regular file";

// The token the controller published in the local enrollment file, white space
// trimmed at both ends: empty when the file holds nothing else. Anyone who can
// write that directory can plant something there, so only a regular file of at
// most kLocalEnrollmentFileLimit bytes of UTF-8 text is read; the open neither
// follows a symbolic link nor waits for a FIFO's writer. A missing file keeps
// ENOENT, which callers tell apart from the other failures.
std::expected<std::string, IoError> read_local_enrollment_file_blocking(const std::filesystem::path& path);

// Every character in A-Z a-z 0-9 - _ (true for empty text).
bool is_base64url(std::string_view text);

// CRVN_MACHINE_ID_FILE when set and valid UTF-8, else /etc/corvane/machine-id.
std::filesystem::path installation_id_path();

// The id from its file, creating it once (0600, published by a hard link so a
// concurrent creator's file is never overwritten).
// Blocking: file I/O.
std::expected<std::string, WorkerError> installation_id();

// A version-4 UUID in either case, surrounding white space ignored.
// Blocking: file I/O.
std::expected<std::string, WorkerError> read_installation_id(const std::filesystem::path& path);

}  // namespace corvane
