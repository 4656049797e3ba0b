/*
 * Walks a raw model folder, hashes what it finds and gathers the result into one proof.
 * hash_private_model drives the steps: walk, sort, total check, hashing, manifest root,
 * architecture, handle. The entry list is the state they share. The walk fills in path, size,
 * device and inode; hashing opens the file by that identity and adds the digest and a fresh
 * reading, so it cannot run before the walk. A failed step ends the run with its ModelImportError,
 * but a config.json that cannot be used only leaves architecture values absent.
 */
#include "modules/model_import/private_proof.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/digest.h"
#include "base/io_buffer.h"
#include "base/text.h"
#include "base/utf8.h"
#include "fs/file_io.h"
#include "fs/path_within.h"
#include "fs/relative_path.h"
#include "json/parse.h"
#include "modules/model_import/import_source.h"
#include "modules/model_import/source_walk.h"

namespace corvane::model_import {

namespace bj = boost::json;

namespace {

constexpr std::string_view kPrivatePathLabel = "private model file path";

bool cancel_requested(const ImportOperation& operation) {
    return operation.cancel_requested.load(std::memory_order_acquire);
}

// statx gives the device as a major and minor pair. makedev packs them into a dev_t, the same form
// st_dev has, so readings taken by descriptor and by path can be compared with ==.
SourceReading reading_from(const struct statx& sx) {
    SourceReading r;
    r.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    r.inode = static_cast<ino_t>(sx.stx_ino);
    r.size = sx.stx_size;
    r.mtime_sec = sx.stx_mtime.tv_sec;
    r.mtime_nsec = sx.stx_mtime.tv_nsec;
    r.ctime_sec = sx.stx_ctime.tv_sec;
    r.ctime_nsec = sx.stx_ctime.tv_nsec;
    return r;
}

// Tests each slash-separated component, not just the start of the path: "a/.crvn.lock" is checked
// as "a" and then as ".crvn.lock", which matches. A name such as "x.crvn.y" does not, because the
// prefix has to begin the component.
bool has_reserved_component(std::string_view relative) {
    std::size_t start = 0;
    // When no slash is left, end is the size and start becomes size + 1, which ends the loop after
    // the last component has been tested.
    while (start <= relative.size()) {
        auto end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        if (relative.substr(start, end - start).starts_with(".crvn.")) return true;
        start = end + 1;
    }
    return false;
}

// A JSON integer or a string of ASCII digits with an optional "+", within
// the architecture bounds. 32.0 is a double and does not count.
std::optional<std::uint64_t> architecture_value(const bj::value& v) {
    std::uint64_t n = 0;
    if (v.is_int64()) {
        // Refused before the cast, which would turn a negative number into a huge unsigned one.
        if (v.get_int64() < 1) return std::nullopt;
        n = static_cast<std::uint64_t>(v.get_int64());
    } else if (v.is_uint64()) {
        n = v.get_uint64();
    } else if (v.is_string()) {
        std::string_view s = v.get_string();
        if (s.starts_with('+')) s.remove_prefix(1);
        if (s.empty()) return std::nullopt;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
            // Checked after each digit, so n is at most 2147483647 when the next digit comes and n
            // * 10 + 9 cannot wrap 64 bits, however long the string is.
            if (n > kArchitectureMax) return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    // Catches what the branches let through: the string "0" and unsigned integers above the bound.
    // "+32" passes as 32.
    if (n < 1 || n > kArchitectureMax) return std::nullopt;
    return n;
}

// Reads at most kPrivateConfigMaxBytes + 1 bytes of the top-level
// config.json entry through its descriptor; none when it is absent,
// unreadable or larger.
std::optional<std::string> read_config_entry(const std::vector<PrivateSourceEntry>& entries) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [](const PrivateSourceEntry& e) { return e.relative_path == "config.json"; });
    if (it == entries.end()) return std::nullopt;
    // data_path is the resolved target when config.json is a link, and the device and inode seen
    // by the walk are handed over with it.
    auto fd = open_source_file_blocking(it->data_path, {it->device, it->inode});
    if (!fd) return std::nullopt;
    std::string text;
    // The one byte beyond the limit tells a file of exactly 4194304 bytes, which is accepted, from
    // a larger one, without relying on the recorded size.
    text.resize(kPrivateConfigMaxBytes + 1);
    std::size_t have = 0;
    while (have < text.size()) {
        const ssize_t n = ::read(fd->get(), text.data() + have, text.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > kPrivateConfigMaxBytes) return std::nullopt;
    text.resize(have);
    return text;
}

// Sums the sizes the walk recorded. A link carries its target's size, so a 10-byte file and a link
// to it inside the folder count as 20.
std::expected<void, ModelImportError> check_total(const std::vector<PrivateSourceEntry>& entries,
                                                  std::uint64_t& total) {
    total = 0;
    for (const auto& entry : entries) {
        // The first test has to come before the addition: it proves that total + entry.size cannot
        // wrap, and a wrapped sum could slip under the limit.
        if (total > UINT64_MAX - entry.size || total + entry.size > kPrivateMaxTotalBytes)
            return std::unexpected(ModelImportError::invalid("private model size exceeds the protocol limit"));
        total += entry.size;
    }
    if (entries.empty())
        return std::unexpected(ModelImportError::invalid("raw model folder contains no files to import"));
    return {};
}

// Hashes one entry through one reused buffer, with its readings before and
// after; the entry keeps the second.
std::expected<void, ModelImportError> hash_entry(PrivateSourceEntry& entry, IoBuffer& buffer,
                                                 const ImportOperation& operation, const ActivityReporter* reporter,
                                                 std::uint64_t total, const CheckpointHook& hook) {
    const std::string shown = text::utf8_lossy(entry.data_path);
    // Shared by two cases: the open reporting that the file changed, and a size that differs from
    // the one the walk recorded.
    const auto changed_size = [&] {
        return ModelImportError::source_changed(
            fmt::format("{} changed size before hashing; probe the folder again", shown));
    };
    if (cancel_requested(operation)) return std::unexpected(ModelImportError::cancelled());
    auto fd = open_source_file_blocking(entry.data_path, {entry.device, entry.inode});
    if (!fd) {
        if (fd.error().changed) return std::unexpected(changed_size());
        return std::unexpected(
            ModelImportError::filesystem(fmt::format("open {} for hashing: {}", shown, fd.error().error.text())));
    }
    auto before = source_reading_of_fd_blocking(fd->get());
    if (!before)
        return std::unexpected(
            ModelImportError::filesystem(fmt::format("inspect {} before hashing: {}", shown, before.error().text())));
    // The recorded size is already part of the total and will be written to the manifest, so
    // hashing content of another length would make the two disagree with the digest.
    if (before->size != entry.size) return std::unexpected(changed_size());
    ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 sha;
    for (;;) {
        // Runs before the cancel test, so a cancel requested inside the hook stops the hash before
        // another block is read.
        checkpoint(hook, "hash-block");
        if (cancel_requested(operation)) return std::unexpected(ModelImportError::cancelled());
        const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
        if (n < 0) {
            // An interrupted read goes back through the cancel test and adds nothing to the digest
            // or the progress count.
            if (errno == EINTR) continue;
            return std::unexpected(ModelImportError::filesystem(
                fmt::format("read {} for hashing: {}", shown, IoError::last_os_error().text())));
        }
        if (n == 0) break;
        sha.update(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(n)));
        // Progress counts bytes of this read against the total of the whole model, not of this
        // file.
        if (reporter) reporter->add_bytes(kHashingPrivatePhase, static_cast<std::uint64_t>(n), total);
    }
    // Taken on the same descriptor as the first reading, so both describe the file whose bytes
    // were hashed even if the path now names another one.
    auto after = source_reading_of_fd_blocking(fd->get());
    if (!after)
        return std::unexpected(
            ModelImportError::filesystem(fmt::format("inspect {} after hashing: {}", shown, after.error().text())));
    // The comparison includes mtime and ctime, so a rewrite that keeps the length can still be
    // noticed. Without it the digest could mix old and new blocks.
    if (!(*after == *before))
        return std::unexpected(ModelImportError::source_changed(
            fmt::format("{}: changed while it was being hashed; probe the folder again", shown)));
    const auto digest = sha.finish();
    entry.sha256 = hex_lower(digest);
    // The entry is filled in only after the comparison has passed; on an earlier return its digest
    // and reading stay as they were.
    entry.reading = *after;
    return {};
}

}  // namespace

