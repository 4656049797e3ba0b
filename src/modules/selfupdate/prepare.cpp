/*
 * Replaces the worker's own executable on command: it obtains a signed release, verifies it, swaps
 * it in behind a rollback copy and a probation marker, then brings the new build up.
 * prepare_to_end runs the steps in order, sending blocking work to the pool and ending at the
 * first error text. With the data gateway off, the process replies and exits to be restarted; with
 * it on, a handover record is written, a replacement is spawned and handover_driver takes over.
 * The order is what keeps failures recoverable: cheap refusals precede the download, verification
 * precedes the swap, and from the rename onwards a failing step must also put the old executable
 * back. g_preparing admits one preparation at a time, and the yield flag stays raised from just
 * before the spawn until the undo or the driver deals with it.
 */
#include "modules/selfupdate/prepare.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/digest.h"
#include "base/text.h"
#include "base/utf8.h"
#include "build_info.h"
#include "fs/fd.h"
#include "fs/file_io.h"
#include "gateway/data_gateway_settings.h"
#include "gateway/stream_state.h"
#include "handover/record.h"
#include "identity/renewal.h"
#include "log.h"
#include "modules/selfupdate/driver.h"
#include "modules/selfupdate/replacement_process.h"
#include "node_lock_owner.h"
#include "release/download.h"
#include "release/endpoint.h"
#include "release/minisign.h"
#include "release/signing_key.h"
#include "rt/blocking.h"
#include "rt/select.h"
#include "rt/task.h"

extern char** environ;

