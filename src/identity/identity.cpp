/*
 * Loads, checks and replaces the credential files that make up a node's identity. The identity
 * writers go through stage, which puts complete, flushed content in a temporary sibling, and
 * publish, which renames the siblings into place in the caller's order. A whole set is staged
 * before the first rename, so an error such as a full disk is met while the old files are still in
 * place. identity_load compares the files with each other, because a series of renames can be
 * interrupted halfway. write_file_with_parent follows the same pattern on its own and reports
 * errors as plain text.
 */
#include "identity/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <vector>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/random_id.h"
#include "base/text.h"
#include "config.h"
#include "fs/fd.h"
#include "fs/file_io.h"
#include "json/decode.h"
#include "json/parse.h"
#include "json/write.h"
#include "tls/tls.h"

namespace corvane {

namespace {

constexpr std::string_view kUuidFailure = "could not generate installation UUID";

// A fully written and flushed sibling waiting to be renamed over its target.
struct Staged {
    std::filesystem::path staged;
    std::filesystem::path target;
};

// Best effort: unlink results are ignored, since the caller is already returning an earlier error.
void discard(const std::vector<Staged>& files) {
    for (const auto& f : files) ::unlink(f.staged.c_str());
}

// The name ends up in formatted paths and error texts, so one that is not valid UTF-8 is replaced
// by the fallback. Only the temporary name is affected; the target keeps its own.
std::string file_name_or(const std::filesystem::path& path, std::string_view fallback) {
    const std::string name = path.filename().string();
    if (name.empty() || !text::is_valid_utf8(name)) return std::string(fallback);
    return name;
}

// On success the caller owns the temporary file and has to hand it to publish or discard. On
// failure nothing is left behind.
std::expected<Staged, WorkerError> stage(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
    auto dir = target.parent_path();
    if (dir.empty()) dir = ".";
    auto uuid = random_uuid_v4();
    if (!uuid) return std::unexpected(WorkerError::cert_gen(std::string(kUuidFailure)));
    // The same directory as the target, so that the later rename stays within one file system and
    // replaces the target atomically.
    const auto staged = dir / fmt::format(".{}.{}.tmp", file_name_or(target, "secret"), *uuid);
    fs::UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid())
        return std::unexpected(WorkerError::io(IoError::last_os_error(fmt::format("create {}", staged.string()))));
    // The IoError argument is built before this runs, so closing and unlinking cannot disturb the
    // errno it recorded.
    auto fail = [&](IoError e) -> std::expected<Staged, WorkerError> {
        fd.reset();
        ::unlink(staged.c_str());
        return std::unexpected(WorkerError::io(std::move(e)));
    };
    // The umask may have narrowed the mode given at creation.
    if (::fchmod(fd.get(), mode) != 0) return fail(IoError::last_os_error(fmt::format("chmod {}", staged.string())));
    if (auto w = fs::write_all(fd.get(), bytes); !w)
        return fail(w.error().with_context(fmt::format("write {}", staged.string())));
    // The rename must not reach the disk ahead of the data, or a crash could leave the target name
    // on an empty or partial file.
    if (auto s = fs::fsync_retry(fd.get()); !s)
        return fail(s.error().with_context(fmt::format("sync {}", staged.string())));
    return Staged{staged, target};
}

// Renames in order; on a failure the files not yet published are discarded.
std::expected<void, WorkerError> publish(const std::vector<Staged>& files) {
    // Files renamed before a failure stay published; there is no rollback. The order of the list
    // therefore decides which mixtures of old and new files can remain, and the file that makes
    // the set count goes last.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (::rename(files[i].staged.c_str(), files[i].target.c_str()) != 0) {
            auto e = IoError::last_os_error(
                fmt::format("rename {} to {}", files[i].staged.string(), files[i].target.string()));
            // Starts at `i`, the file whose rename failed: earlier entries no longer have a
            // temporary name to remove.
            discard(std::vector<Staged>(files.begin() + static_cast<std::ptrdiff_t>(i), files.end()));
            return std::unexpected(WorkerError::io(std::move(e)));
        }
    }
    // Only the last target's directory is synced, which covers the whole set when the files share
    // one directory, as the identity files do. The result is ignored because the renames have
    // already taken effect.
    if (!files.empty()) (void)fs::sync_parent_dir(files.back().target);
    return {};
}

