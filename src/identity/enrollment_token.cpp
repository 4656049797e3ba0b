/*
 * Splits an enrollment token into its secret and CA pin, reads token text from a local file, and
 * gives the node a persistent installation id. A token is judged by position and alphabet alone;
 * neither half is decoded. The file reader bounds and checks what it reads but leaves the parsing
 * to parse_enrollment_token. installation_id returns the id on disk when there is one; otherwise
 * it writes and flushes a temporary file and links it into place, so processes racing on a first
 * start end up with the same id.
 */
#include "identity/enrollment_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/random_id.h"
#include "base/text.h"
#include "build_constants.h"
#include "config.h"
#include "fs/fd.h"
#include "fs/file_io.h"

namespace corvane {

namespace {

// Length of the secret and of the pin alike, so the text after the prefix is 43 + 1 + 43 = 87
// characters.
constexpr std::size_t kHalf = 43;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks the 8-4-4-4-12 layout, then the version digit at index 14 and the variant digit at index
// 19. 00000000-0000-4000-8000-000000000000 passes; with a 1 in place of the 4 it fails. The length
// test comes first because the fixed indexes rely on it.
bool is_uuid_v4(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return false;
        } else if (!is_hex(s[i])) {
            return false;
        }
    }
    return s[14] == '4' && std::string_view("89abAB").find(s[19]) != std::string_view::npos;
}

// lstat looks at the name itself, so a dangling symbolic link counts as present: installation_id
// then reports a read error instead of trying to create the file.
bool path_exists(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::expected<std::string, IoError> read_local_enrollment_file_blocking(const std::filesystem::path& path) {
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return std::unexpected(IoError::last_os_error());
    // Asks the open descriptor, not the path, so the file that is checked is the file that is read
    // even if the name is replaced meanwhile.
    auto st = fs::fstat_fd(fd.get());
    if (!st) return std::unexpected(st.error());
    if (!S_ISREG(st->st_mode)) return std::unexpected(IoError::other(std::string(kLocalEnrollmentFileNotRegular)));
    // Exactly 65536 bytes are still accepted; 65537 are refused.
    if (st->st_size > static_cast<off_t>(kLocalEnrollmentFileLimit))
        return std::unexpected(IoError::of_kind(EFBIG, std::string(kLocalEnrollmentFileTooLarge)));
    // The size seen above may grow while the file is read: one byte beyond
    // the limit is enough to refuse it.
    std::string content(kLocalEnrollmentFileLimit + 1, '\0');
    std::size_t length = 0;
    // A read may return less than was asked for, so the loop runs until end of file or until the
    // extra byte is filled.
    while (length < content.size()) {
        const ssize_t n = ::read(fd.get(), content.data() + length, content.size() - length);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        length += static_cast<std::size_t>(n);
    }
    if (length > kLocalEnrollmentFileLimit)
        return std::unexpected(IoError::of_kind(EFBIG, std::string(kLocalEnrollmentFileTooLarge)));
    content.resize(length);
    if (!text::is_valid_utf8(content)) return std::unexpected(IoError::other("stream did not contain valid UTF-8"));
    // Copied into a new string because the trimmed view points into `content`, which ends with
    // this function.
    return std::string(text::trim(content));
}

bool is_base64url(std::string_view text) {
    for (char c : text) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::expected<EnrollmentToken, WorkerError> parse_enrollment_token(std::string_view token) {
    constexpr std::string_view prefix = CORVANE_TOKEN_VENDOR_PREFIX;
    if (!token.starts_with(prefix))
        return std::unexpected(WorkerError::token_malformed(fmt::format("missing {} prefix", prefix)));
    const std::string_view rest = token.substr(prefix.size());
    // Fixes the length of both halves and keeps rest[kHalf] in range. It also rules out empty
    // halves, which is_base64url would accept.
    if (rest.size() != 2 * kHalf + 1) return std::unexpected(WorkerError::token_malformed("wrong length"));
    // The separator is found by position, never by searching: "_" is also a base64url character
    // and may occur inside either half.
    if (rest[kHalf] != '_') return std::unexpected(WorkerError::token_malformed("missing separator"));
    const auto secret = rest.substr(0, kHalf);
    const auto pin = rest.substr(kHalf + 1);
    if (!is_base64url(secret) || !is_base64url(pin))
        return std::unexpected(WorkerError::token_malformed("non-base64url content"));
    return EnrollmentToken{std::string(secret), std::string(pin)};
}

std::filesystem::path installation_id_path() {
    if (auto v = env_utf8("CRVN_MACHINE_ID_FILE")) return *v;
    return "/etc/corvane/machine-id";
}

std::expected<std::string, WorkerError> read_installation_id(const std::filesystem::path& path) {
    auto content = fs::read_file(path);
    if (!content)
        return std::unexpected(
            WorkerError::identity_store(fmt::format("{}: {}", path.string(), content.error().text())));
    const std::string_view id = text::trim(*content);
    if (!is_uuid_v4(id))
        return std::unexpected(
            WorkerError::identity_store(fmt::format("{} does not contain a valid UUIDv4", path.string())));
    return std::string(id);
}

// An existing file always decides, even when its content is invalid: that is returned as an error
// and the file is not replaced by a new id.
std::expected<std::string, WorkerError> installation_id() {
    const auto path = installation_id_path();
    if (path_exists(path)) return read_installation_id(path);
    auto parent = path.parent_path();
    // A bare file name has no parent path; "." keeps the temporary file in the same directory as
    // the target.
    if (parent.empty()) parent = ".";
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
        return std::unexpected(
            WorkerError::io(IoError::from_errno(ec.value(), fmt::format("create {}", parent.string()))));
    auto id = random_uuid_v4();
    auto tmp_uuid = random_uuid_v4();
    if (!id || !tmp_uuid) return std::unexpected(WorkerError::cert_gen("could not generate installation UUID"));
    std::string name = path.filename().string();
    if (name.empty() || !text::is_valid_utf8(name)) name = "machine-id";
    // Placed beside the target because a hard link cannot cross file systems. The UUID keeps
    // concurrent creators from sharing a temporary file.
    const auto tmp = parent / fmt::format(".{}.{}.tmp", name, *tmp_uuid);

    // A separate lambda, so that every outcome closes the descriptor and then reaches the single
    // unlink below. After a successful link that unlink only drops the second name.
    auto attempt = [&]() -> std::expected<void, IoError> {
        fs::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) return std::unexpected(IoError::last_os_error(fmt::format("create {}", tmp.string())));
        if (::fchmod(fd.get(), 0600) != 0)
            return std::unexpected(IoError::last_os_error(fmt::format("chmod {}", tmp.string())));
        if (auto w = fs::write_all(fd.get(), *id + "\n"); !w) return std::unexpected(w.error());
        // Flushed before it is linked, so that the final name does not appear ahead of the content
        // on disk after a crash.
        if (auto s = fs::fsync_retry(fd.get()); !s) return std::unexpected(s.error());
        // A link never replaces an existing file: a concurrent creator wins.
        if (::link(tmp.c_str(), path.c_str()) != 0)
            return std::unexpected(IoError::last_os_error(fmt::format("publish {}", path.string())));
        return {};
    };
    auto done = attempt();
    ::unlink(tmp.c_str());
    if (!done) {
        // Losing the race lands here with EEXIST from link. The winner's file was complete before
        // it got its name, so its id can be read at once and the one generated here is dropped.
        if (path_exists(path)) return read_installation_id(path);
        return std::unexpected(WorkerError::io(done.error()));
    }
    (void)fs::sync_directory(parent);
    return std::move(*id);
}

}  // namespace corvane