std::expected<SourceReading, IoError> source_reading_of_fd_blocking(int fd) {
    struct statx sx {};
    // With AT_EMPTY_PATH the empty path makes statx describe the descriptor itself.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0) return std::unexpected(IoError::last_os_error());
    return reading_from(sx);
}

std::expected<SourceReading, IoError> source_reading_of_path_blocking(const std::string& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0)
        return std::unexpected(IoError::last_os_error());
    return reading_from(sx);
}

std::string changed_since_hashed_text(std::string_view relative) {
    return fmt::format("{}: changed since it was hashed; probe the folder again", relative);
}

// Recurses depth first and appends to one shared list, so the file limit applies to the whole
// tree. `root` has to be canonical, because link targets are compared with it after resolution. On
// failure `entries` keeps what was appended so far.
std::expected<void, ModelImportError> walk_private_source(const std::string& root, const std::string& folder, int depth,
                                                          const ImportOperation& operation,
                                                          std::vector<PrivateSourceEntry>& entries,
                                                          bool& has_absolute_symlink) {
    // The root is depth 0, so folders at depth 16 are still read and one at depth 17 is refused.
    if (depth > kPrivateMaxDepth)
        return std::unexpected(
            ModelImportError::invalid(fmt::format("source tree exceeds the maximum depth of {}", kPrivateMaxDepth)));
    auto names = cache::list_directory_names(folder);
    if (!names)
        return std::unexpected(
            ModelImportError::filesystem(fmt::format("read private model folder: {}", names.error().error.text())));
    // Directory order is arbitrary; sorting makes the walk, and which bad entry is reported first,
    // repeatable.
    std::sort(names->begin(), names->end());
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    for (const auto& name : *names) {
        if (cancel_requested(operation)) return std::unexpected(ModelImportError::cancelled());
        const std::string path = folder.ends_with('/') ? folder + name : folder + "/" + name;
        if (!path.starts_with(prefix) || path.size() == prefix.size())
            return std::unexpected(ModelImportError::source_changed("private model path escaped its source"));
        // With root "/m" the prefix is "/m/", so "/m/sub/a.bin" becomes "sub/a.bin". The test
        // above guarantees that something is left after the prefix.
        const std::string relative = path.substr(prefix.size());
        if (!text::is_valid_utf8(relative))
            return std::unexpected(ModelImportError::invalid("private model path is not valid UTF-8"));
        if (auto ok = cache::validate_canonical_relative_path(relative, kPrivatePathLabel); !ok)
            return std::unexpected(ModelImportError::invalid(std::move(ok.error())));
        if (has_reserved_component(relative))
            return std::unexpected(ModelImportError::invalid(
                fmt::format("private model source contains reserved Corvane entry {}", relative)));
        struct stat st {};
        // lstat does not follow links, so a link reaches its own branch below instead of passing
        // as its target.
        if (::lstat(path.c_str(), &st) != 0)
            return std::unexpected(ModelImportError::filesystem(
                fmt::format("inspect private model entry: {}", IoError::last_os_error().text())));
        if (S_ISDIR(st.st_mode)) {
            if (auto inner = walk_private_source(root, path, depth + 1, operation, entries, has_absolute_symlink);
                !inner)
                return inner;
            continue;
        }
        PrivateSourceEntry entry;
        entry.relative_path = relative;
        if (S_ISREG(st.st_mode)) {
            entry.data_path = path;
            entry.size = static_cast<std::uint64_t>(st.st_size);
            entry.device = st.st_dev;
            entry.inode = st.st_ino;
        } else if (S_ISLNK(st.st_mode)) {
            std::array<char, 4096> target{};
            const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            // Set even when the target turns out to lie inside the root, and not cleared again
            // here, so the caller has to start with false.
            if (n > 0 && target[0] == '/') has_absolute_symlink = true;
            if (n > 0) entry.link_text.assign(target.data(), static_cast<std::size_t>(n));
            auto resolved = fs::canonical_path_blocking(path);
            if (!resolved)
                return std::unexpected(ModelImportError::filesystem(
                    fmt::format("resolve private model symlink: {}", resolved.error().text())));
            // The path is fully resolved by now, so this judges where a chain of links ends, not
            // the text of the first one.
            if (!fs::is_within(*resolved, root))
                return std::unexpected(ModelImportError::source_changed(
                    fmt::format("private model symlink {} escapes its source", relative)));
            struct stat target_st {};
            if (::stat(resolved->c_str(), &target_st) != 0)
                return std::unexpected(ModelImportError::filesystem(
                    fmt::format("inspect private model symlink target: {}", IoError::last_os_error().text())));
            // Links to folders are refused too, so the walk cannot be led into a loop through a
            // link.
            if (!S_ISREG(target_st.st_mode))
                return std::unexpected(ModelImportError::invalid(
                    fmt::format("private model symlink {} does not target a regular file", relative)));
            // Size, device and inode describe the target, since that is the file hash_entry will
            // open; relative_path keeps the link's own name.
            entry.data_path = std::move(*resolved);
            entry.size = static_cast<std::uint64_t>(target_st.st_size);
            entry.device = target_st.st_dev;
            entry.inode = target_st.st_ino;
            entry.is_link = true;
        } else {
            return std::unexpected(
                ModelImportError::invalid(fmt::format("unsupported private model entry {}", relative)));
        }
        // A private repository holds at most this many files; a larger
        // folder would publish metadata that no reader accepts.
        if (entries.size() >= kPrivateMaxFiles)
            return std::unexpected(ModelImportError::invalid(
                fmt::format("private model source exceeds the limit of {} files", kPrivateMaxFiles)));
        entries.push_back(std::move(entry));
    }
    return {};
}

