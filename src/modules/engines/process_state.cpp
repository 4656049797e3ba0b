/*
 * Records the live engine process groups in a state file and, in a later worker, uses that file to
 * end the groups left running. A save collects the workload table, encodes it as JSON and writes
 * it through a staged sibling. A reap reads the file, decodes it, signals the groups that still
 * match their record in /proc, first with SIGTERM and then with SIGKILL, and writes back an empty
 * list. Both coroutines hold the same save lock until they finish, so their reads and writes of
 * the file never interleave. File and /proc work runs on the blocking pool. The instance token
 * stamped into each write lets a reap recognise this worker's own file and leave its engines
 * running.
 */
#include "modules/engines/process_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "fs/file_io.h"
#include "json/decode.h"
#include "json/parse.h"
#include "json/write.h"
#include "modules/engines/container_registry.h"
#include "modules/engines/process_workloads.h"
#include "proc_stat.h"
#include "process_identity.h"
#include "rt/blocking.h"

namespace corvane::engines {

namespace asio = boost::asio;

namespace {

// Reads through the 64-bit reader and narrows only after a range check, so 2147483648 is reported
// as an invalid i32 instead of wrapping to a negative group id.
std::expected<std::int32_t, json::Error> read_i32(json::Input in) {
    auto wide = json::read_i64(in);
    if (!wide) return std::unexpected(std::move(wide.error()));
    if (*wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(json::invalid_value(in, "i32"));
    return static_cast<std::int32_t>(*wide);
}

std::expected<PersistedProcess, json::Error> decode_process(json::Input in) {
    PersistedProcess p;
    // The struct starts with the default host; clearing it means the decoded host can only come
    // from the file.
    p.host.clear();
    auto e = json::read_record(
        in, {.name = "PersistedProcess", .positional = true},
        {{"workload_id", json::Presence::required, json::into(p.workload_id, json::read_string)},
         {"pgid", json::Presence::required, json::into(p.pgid, read_i32)},
         {"host", json::Presence::required, json::into(p.host, json::read_string)},
         {"port", json::Presence::required, json::into(p.port, json::read_u16)},
         {"engine", json::Presence::required, json::into(p.engine, json::read_string)},
         {"engine_image", json::Presence::required, json::into(p.engine_image, json::read_string)},
         {"gpu_ids", json::Presence::optional,
          json::into(p.gpu_ids, [](json::Input v) { return json::read_array(v, json::read_u32); })},
         {"leader_start_ticks", json::Presence::optional, json::into_optional(p.leader_start_ticks, json::read_u64)}});
    return json::finish(std::move(e), std::move(p));
}

// The field `index` after the ") " that closes the command name.
std::optional<std::string_view> stat_field(std::string_view stat_text, int index) {
    // Searches from the right because a command name may itself contain ") ". In "7 (a) b) S 1 42"
    // the last match leaves "S 1 42", so index 0 is "S", index 1 is "1" and index 2 is "42".
    const std::size_t close = stat_text.rfind(") ");
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat_text.substr(close + 2);
    for (int at = 0;; ++at) {
        // Trimming on each pass drops the separator left by the previous field and the newline at
        // the end of the text, so an index past the last field finds an empty rest and yields
        // none.
        rest = text::trim(rest);
        if (rest.empty()) return std::nullopt;
        std::size_t end = 0;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t' && rest[end] != '\n') ++end;
        if (at == index) return rest.substr(0, end);
        rest.remove_prefix(end);
    }
}

// Accepts the text only when the whole of it is one number that fits T. Empty text, "12a" and an
// overflowing value give none, and so does "-1" for an unsigned T.
template <class T>
std::optional<T> decimal(std::string_view text) {
    T value{};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Walks the process directories until one reports `pgid` as its group. The leader need not be
// alive: any remaining member counts. An unreadable `proc_root` gives false, which makes the
// caller leave the group alone.
bool group_has_member_blocking(std::int32_t pgid, const std::filesystem::path& proc_root) {
    DIR* dir = ::opendir(proc_root.c_str());
    if (!dir) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        // Only entries with numeric names are processes; this skips ".", "self", "meminfo" and the
        // like.
        if (!decimal<std::uint32_t>(name)) continue;
        const auto stat = read_proc_text_blocking((proc_root / name / "stat").string());
        // A process can end between the directory listing and this read, so a missing stat file
        // just moves on to the next entry.
        if (!stat) continue;
        // After the command name come the state, the parent pid and the process group, hence index
        // 2.
        const auto pgrp = stat_field(*stat, 2);
        if (pgrp && decimal<std::int64_t>(*pgrp) == pgid) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// The "btime" line of the stat file holds the boot time in seconds since the epoch. Process start
// times count from boot, so this is needed to place them on the wall clock. A missing or malformed
// line gives none.
std::optional<std::int64_t> boot_time_seconds_blocking(const std::filesystem::path& proc_root) {
    const auto stat = read_proc_text_blocking((proc_root / "stat").string());
    if (!stat) return std::nullopt;
    std::string_view rest = *stat;
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        // On a last line without a newline `eol` is npos, and substr then takes the whole rest;
        // the loop ends after checking it.
        const std::string_view line = rest.substr(0, eol);
        if (line.starts_with("btime ")) return decimal<std::int64_t>(text::trim(line.substr(6)));
        if (eol == std::string_view::npos) break;
        rest.remove_prefix(eol + 1);
    }
    return std::nullopt;
}

// The file's text with the modification time of the same open file. The time is the upper limit
// for a leader's start when an entry carries no start ticks.
struct ReadState {
    std::string text;
    std::chrono::system_clock::time_point mtime;
};

// None: no file, nothing to reap.
// Blocking: file I/O.
std::expected<std::optional<ReadState>, std::string> read_trusted_state_blocking(const std::filesystem::path& path) {
    // O_NOFOLLOW makes a link at the last path component fail with ELOOP, which gets its own
    // message below. O_NONBLOCK keeps the open from hanging when the path is a FIFO without a
    // writer, so that the regular-file test can refuse it.
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) return std::unexpected(fmt::format("{} is a symbolic link", path.string()));
        return std::unexpected(IoError::last_os_error(fmt::format("open {}", path.string())).text());
    }
    // Examines the open descriptor, not the path, so the checks below apply to the very file that
    // is then read, even if the path is replaced in between.
    auto st = fs::fstat_fd(fd.get());
    if (!st) return std::unexpected(st.error().text());
    if (!S_ISREG(st->st_mode)) return std::unexpected(fmt::format("{} is not a regular file", path.string()));
    if (!fs::owned_by_root_or_euid(*st))
        return std::unexpected(fmt::format("{} is not owned by root or the effective user", path.string()));
    if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(fmt::format("{} is writable by group or others", path.string()));
    auto text = fs::read_fd(fd.get());
    if (!text) return std::unexpected(text.error().text());
    const auto mtime =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec)));
    return ReadState{std::move(*text), mtime};
}