std::expected<std::string, WorkerError> read_member(const std::filesystem::path& dir, std::string_view name) {
    auto text = fs::read_file(dir / name);
    if (!text) return std::unexpected(WorkerError::identity_store(fmt::format("{}: {}", name, text.error().text())));
    return std::move(*text);
}

}  // namespace

// All six members are required, so an identity.json lacking one is an error and not a record with
// an empty field.
std::expected<IdentityMeta, WorkerError> decode_identity_meta(std::string_view text) {
    auto doc = json::parse_document(text);
    if (!doc) return std::unexpected(WorkerError::json(doc.error().to_string()));
    IdentityMeta m;
    using json::Presence;
    auto e =
        json::read_record(json::Input(*doc), {.name = "IdentityMeta", .positional = true},
                          {{"worker_id", Presence::required, json::into(m.worker_id, json::read_string)},
                           {"org_id", Presence::required, json::into(m.org_id, json::read_string)},
                           {"role", Presence::required, json::into(m.role, json::read_string)},
                           {"not_after", Presence::required, json::into(m.not_after, json::read_string)},
                           {"spki_pin", Presence::required, json::into(m.spki_pin, json::read_string)},
                           {"controller_url", Presence::required, json::into(m.controller_url, json::read_string)}});
    return json::finish(std::move(e), std::move(m),
                        [](const json::Error& err) { return WorkerError::json(err.to_string()); });
}

// The object keeps insertion order, so the order of these assignments is the order of the members
// in the file.
std::string encode_identity_meta(const IdentityMeta& meta) {
    boost::json::object o;
    o["worker_id"] = meta.worker_id;
    o["org_id"] = meta.org_id;
    o["role"] = meta.role;
    o["not_after"] = meta.not_after;
    o["spki_pin"] = meta.spki_pin;
    o["controller_url"] = meta.controller_url;
    return json::to_pretty(o);
}

std::filesystem::path identity_dir() {
    if (auto v = env_utf8("CRVN_IDENTITY_DIR")) return *v;
    return "/etc/corvane/identity";
}

std::expected<WorkerIdentity, WorkerError> identity_load(const std::filesystem::path& dir) {
    auto meta_text = fs::read_file(dir / "identity.json");
    if (!meta_text) {
        // Only a missing identity.json means "not enrolled". A missing key.pem, cert.pem or ca.pem
        // next to it is reported by read_member as a store error.
        if (meta_text.error().code() == ENOENT) return std::unexpected(WorkerError::not_enrolled());
        return std::unexpected(WorkerError::identity_store(meta_text.error().text()));
    }
    auto meta = decode_identity_meta(*meta_text);
    if (!meta)
        return std::unexpected(WorkerError::identity_store(fmt::format("identity.json: {}", meta.error().detail())));
    WorkerIdentity id;
    id.meta = std::move(*meta);
    auto key = read_member(dir, "key.pem");
    if (!key) return std::unexpected(key.error());
    auto cert = read_member(dir, "cert.pem");
    if (!cert) return std::unexpected(cert.error());
    auto ca = read_member(dir, "ca.pem");
    if (!ca) return std::unexpected(ca.error());
    id.key_pem = std::move(*key);
    id.cert_pem = std::move(*cert);
    id.ca_pem = std::move(*ca);
    // An interrupted re-enrollment publishes ca.pem, key.pem and cert.pem one
    // after another before identity.json; a node caught between them holds
    // files of two identities, which can never complete a handshake. Say so
    // here rather than as an obscure TLS failure later.
    const auto key_der = tls::pem_private_key(id.key_pem);
    const auto certs = tls::pem_certificates(id.cert_pem);
    // Only a definite mismatch is refused here. Text that does not parse gets past these
    // comparisons; prepare_renewal_blocking, for one, reports an unusable key itself.
    if (key_der && !certs.empty()) {
        if (auto matches = tls::key_matches_certificate(*key_der, certs.front()); matches && !*matches)
            return std::unexpected(WorkerError::identity_store("key.pem does not match the certificate in cert.pem"));
    }
    if (auto ca_pin = tls::spki_pin_from_pem(id.ca_pem); ca_pin && *ca_pin != id.meta.spki_pin)
        return std::unexpected(WorkerError::identity_store("ca.pem does not match the spki_pin in identity.json"));
    return id;
}