namespace corvane::selfupdate {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

constexpr std::string_view kTarget = "corvane_worker::selfupdate";
// Serves twice: as the last path segment under the release endpoint and as the release name handed
// to signature verification.
constexpr std::string_view kWorkerRelease = "corvane-worker";
// Looked up in the runtime directory when the payload names no path of its own; both this file and
// its signature must exist for the staged source to be used.
constexpr std::string_view kStagedBinary = "corvane-worker.incoming";
constexpr std::string_view kStagedSignature = "corvane-worker.incoming.minisig";
constexpr std::uint16_t kDefaultHandoverDataPort = 8302;
// Ten minutes, added to created_at_ms to give expires_at_ms: a record created at 1000000 expires
// at 1600000.
constexpr std::uint64_t kRecordLifetimeMs = 600000;
// Limits the wait for the writer to take the reply, so a session that has stopped writing cannot
// hold up the restart.
constexpr rt::Clock::duration kReplyLeaveBound = std::chrono::seconds(2);
// Added after the reply was taken or the bound ran out, so the exit comes about 2.25 s after the
// restart task starts at the latest.
constexpr rt::Clock::duration kRestartDelay = std::chrono::milliseconds(250);

using Outcome = std::expected<bj::value, std::string>;

// One preparation at a time in the whole process; the permit goes back when
// the holder leaves scope, whatever the outcome.
std::atomic<bool> g_preparing{false};

// Move-only ownership of g_preparing. The constructor is private, so a permit comes from try_take
// or from moving an existing one, and at most one object at a time has held_ set.
class PreparationPermit {
public:
    // Does not wait: a caller that finds the flag taken gets nullopt at once and reports the
    // refusal itself.
    static std::optional<PreparationPermit> try_take() {
        bool expected = false;
        // The acquire side pairs with the release store in the destructor, so a new holder sees
        // what the previous preparation wrote before it let go.
        if (!g_preparing.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return std::nullopt;
        return PreparationPermit();
    }
    // The source gives up held_, so its destructor leaves the flag alone. Without that, moving the
    // permit into the preparation task would reopen the gate as soon as the command's own copy was
    // destroyed.
    PreparationPermit(PreparationPermit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    PreparationPermit& operator=(PreparationPermit&&) = delete;
    ~PreparationPermit() {
        if (held_) g_preparing.store(false, std::memory_order_release);
    }

private:
    PreparationPermit() = default;
    bool held_ = true;
};

// A member counts only when it is a string.
std::optional<std::string> string_member(const bj::value& payload, std::string_view key) {
    // A payload that is not an object, a missing key and a value of another type all give nullopt,
    // so callers treat a wrongly typed member as absent: {"url": 5} makes fetch_artifact go on to
    // "binaryUrl". An empty string still counts as present.
    const auto* object = payload.if_object();
    if (object == nullptr) return std::nullopt;
    const auto* member = object->if_contains(key);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return std::string(member->get_string());
}

// Returns the signature as a JSON string inside an Outcome, which callers unwrap with get_string.
// The UTF-8 check comes first, so bytes that are not text end here with their own message and
// never reach the verifier.
asio::awaitable<Outcome> download_signature(std::string url) {
    auto fetched = co_await release::release_download(std::move(url), release::kSignatureCap);
    if (!fetched) co_return std::unexpected(fetched.error());
    if (auto broken = text::utf8_error(*fetched))
        co_return std::unexpected(fmt::format("signature not UTF-8: {}", *broken));
    co_return bj::value(bj::string(*fetched));
}

// The bytes sit behind a shared pointer to const, so the artifact can be copied into pool jobs
// without duplicating a whole executable, and no job can alter what another one has verified.
struct Artifact {
    std::shared_ptr<const std::string> bytes;
    std::string signature;
    // Taken while a downloaded artifact arrived; none for a staged file.
    std::optional<release::Blake2b512> blake2b512{};
};

// Separates the two ways of having no staged artifact: an empty value sends fetch_artifact on to
// the release endpoint, while an error from read_staged_blocking ends the preparation.
struct StagedRead {
    // None: a staged file is missing, so the release endpoint is the source.
    std::optional<Artifact> artifact;
};

std::expected<StagedRead, std::string> read_staged_blocking(const std::filesystem::path& binary,
                                                            const std::filesystem::path& signature) {
    std::error_code ec;
    // With an error code passed in, a path that cannot be examined also reads as not existing, so
    // it falls back to the endpoint. Once both files are found, a failure to read either is an
    // error and no longer a reason to fall back.
    if (!std::filesystem::exists(binary, ec) || !std::filesystem::exists(signature, ec)) return StagedRead{};
    auto bytes = fs::read_file(binary);
    if (!bytes)
        return std::unexpected(fmt::format("cannot read new binary {}: {}", binary.string(), bytes.error().text()));
    auto text = fs::read_file(signature);
    if (!text)
        return std::unexpected(fmt::format("cannot read signature {}: {}", signature.string(), text.error().text()));
    if (!text::is_valid_utf8(*text))
        return std::unexpected(
            fmt::format("cannot read signature {}: stream did not contain valid UTF-8", signature.string()));
    // The digest stays unset here, so verification receives none for a staged file.
    return StagedRead{Artifact{std::make_shared<const std::string>(std::move(*bytes)), std::move(*text)}};
}

// Picks one source in a fixed order: a URL in the payload, then staged files, then the
// controller's release endpoint. A source that was chosen and then fails ends the fetch; a failed
// URL download does not fall through to the staged files.
asio::awaitable<std::expected<Artifact, std::string>> fetch_artifact(const bj::value& payload,
                                                                     const ModuleContext& context) {
    using Result = std::expected<Artifact, std::string>;
    // "url" wins when both members are present; "binaryUrl" is read only when "url" is absent or
    // not a string.
    auto url = string_member(payload, "url");
    if (!url) url = string_member(payload, "binaryUrl");
    if (url) {
        auto downloading = release::release_download_hashed(*url, release::kExecutableCap);
        auto binary = co_await std::move(downloading);
        if (!binary) co_return Result(std::unexpected(binary.error()));
        std::string signature;
        // The signature comes from the payload itself if given, else from "signatureUrl", else
        // from the binary's URL with a suffix: a binary at base/worker has its signature fetched
        // from base/worker.minisig.
        if (auto inline_signature = string_member(payload, "signature")) {
            signature = std::move(*inline_signature);
        } else {
            auto signature_url = string_member(payload, "signatureUrl");
            std::string from = signature_url ? std::move(*signature_url) : *url + ".minisig";
            auto fetched = co_await download_signature(std::move(from));
            if (!fetched) co_return Result(std::unexpected(fetched.error()));
            signature = std::string(fetched->get_string());
        }
        co_return Artifact{std::make_shared<const std::string>(std::move(binary->bytes)), std::move(signature),
                           binary->blake2b512};
    }

    // The two paths are resolved independently, so a payload may name the binary and leave the
    // signature to its default place in the runtime directory, or the other way round.
    auto named_binary = string_member(payload, "binary");
    auto named_signature = string_member(payload, "signaturePath");
    std::filesystem::path binary_path =
        named_binary ? std::filesystem::path(*named_binary) : context.runtime_dir / kStagedBinary;
    std::filesystem::path signature_path =
        named_signature ? std::filesystem::path(*named_signature) : context.runtime_dir / kStagedSignature;
    auto job = [binary_path, signature_path] { return read_staged_blocking(binary_path, signature_path); };
    // The second argument turns a failure of the pool job into the same error text the job itself
    // would return, so the one check below covers both.
    auto staged = co_await rt::blocking(std::move(job), [](const rt::JoinError& e) { return e.message; });
    if (!staged) co_return Result(std::unexpected(staged.error()));
    if (staged->artifact) co_return std::move(*staged->artifact);

    // Reached when the payload has no URL and at least one staged file is missing; without an
    // endpoint nothing is left to try.
    const auto endpoint = release::release_endpoint_url(context);
    if (!endpoint)
        co_return Result(
            std::unexpected(std::string("no update source: no url/staged binary and no controller release endpoint")));
    // The signature's address is built from this one, so an endpoint E yields E/corvane-worker and
    // E/corvane-worker.minisig.
    const std::string artifact_url = fmt::format("{}/{}", *endpoint, kWorkerRelease);
    auto downloading = release::release_download_hashed(artifact_url, release::kExecutableCap);
    auto binary = co_await std::move(downloading);
    if (!binary) co_return Result(std::unexpected(binary.error()));
    auto fetched = co_await download_signature(fmt::format("{}.minisig", artifact_url));
    if (!fetched) co_return Result(std::unexpected(fetched.error()));
    co_return Artifact{std::make_shared<const std::string>(std::move(binary->bytes)),
                       std::string(fetched->get_string()), binary->blake2b512};
}

// What the later steps need from verification: build_id goes into the probation marker and the
// reply, digest into the handover record as the expected artifact hash.
struct Verified {
    std::string build_id;
    std::string digest;
};

// Blocking and CPU-bound, as it hashes the whole executable, so it runs on the pool. It touches no
// file, which means a refusal here leaves nothing to undo.
std::expected<Verified, std::string> verify_blocking(const std::string& key, const Artifact& artifact,
                                                     const std::optional<std::string>& version) {
    auto verified =
        release::release_signature_verify(key, *artifact.bytes, artifact.blake2b512, artifact.signature, kWorkerRelease,
                                          build_id());
    if (!verified) return std::unexpected(verified.error());
    // The request is compared with the build id that came out of verification, not with anything
    // the payload says about the binary. Asking for "b12" while the signed release is "b13" is
    // refused; with no version in the payload, whichever build verified is accepted.
    if (version && *version != verified->build_id)
        return std::unexpected(
            fmt::format("signed worker build {} is not the requested {}", verified->build_id, *version));
    // Hashes the same bytes that swap_blocking writes, so the digest in the record describes the
    // file the replacement is started from.
    return Verified{verified->build_id, sha256_hex(*artifact.bytes)};
}

// Keeps the staged copy in the executable's own directory, because rename replaces a file
// atomically only within one filesystem. An existing extension is replaced and otherwise one is
// appended: "worker" gives "worker.new", and "worker.bin" gives "worker.new" as well.
std::filesystem::path staged_copy_path(const std::filesystem::path& executable) {
    auto staged = executable;
    if (executable.has_extension())
        staged.replace_extension("new");
    else
        staged += ".new";
    return staged;
}

// Files only: a directory found in a file's place is left for the operator.
void remove_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

// The executable back in place; a failure to restore is logged, the caller's
// text stays the first failure's.
void restore_quietly(const std::filesystem::path& executable) {
    if (auto restored = handover::rollback_backup_restore(executable); !restored)
        CRVN_WARN(kTarget, "cannot restore the rollback copy of the worker executable", {"error", restored.error()});
}

// The descriptor written stays the one whose mode is set and which is
// flushed, so a link swapped in at the path afterwards changes nothing.
std::expected<fs::UniqueFd, IoError> write_new_copy(const std::filesystem::path& path, std::string_view bytes) {
    // O_TRUNC reuses a copy left by an earlier attempt, while O_NOFOLLOW makes the open fail if
    // the path is a symbolic link, so nothing is written through it. The mode is still subject to
    // the umask, which is why the caller sets it again on the descriptor.
    fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (!fd.valid()) return std::unexpected(IoError::last_os_error());
    // A failed write leaves a partial file behind; removing it is up to the caller, which does so
    // on each error from here.
    if (auto written = fs::write_all(fd.get(), bytes); !written) return std::unexpected(written.error());
    return fd;
}

// Content and permission bits, the copy created or truncated, then flushed.
std::expected<void, IoError> copy_flushed(const std::filesystem::path& from, const std::filesystem::path& to) {
    fs::UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid()) return std::unexpected(IoError::last_os_error());
    auto st = fs::fstat_fd(source.get());
    if (!st) return std::unexpected(st.error());
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100755
    // becomes 0755.
    const mode_t mode = st->st_mode & 07777;
    fs::UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!target.valid()) return std::unexpected(IoError::last_os_error());
    std::array<char, 1 << 16> buffer{};
    for (;;) {
        // A read may return fewer bytes than the buffer holds, so just the n bytes received are
        // written. Zero means end of file, and an interrupted read is repeated.
        const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        if (auto w = fs::write_all(target.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w)
            return std::unexpected(w.error());
    }
    // The mode given to open is cut by the umask and ignored when the backup already exists, so it
    // is set explicitly once the content is complete.
    if (::fchmod(target.get(), mode) != 0) return std::unexpected(IoError::last_os_error());
    return fs::fsync_retry(target.get());
}

// The swap: the new bytes beside the executable, the rollback copy, the
// rename, and the probation marker. Returns the executable's path.
std::expected<std::filesystem::path, std::string> swap_blocking(const SelfUpdateEnv& env,
                                                                std::shared_ptr<const std::string> bytes,
                                                                const std::string& version, std::uint64_t now_ms) {
    // Fixes the path once; the staged copy, the backup, the rename and the later spawn all derive
    // from it.
    auto located = handover::current_executable_path(env.exe_link);
    if (!located) return std::unexpected(fmt::format("cannot locate exe: {}", located.error()));
    const std::filesystem::path executable = std::move(*located);
    const auto staged = staged_copy_path(executable);
    const auto backup = handover::rollback_backup_path(executable);

    auto written = write_new_copy(staged, *bytes);
    if (!written) {
        remove_quietly(staged);
        return std::unexpected(fmt::format("cannot stage new binary: {}", written.error().text()));
    }
    // A umask of 077 would have left the file at 0700 despite the mode passed to open.
    if (::fchmod(written->get(), 0755) != 0) {
        const auto cause = IoError::last_os_error();
        remove_quietly(staged);
        return std::unexpected(fmt::format("cannot chmod new binary: {}", cause.text()));
    }
    // The content has to be on disk before the rename gives it the executable's name; otherwise a
    // crash could leave that name pointing at an empty or cut file.
    if (auto flushed = fs::fsync_retry(written->get()); !flushed) {
        remove_quietly(staged);
        return std::unexpected(fmt::format("cannot flush new binary: {}", flushed.error().text()));
    }
    // Must precede the rename, after which the old bytes are no longer reachable under the
    // executable's name. Up to this point the executable itself is untouched, so removing the
    // staged copy is all the cleanup needed.
    if (auto copied = copy_flushed(executable, backup); !copied) {
        remove_quietly(staged);
        return std::unexpected(
            fmt::format("cannot create rollback backup {}: {}", backup.string(), copied.error().text()));
    }
    // Replaces the directory entry in one step, so the path leads to either the old file or the
    // new one. The running process keeps its old file open; writing the new bytes into that file
    // in place would be refused by the kernel while it executes.
    if (::rename(staged.c_str(), executable.c_str()) != 0) {
        const auto cause = IoError::last_os_error();
        remove_quietly(staged);
        return std::unexpected(fmt::format("cannot swap binary: {}", cause.text()));
    }
    // Makes the rename itself durable. From here on the new file is in place, so a failure has to
    // restore the rollback copy and no longer just drop the staged one.
    if (auto synced = fs::sync_parent_dir(executable); !synced) {
        restore_quietly(executable);
        return std::unexpected(fmt::format("cannot flush the swapped binary's directory: {}", synced.error().text()));
    }
    // Starts probation with no boots recorded and no rollback. The version is the build id taken
    // from the signature, as passed in by prepare_to_end.
    const handover::UpdateMarker marker{.state = std::string(handover::kMarkerFresh),
                                        .version = version,
                                        .updated_at_ms = now_ms,
                                        .boots = {},
                                        .rolled_back = false,
                                        .rollback_reason = std::nullopt};
    // A new executable without its marker would start with nothing recording that it is on
    // probation, so a marker that cannot be written undoes the swap.
    if (auto persisted = handover::update_marker_write(handover::update_marker_path(env.state_dir), marker);
        !persisted) {
        restore_quietly(executable);
        return std::unexpected(fmt::format("cannot persist update probation marker: {}", persisted.error().text()));
    }
    return executable;
}

// CRVN_HANDOVER_DATA_PORT when it is a nonzero 16-bit number, else the default.
std::uint16_t handover_data_port() {
    const char* raw = std::getenv("CRVN_HANDOVER_DATA_PORT");
    if (raw == nullptr) return kDefaultHandoverDataPort;
    std::string_view text(raw);
    // from_chars accepts no plus sign, so a single one is stripped beforehand: "+9000" gives 9000,
    // while "++9000" still fails to parse.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text must be consumed. "70000" overflows 16 bits, "90x" stops at the x, and "0"
    // parses but is no usable port; each of them falls back to the default without an error.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port == 0)
        return kDefaultHandoverDataPort;
    return port;
}

// Returns two lowercase hex digits per byte, so 16 gives a 32-character generation and 32 gives a
// 64-character token.
std::expected<std::string, IoError> random_hex(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the
        // loop goes on from where the last call stopped.
        const ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last_os_error());
        }
        filled += static_cast<std::size_t>(n);
    }
    return hex_lower(bytes);
}