// Blocking: file I/O.
std::expected<void, IoError> write_state_blocking(const std::filesystem::path& state_file, const std::string& bytes,
                                                  fs::AtomicWriteStep* step) {
    // Mode 0600 keeps the file acceptable to read_trusted_state_blocking, which refuses one
    // writable by group or others. The parent is not created here: a save creates it beforehand,
    // and a reap has just read the file from it.
    return fs::atomic_write(
        state_file, bytes,
        fs::AtomicWriteOptions{
            .mode = 0600,
            .staged_path = process_state_staged_path(state_file, static_cast<std::uint32_t>(::getpid())),
            .create_parent = false,
            .failed_step = step,
        });
}

std::string io_text(const rt::JoinError& e) { return std::string(e.message); }

// Signals every listed group that is still the recorded engine's.
// Blocking: reads /proc.
std::size_t signal_listed_groups_blocking(const std::vector<PersistedProcess>& workloads, int signal,
                                          std::chrono::system_clock::time_point mtime,
                                          const std::filesystem::path& proc_root) {
    std::size_t signalled = 0;
    for (const PersistedProcess& w : workloads) {
        if (w.pgid < 1) continue;
        // Each group is checked right before its own signal, not all of them up front, to keep
        // short the time in which an id could change hands.
        if (!reap_group_is_recorded_engine_blocking(w.pgid, w.leader_start_ticks, mtime, proc_root)) continue;
        ::kill(-w.pgid, signal);
        // Counts the groups that passed the check, whatever kill returned. The reap uses a nonzero
        // count to decide whether a pause and a SIGKILL round are needed.
        ++signalled;
    }
    return signalled;
}

}  // namespace