// Tries all aliases in `nested` before looking at `top`: "n_head": 8 in `nested` wins over
// "num_attention_heads": 32 in `top`. A null `nested` is skipped.
std::optional<std::uint64_t> private_architecture_lookup(const bj::object* nested, const bj::object& top,
                                                         std::span<const std::string_view> aliases) {
    for (const bj::object* object : {nested, &top}) {
        if (object == nullptr) continue;
        for (auto alias : aliases) {
            const auto* value = object->if_contains(alias);
            if (!value) continue;
            // A value that is present but does not count, such as 0 or 32.0, does not end the
            // search; later aliases and then `top` are still tried.
            if (auto counted = architecture_value(*value)) return counted;
        }
    }
    return std::nullopt;
}

cache::PrivateModelArchitecture private_architecture_from_config(std::string_view text) {
    cache::PrivateModelArchitecture out;
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return out;
    const bj::object& top = parsed->get_object();
    const bj::object* nested = nullptr;
    // The first key holding an object wins. A null "text_config" is passed over and "llm_config"
    // is tried next.
    for (std::string_view key : {"text_config", "llm_config", "language_config"}) {
        const auto* value = top.if_contains(key);
        if (value && value->is_object()) {
            nested = &value->get_object();
            break;
        }
    }
    static constexpr std::array<std::string_view, 3> kHeads = {"num_attention_heads", "n_head", "num_heads"};
    static constexpr std::array<std::string_view, 3> kKvHeads = {"num_key_value_heads", "num_kv_heads", "n_head_kv"};
    static constexpr std::array<std::string_view, 5> kPositions = {"max_position_embeddings", "n_positions",
                                                                   "max_sequence_length", "seq_length", "n_ctx"};
    static constexpr std::array<std::string_view, 3> kHidden = {"hidden_size", "n_embd", "d_model"};
    static constexpr std::array<std::string_view, 3> kLayers = {"num_hidden_layers", "n_layer", "num_layers"};
    out.num_attention_heads = private_architecture_lookup(nested, top, kHeads);
    out.num_key_value_heads = private_architecture_lookup(nested, top, kKvHeads);
    // Also applies when the key is present but its value does not count: 32 attention heads and no
    // usable key-value count give 32 for both. It has to follow the attention lookup.
    if (!out.num_key_value_heads) out.num_key_value_heads = out.num_attention_heads;
    out.max_position_embeddings = private_architecture_lookup(nested, top, kPositions);
    out.hidden_size = private_architecture_lookup(nested, top, kHidden);
    out.num_hidden_layers = private_architecture_lookup(nested, top, kLayers);
    return out;
}