// Reads errno, so it must be called straight after the failing system call. Where it is passed to
// abandon, the argument is evaluated before abandon's unlink can overwrite errno.
handover::HandoverError io_step(std::string_view step) {
    return handover::HandoverError::record_io(step, IoError::last_os_error());
}

// Steps 7.1 to 7.4: the record is written under the state lock, and only
// where no live handover holds the place.
std::expected<void, handover::HandoverError> write_record_locked(const std::filesystem::path& runtime_dir,
                                                                 const handover::HandoverRecord& record,
                                                                 std::uint64_t now_ms) {
    using handover::HandoverError;
    // Held until the function returns, which makes the liveness check, the removal of a stale
    // record and the creation of the new one a single step for everyone who takes the same lock.
    auto lock = handover::handover_state_lock(runtime_dir);
    if (!lock) return std::unexpected(lock.error());
    const auto record_path = runtime_dir / handover::kRecordFile;
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the record's path counts as something
    // present and goes through the checked read.
    if (::lstat(record_path.c_str(), &st) == 0) {
        // A record that fails the checked read stops the preparation and stays where it is, since
        // whether it belongs to a live handover cannot be told.
        auto existing = handover::handover_record_read_checked_blocking(record_path);
        if (!existing) return std::unexpected(existing.error());
        if (handover::handover_record_is_live(*existing, now_ms))
            return std::unexpected(
                HandoverError::state(fmt::format("worker handover generation {} is still {}", existing->generation,
                                                 handover::state_name(existing->state))));
        // The record has been found not to be live. Its disappearing in the meantime is just as
        // good, hence ENOENT is accepted.
        if (::unlink(record_path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(io_step("remove stale handover record"));
        // The claim marker goes with the stale record, so the new generation does not start out
        // with the previous one's claim in place.
        remove_quietly(runtime_dir / handover::kClaimFile);
    }
    const std::string encoded = handover::encode_handover_record(record);
    // O_EXCL refuses to reuse whatever might have appeared at the path since the check. Mode 0600
    // keeps the record, which carries the handover token, readable by its owner alone.
    fs::UniqueFd fd(::open(record_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(io_step("create handover record"));
    // A record this call created but could not finish goes again: an empty
    // or cut file would refuse every later preparation as unreadable.
    const auto abandon = [&record_path](HandoverError error) {
        (void)::unlink(record_path.c_str());
        return std::unexpected(std::move(error));
    };
    // The umask may have taken bits the replacement's check insists on.
    if (::fchmod(fd.get(), 0600) != 0) return abandon(io_step("create handover record"));
    if (auto w = fs::write_all(fd.get(), encoded); !w)
        return abandon(HandoverError::record_io("persist handover record", w.error()));
    // Flushed before success is reported, because the replacement is spawned on the strength of
    // this record.
    if (auto s = fs::fsync_retry(fd.get()); !s)
        return abandon(HandoverError::record_io("persist handover record", s.error()));
    return {};
}

// Handover preparation steps 1 to 7. On failure the marker is removed and
// the rollback copy restored before the text is returned.
std::expected<handover::HandoverRecord, std::string> prepare_record_blocking(const SelfUpdateEnv& env,
                                                                             const std::filesystem::path& runtime_dir,
                                                                             const std::filesystem::path& executable,
                                                                             const std::string& digest,
                                                                             std::uint64_t now_ms) {
    // Gathers the early returns in one lambda, so the single cleanup after it covers each of them.
    // A new step that can fail belongs inside.
    auto attempt = [&]() -> std::expected<handover::HandoverRecord, std::string> {
        // Asked again although prepare_to_end has already checked: a download and a swap lie
        // between the two, and ownership may have changed meanwhile.
        const bool owner = env.owns_node_lock ? env.owns_node_lock() : node_lock_owned(node_lock_path());
        if (!owner)
            return std::unexpected(std::string("self-update handover must be prepared by the kernel lock owner"));
        std::error_code ec;
        // The lock and the record both live in this directory. One that already exists is no
        // error.
        std::filesystem::create_directories(runtime_dir, ec);
        if (ec)
            return std::unexpected(fmt::format("create handover directory {}: {}", runtime_dir.string(),
                                               IoError::from_errno(ec.value()).text()));
        const std::uint16_t handover_port = handover_data_port();
        const std::uint16_t configured = gateway::data_gateway_port();
        // Old and replacement serve side by side during a handover, each on its own port, so the
        // two settings must not coincide.
        if (handover_port == configured)
            return std::unexpected(std::string("CRVN_HANDOVER_DATA_PORT must differ from CRVN_DATA_PORT"));
        // Zero is taken to mean that no bound port has been published, in which case the listen
        // port stands in for it.
        std::uint16_t current = gateway::data_gateway_bound_port().load(std::memory_order_acquire);
        if (current == 0) current = gateway::data_gateway_listen_port();
        // Successive handovers alternate between the two ports. With 8301 configured and 8302 for
        // handover, a worker on 8301 gets a replacement on 8302, and that one's own replacement
        // returns to 8301. A worker on some third port also hands over to the configured one.
        const std::uint16_t replacement_port = current == configured ? handover_port : configured;

        auto generation = random_hex(16);
        if (!generation) return std::unexpected(fmt::format("generate handover secret: {}", generation.error().text()));
        auto token = random_hex(32);
        if (!token) return std::unexpected(fmt::format("generate handover secret: {}", token.error().text()));
        auto ticks = handover::current_process_identity();
        if (!ticks) return std::unexpected(ticks.error().to_string());

        handover::HandoverRecord record;
        record.generation = std::move(*generation);
        record.token = std::move(*token);
        record.expected_artifact_sha256 = digest;
        record.old_pid = static_cast<std::uint32_t>(::getpid());
        // Recorded beside the pid because a pid can be reused; the start time tells this process
        // from a later one with the same number.
        record.old_start_ticks = *ticks;
        // The replacement's port; the one this process serves on goes into old_gateway_port.
        record.gateway_port = replacement_port;
        record.old_gateway_port = current;
        record.created_at_ms = now_ms;
        record.expires_at_ms = now_ms + kRecordLifetimeMs;
        record.state = handover::HandoverState::Prepared;
        if (auto written = write_record_locked(runtime_dir, record, now_ms); !written)
            return std::unexpected(written.error().to_string());
        return record;
    };
    auto prepared = attempt();
    // The swap has already happened when this function is called, so each failure here has to take
    // it back. The text returned remains that of the failed step, whatever becomes of the cleanup.
    if (!prepared) {
        remove_quietly(handover::update_marker_path(env.state_dir));
        restore_quietly(executable);
    }
    return prepared;
}

// Builds the replacement's full environment: everything this process has except the handover
// names, then this handover's values from the record. Names are matched with their equals sign, so
// a longer variable that merely begins the same way is passed on.
std::vector<std::string> replacement_environment(const handover::HandoverRecord& record) {
    // CRVN_HANDOVER_DATA_PORT is read by the preparing worker only; the
    // replacement does not inherit it.
    constexpr std::array<std::string_view, 5> kHandoverNames = {
        "CRVN_HANDOVER_GENERATION=", "CRVN_HANDOVER_TOKEN=", "CRVN_HANDOVER_GATEWAY_PORT=", "CRVN_HANDOVER_OLD_PID=",
        "CRVN_HANDOVER_DATA_PORT="};
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool replaced = false;
        for (const auto name : kHandoverNames) replaced = replaced || text.starts_with(name);
        // A worker that was itself a replacement still carries the last
        // handover's values; this handover's take their place.
        if (!replaced) out.emplace_back(text);
    }
    // These must agree with the record written to disk, so both are taken from the same
    // HandoverRecord.
    out.push_back(fmt::format("CRVN_HANDOVER_GENERATION={}", record.generation));
    out.push_back(fmt::format("CRVN_HANDOVER_TOKEN={}", record.token));
    out.push_back(fmt::format("CRVN_HANDOVER_GATEWAY_PORT={}", record.gateway_port));
    out.push_back(fmt::format("CRVN_HANDOVER_OLD_PID={}", record.old_pid));
    return out;
}

// After a failed start: no record, no marker, the old executable back.
void undo_after_spawn_failure(const SelfUpdateEnv& env, const handover::HeldRecord& held,
                              const std::filesystem::path& executable) {
    // Also clears the yield flags, whether or not the record could be removed, so this process
    // does not go on yielding to a replacement that never started. env.flags must be set by now,
    // which prepare_to_end sees to at its start.
    if (auto removed = handover_record_remove_own(held, *env.flags); !removed)
        CRVN_WARN(kTarget, "cannot remove the handover record", {"error", removed.error().to_string()});
    remove_quietly(handover::update_marker_path(env.state_dir));
    restore_quietly(executable);
}

// Runs detached and outlives the preparation, so it takes its arguments by value; the clock is a
// plain pointer and has to stay valid until the exit.
asio::awaitable<void> restart_after_reply(ReplyReceipt reply, rt::Clock* clock, std::function<void(int)> exit) {
    auto left = reply.wait_taken();
    auto bound = clock->sleep_for(kReplyLeaveBound);
    // Whichever finishes first ends the wait: the writer taking the reply, or the bound running
    // out.
    co_await rt::race(std::move(left), std::move(bound));
    co_await clock->sleep_for(kRestartDelay);
    CRVN_INFO(kTarget, "exiting so the supervisor starts the updated worker");
    exit(0);
}

}  // namespace

namespace {

// The whole preparation, holding the permit until its end.
asio::awaitable<Outcome> prepare_to_end([[maybe_unused]] PreparationPermit permit, bj::value payload,
                                        std::shared_ptr<const ModuleContext> context, SelfUpdateEnv env) {
    // The defaults go in before env is copied into any job, so each copy carries a usable flags
    // pointer and exit function.
    if (!env.flags) env.flags = &handover::handover_state();
    if (!env.exit) env.exit = exit_process;
    const auto to_text = [](const rt::JoinError& e) { return e.message; };

    // Without a key nothing could be verified, so the command ends before any check or download is
    // made.
    const auto key = release::update_signing_public_key();
    if (!key) co_return std::unexpected(std::string("self-update is not configured (no signing key embedded)"));

    rt::Clock* clock = context->clock;
    const std::filesystem::path runtime_dir = context->runtime_dir;
    {
        const auto now_ms = static_cast<std::uint64_t>(clock->unix_millis());
        // An early, lock-free look that saves a download and a swap when a handover is running. A
        // record that cannot be read counts as not live here; write_record_locked repeats the
        // check strictly and under the lock.
        auto live_job = [record_path = runtime_dir / handover::kRecordFile, now_ms] {
            auto record = handover::handover_record_read(record_path);
            return record && handover::handover_record_is_live(*record, now_ms);
        };
        // Two layers of result: the outer one says whether the pool job ran, the inner one is its
        // answer.
        auto live = co_await rt::spawn_blocking(std::move(live_job));
        if (!live) co_return std::unexpected(live.error().message);
        if (*live) co_return std::unexpected(std::string("a worker self-update handover is already active"));
    }
    {
        // An empty hook means the real lock check; a caller can supply its own through
        // SelfUpdateEnv.
        auto owner_job = [check = env.owns_node_lock] { return check ? check() : node_lock_owned(node_lock_path()); };
        auto owner = co_await rt::spawn_blocking(std::move(owner_job));
        if (!owner) co_return std::unexpected(owner.error().message);
        if (!*owner)
            co_return std::unexpected(
                std::string("self-update is refused until this worker owns the kernel singleton lock"));
    }
    // Read once, so the readiness check here and the choice between restart and handover further
    // down rest on the same answer.
    const bool gateway_on = gateway::data_gateway_enabled();
    if (gateway_on) {
        // Asked only on the handover path, where systemd has to accept a new main process. It
        // comes before the download so that an unready systemd costs no swap.
        auto readiness_job = [check = env.systemd_readiness] {
            return check ? check() : handover::systemd_handover_readiness();
        };
        auto readiness = co_await rt::spawn_blocking(std::move(readiness_job));
        if (!readiness) co_return std::unexpected(readiness.error().message);
        if (!readiness->ready)
            co_return std::unexpected(handover::HandoverError::systemd(readiness->detail).to_string());
    }

    auto fetched = co_await fetch_artifact(payload, *context);
    if (!fetched) co_return std::unexpected(fetched.error());
    Artifact artifact = std::move(*fetched);

    // Capturing the artifact copies a shared pointer and a short text, not the executable.
    auto verify_job = [key = *key, artifact, version = string_member(payload, "version")] {
        return verify_blocking(key, artifact, version);
    };
    auto verified = co_await rt::blocking(std::move(verify_job), to_text);
    if (!verified) co_return std::unexpected(verified.error());

    // Read afresh, as the download and the verification may have taken long; the marker should
    // carry the time of the swap.
    const auto swap_now_ms = static_cast<std::uint64_t>(clock->unix_millis());
    auto swap_job = [env, bytes = artifact.bytes, version = verified->build_id, swap_now_ms] {
        return swap_blocking(env, bytes, version, swap_now_ms);
    };
    // swap_job already holds its own reference, so this lets go of the executable's bytes for the
    // rest of the preparation. Resetting before the capture above would hand the swap a null
    // pointer.
    artifact.bytes.reset();
    auto swapped = co_await rt::blocking(std::move(swap_job), to_text);
    if (!swapped) co_return std::unexpected(swapped.error());
    const std::filesystem::path executable = std::move(*swapped);

    if (!gateway_on) {
        // The reply is queued by the command task once this returns; the exit
        // waits for the writer to take that reply, not just any, so the
        // controller learns of the restart.
        rt::spawn_detached(context->executor, restart_after_reply(context->reply, clock, env.exit));
        // The marker and the rollback copy stay in place on this path, ready for the new
        // executable's first start.
        bj::object reply;
        reply["ok"] = true;
        reply["handover"] = false;
        reply["restart"] = true;
        reply["version"] = verified->build_id;
        co_return bj::value(std::move(reply));
    }

    // Taken here so that the record's ten minutes run from its creation and are not used up by the
    // download.
    const auto record_now_ms = static_cast<std::uint64_t>(clock->unix_millis());
    auto record_job = [env, runtime_dir, executable, digest = verified->digest, record_now_ms] {
        return prepare_record_blocking(env, runtime_dir, executable, digest, record_now_ms);
    };
    auto prepared = co_await rt::blocking(std::move(record_job), to_text);
    if (!prepared) co_return std::unexpected(prepared.error());
    // Joins the record with its path; the undo, the driver and the replacement's environment all
    // work from this one value.
    handover::HeldRecord held{runtime_dir / handover::kRecordFile, std::move(*prepared)};

    // Raised before the spawn, so it is already visible when the replacement begins to run. From
    // here on a failure has to lower it again: undo_after_spawn_failure does so for a failed
    // start, and after that it is the driver's concern.
    handover::handover_flag_store(*env.flags, &handover::HandoverFlags::yield_requested, true);

    // posix_spawn waits for the child's exec: on the pool, like every other
    // wait of the preparation.
    auto spawn_job = [executable, environment = replacement_environment(held.record), executor = context->executor] {
        return ReplacementProcess::spawn(executable, {executable.string(), "run"}, environment, executor);
    };
    auto joined = co_await rt::spawn_blocking(std::move(spawn_job));
    using Spawned = std::expected<std::shared_ptr<ReplacementProcess>, IoError>;
    // Folds a failed pool job into the spawn's own error type, so one condition covers an error, a
    // null process and a process without a valid pid.
    Spawned spawned = joined ? std::move(*joined) : Spawned(std::unexpected(IoError::other(joined.error().message)));
    if (!spawned || !*spawned || (*spawned)->pid() <= 0) {
        const std::string text = !spawned ? fmt::format("cannot start replacement worker: {}", spawned.error().text())
                                          : std::string("replacement worker has no process id");
        // Takes held and executable by copy, and its own failure is just logged, so the controller
        // is told why the start failed and not how the undo went.
        auto undo_job = [env, held, executable] { undo_after_spawn_failure(env, held, executable); };
        auto undone = co_await rt::spawn_blocking(std::move(undo_job));
        if (!undone)
            CRVN_WARN(kTarget, "cannot undo the failed handover preparation", {"error", undone.error().message});
        co_return std::unexpected(text);
    }
    std::shared_ptr<ReplacementProcess> replacement = std::move(*spawned);

    {
        // Reached once the replacement runs, so a command that failed earlier can be repeated with
        // the same named files.
        std::vector<std::filesystem::path> named;
        if (auto binary = string_member(payload, "binary")) named.emplace_back(*binary);
        if (auto signature = string_member(payload, "signaturePath")) named.emplace_back(*signature);
        if (!named.empty()) {
            auto remove_job = [named = std::move(named)] {
                for (const auto& path : named) remove_quietly(path);
            };
            // The result is ignored, as a leftover file does not hinder the handover.
            co_await rt::spawn_blocking(std::move(remove_job));
        }
    }

    CRVN_INFO(kTarget, "replacement worker started", {"generation", held.record.generation},
              {"pid", replacement->pid()}, {"gatewayPort", held.record.gateway_port});
    // main_pid_handover stays empty, which selects the real systemd handover; the clock, flags and
    // exit function are those used by the preparation.
    HandoverDriverContext driver{.held = held,
                                 .runtime_dir = runtime_dir,
                                 .replacement = replacement,
                                 .executable = executable,
                                 .marker_path = handover::update_marker_path(env.state_dir),
                                 .clock = clock,
                                 .flags = env.flags,
                                 .streams = &gateway::gateway_stream_state(),
                                 .main_pid_handover = {},
                                 .exit = env.exit};
    // The driver takes over the record, the flag and the replacement from here. It is started and
    // not awaited, because it waits for the controller's authorisation, which can follow only
    // after this reply.
    if (env.start_driver)
        env.start_driver(std::move(driver));
    else
        rt::spawn_detached(context->executor, handover_driver(std::move(driver)));

    // Gives the controller the generation and the port it needs to follow the handover. The token
    // is left out and reaches the replacement through the record and its environment.
    bj::object reply;
    reply["ok"] = true;
    reply["handover"] = true;
    reply["version"] = verified->build_id;
    reply["generation"] = held.record.generation;
    reply["gatewayPort"] = held.record.gateway_port;
    co_return bj::value(std::move(reply));
}

}  // namespace

asio::awaitable<Outcome> self_update_prepare(bj::value payload, std::shared_ptr<const ModuleContext> context,
                                             SelfUpdateEnv env) {
    // Taken before the task is spawned, so a second command is refused at once and not queued. It
    // then moves into the task, which keeps the gate closed to the end of the preparation even if
    // this command is cancelled.
    auto permit = PreparationPermit::try_take();
    if (!permit) co_return std::unexpected(std::string("a worker self-update is already being prepared"));
    // The preparation runs as a task of the process executor and this command
    // only awaits it: a session that ends mid-way cancels the command, and a
    // preparation cut short between the swap and the driver's start would
    // leave a new executable on probation, a record and a raised yield flag
    // that nothing clears. Its reply is then lost with the session; its
    // effects are not.
    auto task = rt::spawn(context->executor, prepare_to_end(std::move(*permit), std::move(payload), context,
                                                            std::move(env)));
    // Detaches on each way out, including the destruction of a cancelled coroutine. Declared after
    // task, it is destroyed first, while the handle it refers to still exists.
    struct Release {
        rt::JoinHandle<Outcome>& task;
        ~Release() { task.detach(); }
    } release{task};
    auto joining = task.join();
    auto joined = co_await std::move(joining);
    // A failed join means the task itself broke off; a preparation that ran and was refused
    // arrives as the inner Outcome and is passed on unchanged.
    if (!joined) co_return std::unexpected(joined.error().message);
    co_return std::move(*joined);
}

}  // namespace corvane::selfupdate