// Keys are inserted in the order the file documents, and the JSON object keeps that order. An
// absent token or start time is left out, not written as null, while "gpu_ids" is written even
// when empty.
std::string encode_process_state(const PersistedProcessState& state) {
    boost::json::object root;
    root["supervisor_pid"] = state.supervisor_pid;
    if (state.supervisor_instance_token) root["supervisor_instance_token"] = *state.supervisor_instance_token;
    boost::json::array workloads;
    for (const PersistedProcess& w : state.workloads) {
        boost::json::object o;
        o["workload_id"] = w.workload_id;
        o["pgid"] = w.pgid;
        o["host"] = w.host;
        o["port"] = w.port;
        o["engine"] = w.engine;
        o["engine_image"] = w.engine_image;
        o["gpu_ids"] = boost::json::array(w.gpu_ids.begin(), w.gpu_ids.end());
        if (w.leader_start_ticks) o["leader_start_ticks"] = *w.leader_start_ticks;
        workloads.push_back(std::move(o));
    }
    root["workloads"] = std::move(workloads);
    return json::to_compact(root);
}

// The inverse of encode_process_state. A missing token stays none, which a reap treats as another
// worker's file; one workload that fails to decode fails the document, so no partial list is acted
// on.
std::expected<PersistedProcessState, json::Error> decode_process_state(std::string_view text) {
    auto doc = json::parse_document(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    const json::Input in(*doc);
    PersistedProcessState state;
    auto e = json::read_record(
        in, {.name = "PersistedProcessState", .positional = true},
        {{"supervisor_pid", json::Presence::required, json::into(state.supervisor_pid, json::read_u32)},
         {"supervisor_instance_token", json::Presence::positional,
          json::into_optional(state.supervisor_instance_token, json::read_string)},
         {"workloads", json::Presence::required,
          json::into(state.workloads, [](json::Input v) { return json::read_array(v, decode_process); })}});
    return json::finish(std::move(e), std::move(state));
}

std::filesystem::path process_state_file_path(const std::filesystem::path& runtime_dir) {
    return runtime_dir / kProcessStateFileName;
}

std::filesystem::path process_state_staged_path(const std::filesystem::path& state_file, std::uint32_t pid) {
    std::filesystem::path staged = state_file;
    // For worker 42, "process-workloads.json" becomes "process-workloads.tmp-42". It stays in the
    // same directory, so the rename over the state file does not cross filesystems.
    staged.replace_extension(fmt::format("tmp-{}", pid));
    return staged;
}

const std::string& supervisor_instance_token_current() { return process_start_token(); }

bool reap_group_is_recorded_engine_blocking(std::int32_t pgid, std::optional<std::uint64_t> leader_start_ticks,
                                            std::chrono::system_clock::time_point file_mtime,
                                            const std::filesystem::path& proc_root) {
    // Without a member there is nothing to signal, so this is settled before the leader's identity
    // is looked at.
    if (pgid < 1 || !group_has_member_blocking(pgid, proc_root)) return false;
    const auto leader = process_start_ticks(pgid, proc_root);
    if (!leader) return true;
    // Recorded ticks decide alone: a process that reused the pid has a different start time, and
    // the file's modification time is not consulted.
    if (leader_start_ticks) return *leader == *leader_start_ticks;
    const auto boot = boot_time_seconds_blocking(proc_root);
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    // Without a boot time or tick rate the start cannot be dated, so the answer is no and the
    // group is not signalled.
    if (!boot || ticks_per_second <= 0) return false;
    // Boot time plus ticks over the tick rate. With boot at 1000 s, 25000 ticks and 100 ticks per
    // second the leader started at 1250 s: a file modified at 1300 s can have recorded it, one
    // modified at 1200 s cannot.
    const auto started = std::chrono::system_clock::time_point(std::chrono::seconds(*boot)) +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(*leader) / ticks_per_second));
    return started <= file_mtime;
}