// Stricter than the loader: whatever cannot be parsed or compared is a refusal, since the
// certificate is about to replace one that may still work.
std::expected<void, std::string> check_certificate_for_key(std::string_view cert_pem, std::string_view key_pem) {
    const auto certs = tls::pem_certificates(cert_pem);
    if (certs.empty()) return std::unexpected(std::string("holds no X.509 certificate"));
    // Every block is checked, not just the first, by whether a public key pin can be computed from
    // it.
    for (const auto& der : certs)
        if (!tls::spki_pin_from_der(der))
            return std::unexpected(std::string("holds a block that is not an X.509 certificate"));
    const auto key = tls::pem_private_key(key_pem);
    // Comparing with `true` also covers a comparison that failed: an expected holding an error is
    // not equal to true.
    if (!key || tls::key_matches_certificate(*key, certs.front()) != true)
        return std::unexpected(std::string("does not match key.pem"));
    return {};
}

std::expected<void, WorkerError> identity_save(std::string_view host, std::uint16_t port, std::string_view key_pem,
                                               const EnrollResponse& reply) {
    // Comes before the directory is created or its mode changed, so a refused reply has no effect
    // on disk.
    if (auto usable = check_certificate_for_key(reply.certificate, key_pem); !usable)
        return std::unexpected(WorkerError::identity_store(fmt::format("issued certificate {}", usable.error())));
    const IdentityMeta meta{reply.worker_id, reply.org_id,   reply.role,
                            reply.not_after, reply.spki_pin, fmt::format("wss://{}:{}/ws/worker", host, port)};
    const auto dir = identity_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected(
            WorkerError::io(IoError::from_errno(ec.value(), fmt::format("create {}", dir.string()))));
    ::chmod(dir.c_str(), 0700);

    // Has to outlive the write below: PrivateFile holds only views of the bytes.
    const std::string meta_text = encode_identity_meta(meta);
    const PrivateFile files[] = {
        {dir / "ca.pem", reply.ca, 0644},
        {dir / "key.pem", key_pem},
        {dir / "cert.pem", reply.certificate},
        {dir / "identity.json", meta_text},
    };
    return write_private_files_blocking(files);
}

std::expected<void, WorkerError> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    auto s = stage(path, bytes, 0600);
    if (!s) return std::unexpected(s.error());
    return publish({*s});
}

std::expected<void, WorkerError> write_private_files_blocking(std::span<const PrivateFile> files) {
    std::vector<Staged> staged;
    for (const auto& f : files) {
        auto s = stage(f.path, f.bytes, f.mode);
        // stage has already removed its own temporary file, so only those of the earlier entries
        // are left to discard.
        if (!s) {
            discard(staged);
            return std::unexpected(s.error());
        }
        staged.push_back(std::move(*s));
    }
    return publish(staged);
}

std::expected<void, std::string> write_file_with_parent(const std::filesystem::path& path, std::string_view bytes,
                                                        bool private_file) {
    // Together with the process id this gives each call its own temporary name, such as
    // .client.key.1234.0.tmp for the first call in process 1234. Relaxed order is enough because
    // only uniqueness matters.
    static std::atomic<std::uint64_t> counter{0};
    const auto parent = path.parent_path();
    if (parent.empty()) return std::unexpected(std::string("certificate path has no parent"));
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("create certs.d: {}", IoError::from_errno(ec.value()).text()));
    const auto staged = parent / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(),
                                             counter.fetch_add(1, std::memory_order_relaxed));
    const mode_t mode = private_file ? 0600 : 0644;
    fs::UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) return std::unexpected(fmt::format("write certs.d: {}", IoError::last_os_error().text()));
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        fd.reset();
        ::unlink(staged.c_str());
        return std::unexpected(std::move(text));
    };
    if (auto w = fs::write_all(fd.get(), bytes); !w) return fail(fmt::format("write certs.d: {}", w.error().text()));
    // Only the private file has its mode set again. A public one keeps 0644 as narrowed by the
    // umask.
    if (private_file && ::fchmod(fd.get(), 0600) != 0)
        return fail(fmt::format("chmod client key: {}", IoError::last_os_error().text()));
    if (auto s = fs::fsync_retry(fd.get()); !s) return fail(fmt::format("write certs.d: {}", s.error().text()));
    fd.reset();
    // A failed rename leaves the old file in place, and `fail` removes the temporary one.
    if (::rename(staged.c_str(), path.c_str()) != 0)
        return fail(fmt::format("publish certs.d: {}", IoError::last_os_error().text()));
    (void)fs::sync_parent_dir(path);
    return {};
}

}  // namespace corvane
