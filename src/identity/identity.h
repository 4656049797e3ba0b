// The node's credentials for the controller link, kept in the identity
// directory: key.pem, cert.pem, ca.pem and identity.json. A node is enrolled
// exactly when identity.json exists.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/worker_error.h"
#include "identity/enroll_messages.h"

namespace corvane {

struct IdentityMeta {
    std::string worker_id;
    std::string org_id;
    std::string role;
    std::string not_after;
    std::string spki_pin;
    std::string controller_url;
};

std::expected<IdentityMeta, WorkerError> decode_identity_meta(std::string_view text);
// Two-space indented, members in declaration order, no trailing newline.
std::string encode_identity_meta(const IdentityMeta& meta);

struct WorkerIdentity {
    IdentityMeta meta;
    std::string key_pem;
    std::string cert_pem;
    std::string ca_pem;
};

// CRVN_IDENTITY_DIR taken unchanged when set and valid UTF-8, else
// /etc/corvane/identity.
std::filesystem::path identity_dir();

// NotEnrolled without identity.json; IdentityStore naming the file for
// anything unreadable, and when the files belong to different identities
// (key.pem not the key of cert.pem, ca.pem not the CA identity.json pins).
// Blocking: file I/O.
std::expected<WorkerIdentity, WorkerError> identity_load(const std::filesystem::path& dir);

// Whether `cert_pem` can be stored beside `key_pem`: it holds certificates
// only, all X.509, and the first carries the key's public key. Otherwise the
// reason, to follow the certificate's name ("does not match key.pem"). The
// loader refuses such a pair, so storing one would leave a node that fails at
// every start.
std::expected<void, std::string> check_certificate_for_key(std::string_view cert_pem, std::string_view key_pem);

// Saves an issued identity into identity_dir(). Every file is staged first
// and identity.json is published last, so an interrupted save never leaves a
// node enrolled with a partial identity, and a failed one leaves the previous
// identity as it was. A certificate that fails check_certificate_for_key is
// IdentityStore "issued certificate {}" and nothing is written.
// Blocking: file I/O.
std::expected<void, WorkerError> identity_save(std::string_view host, std::uint16_t port, std::string_view key_pem,
                                               const EnrollResponse& reply);

// Atomic owner-only (0600) replacement through ".{name}.{uuid}.tmp" in the
// same directory. The parent must exist.
// Blocking: file I/O.
std::expected<void, WorkerError> write_private_file(const std::filesystem::path& path, std::string_view bytes);

struct PrivateFile {
    std::filesystem::path path;
    std::string_view bytes;
    // Set on the staged file at creation, so the content is never readable
    // wider than this.
    mode_t mode = 0600;
};

// Files that only make sense together: every one is staged before any is
// renamed, then they are renamed in the order given, so a failure while
// staging leaves all of them as they were.
std::expected<void, WorkerError> write_private_files_blocking(std::span<const PrivateFile> files);

// Publishes one trust file for the container engine's registry client,
// creating missing parents; the staged file is 0600 from its creation when
// `private_file` is set, and removed on any failure.
// Blocking: file I/O.
std::expected<void, std::string> write_file_with_parent(const std::filesystem::path& path, std::string_view bytes,
                                                        bool private_file);

}  // namespace corvane