asio::awaitable<std::expected<void, ProcessRuntimeError>> process_state_save(std::filesystem::path state_file) {
    auto locking = process_state_save_lock().lock();
    // Taken before the table is collected, not just before the write. Otherwise a save holding an
    // older snapshot could write last and undo a newer one. The guard lives until the coroutine
    // returns, so it covers the blocking job too.
    auto save_guard = co_await std::move(locking);
    auto collecting = process_workloads_persisted(state_file);
    std::vector<PersistedProcess> workloads = co_await std::move(collecting);
    // Owns the path and the workloads because it runs on another thread. It is mutable so that the
    // workloads can be moved into the state; a const capture would be copied.
    auto job = [state_file = std::move(state_file),
                workloads = std::move(workloads)]() mutable -> std::expected<void, ProcessRuntimeError> {
        const PersistedProcessState state{.supervisor_pid = static_cast<std::uint32_t>(::getpid()),
                                          .supervisor_instance_token = supervisor_instance_token_current(),
                                          .workloads = std::move(workloads)};
        const std::string bytes = encode_process_state(state);
        // A bare file name has no parent path, and then there is no directory to create.
        if (state_file.has_parent_path()) {
            std::error_code ec;
            std::filesystem::create_directories(state_file.parent_path(), ec);
            if (ec)
                return std::unexpected(ProcessRuntimeError::io(
                    fmt::format("create process state directory: {}",
                                IoError::from_errno(ec.value(), state_file.parent_path().string()).text())));
        }
        // Filled in by the atomic write when it fails. Failures at the rename or the parent flush
        // are reported as "commit", earlier ones as "write".
        fs::AtomicWriteStep step = fs::AtomicWriteStep::Stage;
        auto written = write_state_blocking(state_file, bytes, &step);
        if (written) return {};
        const bool committing = step == fs::AtomicWriteStep::Rename || step == fs::AtomicWriteStep::FlushParent;
        return std::unexpected(ProcessRuntimeError::io(fmt::format(
            "{}: {}", committing ? "commit process state" : "write process state", written.error().text())));
    };
    auto writing = rt::blocking(std::move(job), [](const rt::JoinError& e) {
        return ProcessRuntimeError::io(fmt::format("write process state: {}", io_text(e)));
    });
    co_return co_await std::move(writing);
}

