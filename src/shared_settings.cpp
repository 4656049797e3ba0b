/*
 * Turns environment variables, process facts and embedded constants into settings, and builds the
 * cache names and paths derived from them. The connection limits, the process token and the
 * compiled pattern sit in function-local statics, so the first call fixes each for the life of the
 * process, while the port is read afresh on every call. Parsing and formatting are kept in
 * functions that take their input as arguments, with thin wrappers that fetch the real
 * environment, clock or process data. Bad settings fall back to defaults; only a pattern that does
 * not compile panics.
 */
#include "shared_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.h"
#include "build_constants.h"
#include "config.h"
#include "fatal_hook.h"
#include "fs/file_io.h"
#include "log.h"
#include "proc_stat.h"

namespace corvane {

namespace {

std::size_t limit_from_env(const char* variable, std::size_t fallback, std::size_t ceiling) {
    const auto value = env_utf8(variable);
    return listener_connection_limit(variable, value ? std::optional<std::string_view>(*value) : std::nullopt, fallback,
                                     ceiling);
}

std::uint64_t epoch_nanos() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge number.
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

// Out-of-range values are replaced by the fallback, not clamped: with fallback 256 and ceiling
// 4096, "4096" is accepted but "0" and "5000" both give 256.
std::size_t listener_connection_limit(std::string_view variable, std::optional<std::string_view> value,
                                      std::size_t fallback, std::size_t ceiling) {
    if (!value) return fallback;
    if (const auto parsed = parse_decimal<std::size_t>(*value); parsed && *parsed >= 1 && *parsed <= ceiling)
        return *parsed;
    // The rejected value itself is not logged: it may be anything.
    CRVN_WARN("corvane_worker::gateway::serve", "invalid listener connection limit; using default",
              {"variable", variable}, {"default", fallback}, {"ceiling", ceiling});
    return fallback;
}

std::size_t model_transfer_max_connections() {
    static const std::size_t limit = limit_from_env("CRVN_MODEL_TRANSFER_MAX_CONNS", 64, 1024);
    return limit;
}

std::size_t data_gateway_max_connections() {
    static const std::size_t limit = limit_from_env("CRVN_DATA_GATEWAY_MAX_CONNS", 256, 4096);
    return limit;
}

// Port 0 is refused like unparsable text, and unlike the connection limits the fallback is silent.
std::uint16_t model_transfer_port_from_env() {
    constexpr std::uint16_t fallback = 8301;
    const auto value = env_utf8("CRVN_MODEL_TRANSFER_PORT");
    if (!value) return fallback;
    const auto parsed = parse_decimal<std::uint16_t>(*value);
    if (!parsed || *parsed == 0) return fallback;
    return *parsed;
}

// Start ticks tell apart two processes that got the same pid in turn: pid 42 started at tick 9000
// gives "42:9000".
std::string make_process_start_token(long pid, std::optional<std::string_view> stat_text,
                                     std::uint64_t fallback_nanos) {
    if (stat_text) {
        if (auto ticks = stat_start_ticks(*stat_text)) return fmt::format("{}:{}", pid, *ticks);
    }
    return fmt::format("{}:{}", pid, fallback_nanos);
}

const std::string& process_start_token() {
    // Must be computed once: on the clock fallback, a second evaluation would give the same
    // process a different token.
    static const std::string token = [] {
        const auto stat = read_proc_text_blocking("/proc/self/stat");
        return make_process_start_token(static_cast<long>(::getpid()),
                                        stat ? std::optional<std::string_view>(*stat) : std::nullopt, epoch_nanos());
    }();
    return token;
}

const re2::RE2& oom_regex() {
    static const re2::RE2* compiled = [] {
        // Never freed, so the reference stays valid even while other statics are being destroyed
        // at exit.
        auto* re = new re2::RE2(re2::StringPiece(kOomPattern.data(), kOomPattern.size()), re2::RE2::Quiet);
        if (!re->ok()) panic("static OOM regex");
        return re;
    }();
    return *compiled;
}

std::optional<std::string> signing_key_from_text(std::string_view embedded) {
    const std::string_view key = text::trim(embedded);
    if (key.empty()) return std::nullopt;
    return std::string(key);
}

std::optional<std::string> update_signing_public_key() { return signing_key_from_text(embedded_update_public_key()); }

// "org/model" becomes "models--org--model". The mapping cannot be reversed, since a "--" already
// in the id looks the same as a replaced slash.
std::string hf_repo_folder_name(std::string_view repo_id) {
    std::string out = "models--";
    for (char c : repo_id) {
        if (c == '/')
            out += "--";
        else
            out.push_back(c);
    }
    return out;
}

std::string hub_snapshot_path(std::string_view repo_id, std::string_view revision, std::string_view file) {
    return fmt::format("hub/{}/snapshots/{}/{}", hf_repo_folder_name(repo_id), revision, file);
}

std::string fnv1a64_hex(std::string_view data) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // The bytes must be unsigned: a sign-extended char above 0x7f would flip the upper bits of the
    // hash.
    for (unsigned char c : data) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}", hash);
}

// Hashing gives a fixed-length name without the slashes an image reference may contain.
std::filesystem::path image_use_marker_path(const std::filesystem::path& base, std::string_view image_ref) {
    return base / "image-use" / fnv1a64_hex(image_ref);
}

// Best effort: directory and write errors are both dropped, so callers cannot tell whether the
// marker was written.
void image_use_mark(const std::filesystem::path& base, std::string_view image_ref) {
    const auto path = image_use_marker_path(base, image_ref);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // The staging name is this write's own, so concurrent marks never share it.
    static std::atomic<std::uint64_t> counter{0};
    // The pid separates processes and the counter separates calls within one, as in
    // "<hash>.42.0.tmp" for the first.
    const std::filesystem::path staged = fmt::format("{}.{}.{}.tmp", path.string(), ::getpid(), counter.fetch_add(1));
    (void)fs::atomic_write(path, image_ref,
                           {.mode = 0644, .staged_path = staged, .create_parent = false, .require_parent_sync = false});
}

}  // namespace corvane