std::expected<PrivateContentProof, ModelImportError> hash_private_model(const std::string& source_folder,
                                                                        const ImportModelFolderPayload& request,
                                                                        const ImportOperation& operation,
                                                                        const ActivityReporter* reporter,
                                                                        const CheckpointHook& hook) {
    if (reporter) reporter->emit_phase(kHashingPrivatePhase);
    PrivateContentProof proof;
    if (auto walked =
            walk_private_source(source_folder, source_folder, 0, operation, proof.entries, proof.has_absolute_symlink);
        !walked)
        return std::unexpected(std::move(walked.error()));
    // The walk sorts names within one folder, which is not the order of full paths: it yields
    // "a/x" before "a.txt", yet '.' sorts before '/', so "a.txt" comes first here. The manifest
    // lists the files in this order.
    std::sort(proof.entries.begin(), proof.entries.end(),
              [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
    std::uint64_t total = 0;
    // Done before hashing, so an empty or oversized folder is refused without reading file
    // contents, and the progress total is known from the first block.
    if (auto checked = check_total(proof.entries, total); !checked) return std::unexpected(std::move(checked.error()));

    IoBuffer buffer(kPrivateReadBufferBytes);
    proof.manifest.version = 1;
    proof.manifest.files.reserve(proof.entries.size());
    for (auto& entry : proof.entries) {
        if (auto hashed = hash_entry(entry, buffer, operation, reporter, total, hook); !hashed)
            return std::unexpected(std::move(hashed.error()));
        proof.manifest.files.push_back({entry.relative_path, entry.sha256, entry.size});
    }
    proof.manifest.total_size = total;
    // Needs the digests of all files, so it can only follow the loop.
    proof.manifest.root_sha256 = weights::weights_root_sha256(proof.manifest.files);

    if (auto config = read_config_entry(proof.entries)) proof.architecture = private_architecture_from_config(*config);
    // The slug is optional in the payload and is dereferenced just below, so its absence has to
    // end the run here.
    if (!request.slug) return std::unexpected(ModelImportError::invalid("private import lost its slug"));
    proof.handle = fmt::format("crvn/{}", *request.slug);
    return proof;
}

}  // namespace corvane::model_import