asio::awaitable<std::expected<void, ProcessRuntimeError>> process_workloads_reap(std::filesystem::path state_file,
                                                                                 ProcessSupervision supervision) {
    // Held for the whole reap: two launches reaping at once would otherwise
    // both clear the file, the later one erasing what the earlier one's launch
    // had saved in between.
    auto locking = process_state_save_lock().lock();
    auto save_guard = co_await std::move(locking);

    // Copies the path, since the clearing job at the end needs it again. Computing the token here,
    // on the blocking pool, means the later call on the async thread finds it ready.
    auto read_job = [state_file] {
        (void)supervisor_instance_token_current();  // its first call reads /proc
        return read_trusted_state_blocking(state_file);
    };
    auto reading = rt::spawn_blocking(std::move(read_job));
    auto read = co_await std::move(reading);
    // The result has three layers, peeled in turn: the job itself failed, the file was refused or
    // unreadable, or there is no file. Only the last is a success.
    if (!read)
        co_return std::unexpected(
            ProcessRuntimeError::io(fmt::format("read process state: {}", io_text(read.error()))));
    if (!*read)
        co_return std::unexpected(ProcessRuntimeError::io(fmt::format("read process state: {}", read->error())));
    if (!**read) co_return std::expected<void, ProcessRuntimeError>{};
    const ReadState file = std::move(***read);

    // An unparsable file ends the reap before anything is signalled, and the file is left as it
    // was.
    auto parsed = decode_process_state(file.text);
    if (!parsed)
        co_return std::unexpected(
            ProcessRuntimeError::other(fmt::format("parse process state: {}", parsed.error().to_string())));
    const std::string& own = supervisor_instance_token_current();
    // A matching token means the listed engines belong to this running worker, so they must not be
    // signalled. The token is compared instead of the supervisor pid because a pid can be reused
    // after a restart, while the token also holds the start time.
    if (parsed->supervisor_instance_token && *parsed->supervisor_instance_token == own)
        co_return std::expected<void, ProcessRuntimeError>{};

    // Shared and const, so the SIGTERM job, the SIGKILL job and the registry loop read one list
    // without copying it.
    auto workloads = std::make_shared<const std::vector<PersistedProcess>>(std::move(parsed->workloads));
    auto term_job = [workloads, mtime = file.mtime, proc_root = supervision.proc_root] {
        return signal_listed_groups_blocking(*workloads, SIGTERM, mtime, proc_root);
    };
    auto terminating = rt::spawn_blocking(std::move(term_job));
    auto terminated = co_await std::move(terminating);
    // When no group was signalled, both the pause and the second round are skipped, so a launch
    // with nothing left behind is not delayed.
    if (terminated && *terminated > 0) {
        auto pausing = supervision.clock->sleep_for(kReapKillDelay);
        co_await std::move(pausing);
        // Checked again: a group that ended meanwhile may have freed its id.
        auto kill_job = [workloads, mtime = file.mtime, proc_root = supervision.proc_root] {
            return signal_listed_groups_blocking(*workloads, SIGKILL, mtime, proc_root);
        };
        auto killing = rt::spawn_blocking(std::move(kill_job));
        auto killed = co_await std::move(killing);
        (void)killed;
    }
    // Covers the listed workloads that held GPUs, including those whose group was already gone and
    // got no signal. Each is registered first and then marked as ended.
    for (const PersistedProcess& w : *workloads) {
        if (w.gpu_ids.empty()) continue;
        const std::vector<std::int64_t> ids(w.gpu_ids.begin(), w.gpu_ids.end());
        container_registry_register(w.workload_id, ids, true);
        container_registry_mark_ended(w.workload_id, *supervision.clock);
    }

    // Stamped with this worker's token, so a second reap in the same worker stops at the token
    // comparison. It is written only after the signalling: if the worker dies earlier, the old
    // list is still there for the next one.
    const PersistedProcessState cleared{
        .supervisor_pid = static_cast<std::uint32_t>(::getpid()), .supervisor_instance_token = own, .workloads = {}};
    std::string bytes = encode_process_state(cleared);
    // Through the staged file and a rename like every save: a crash in the
    // middle must not leave an empty file that every later launch would
    // refuse to parse.
    auto clear_job = [state_file = std::move(state_file),
                      bytes = std::move(bytes)]() -> std::expected<void, ProcessRuntimeError> {
        // No step is requested, because every failure here is reported under the same "clear
        // process state" text.
        auto written = write_state_blocking(state_file, bytes, nullptr);
        if (!written)
            return std::unexpected(
                ProcessRuntimeError::io(fmt::format("clear process state: {}", written.error().text())));
        return {};
    };
    auto clearing = rt::blocking(std::move(clear_job), [](const rt::JoinError& e) {
        return ProcessRuntimeError::io(fmt::format("clear process state: {}", io_text(e)));
    });
    co_return co_await std::move(clearing);
}

}  // namespace corvane::engines
