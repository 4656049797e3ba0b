/*
 * Replaces the manifest's docker container with a newly created one and brings the previous one
 * back when the new one fails. Both entry points check the manifest, take the lock and hold it
 * until they return; an update also pulls the image first. The apply then prepares paths and
 * secrets, renames the live container aside, creates and starts its successor and waits for its
 * health. Success removes the container set aside, while failure parks the new one under a third
 * name and restores the old. Every docker step is a run of the command line tool, judged by its
 * exit and output.
 */
#include "modules/appcontainer/apply.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "base/io_error.h"
#include "base/text.h"
#include "base/utf8.h"
#include "child_run.h"
#include "fs/fd.h"
#include "fs/file_io.h"
#include "modules/appcontainer/health_probe.h"
#include "modules/host_paths/host_path.h"

namespace corvane::appcontainer {
// Named, so a unity build's neighbours in this namespace cannot collide.
namespace apply_steps {
namespace {

namespace bj = boost::json;
using Env = std::vector<std::pair<std::string, std::string>>;

// Checked before each attempt, not during one, so a slow inspection or probe can end after the
// window. With a pause of one second between attempts, the real clock allows at most 60 of them.
constexpr std::chrono::seconds kHealthWindow{60};
constexpr std::chrono::seconds kHealthPause{1};

// ---- docker runs ----------------------------------------------------------

struct DockerRun {
    // False both when the tool could not be started and when its run did not succeed; callers need
    // not tell these apart, as err carries the text either way.
    bool ok = false;
    std::string out;
    // The tool's standard error, or why it could not be started.
    std::string err;
    // Docker's and the container's bytes end up in a JSON reply, which must
    // be valid UTF-8 or the whole reply is refused.
    std::string message() const { return text::utf8_lossy(text::trim(err)); }
};

// Runs docker with the given arguments and waits for it to end. A tool that cannot be started
// comes back as an ordinary failed run, so callers test only ok. Cleanup steps such as "rm -f"
// ignore the result, and the caller goes on whatever came of them.
DockerRun docker(std::vector<std::string> args, Env extra_env = {}) {
    args.insert(args.begin(), "docker");
    // Pulls and health-checked starts take as long as they take, and an
    // inspection's JSON is read whole.
    auto run = child_run_blocking(
        args, {.deadline = std::nullopt, .output_cap = std::nullopt, .extra_env = std::move(extra_env)});
    if (!run) return {.ok = false, .out = {}, .err = std::move(run.error())};
    return {.ok = run->success(), .out = std::move(run->out), .err = std::move(run->err)};
}

// ---- inspection -------------------------------------------------------------

struct Inspection {
    // The defaults matter: wait_healthy uses an empty Inspection when none can be had, and "not
    // running" with a blank status matches none of its verdicts.
    bool running = false;
    std::string status;
    // Absent when the container has no healthcheck, as docker then reports no Health object.
    std::optional<std::string> health;
    std::optional<std::string> address;
    // Docker's top-level Image is the image's ID, not the reference the manifest names.
    std::optional<std::string> image;
};

// Passes null through, so lookups can be chained without a check at each level: a missing "State"
// makes every member below it missing too. The pointer leads into the parsed document, which must
// outlive it.
const bj::value* member(const bj::value* v, std::string_view key) {
    if (v == nullptr || !v->is_object()) return nullptr;
    return v->as_object().if_contains(key);
}

// A member of another type, JSON null included, reads as absent. The text is copied, so it may
// outlive the document.
std::optional<std::string> text_member(const bj::value* v, std::string_view key) {
    const bj::value* m = member(v, key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return std::string(m->as_string());
}

// Docker writes an empty string where a container has no address; this turns it into "none", so
// that it cannot end up as a probe's host.
std::optional<std::string> nonblank(std::optional<std::string> s) {
    if (s && s->empty()) return std::nullopt;
    return s;
}

// None when the run fails (no such container) or prints something that is
// not an inspection.
std::optional<Inspection> inspect(const std::string& name) {
    const auto run = docker({"inspect", name});
    if (!run.ok) return std::nullopt;
    boost::system::error_code ec;
    const bj::value parsed = bj::parse(run.out, ec);
    // Docker prints an array with one element per name asked for. One name was given, so only the
    // first element is read.
    if (ec || !parsed.is_array() || parsed.as_array().empty() || !parsed.as_array()[0].is_object())
        return std::nullopt;
    const bj::value* first = &parsed.as_array()[0];
    const bj::value* state = member(first, "State");
    Inspection out;
    if (const bj::value* running = member(state, "Running"); running != nullptr && running->is_bool())
        out.running = running->as_bool();
    out.status = text_member(state, "Status").value_or("");
    out.health = text_member(member(state, "Health"), "Status");
    const bj::value* settings = member(first, "NetworkSettings");
    // The first network with an address wins. Those without one are passed over, and the older
    // top-level field is asked only if none had any.
    if (const bj::value* networks = member(settings, "Networks"); networks != nullptr && networks->is_object()) {
        for (const auto& entry : networks->as_object()) {
            if (auto ip = nonblank(text_member(&entry.value(), "IPAddress"))) {
                out.address = std::move(ip);
                break;
            }
        }
    }
    if (!out.address) out.address = nonblank(text_member(settings, "IPAddress"));
    out.image = text_member(first, "Image");
    return out;
}

// JSON null stands for "no such container", so "exists" is true whenever there is an object.
// Health and image are present as null when unknown, which keeps the keys the same in each reply.
bj::value inspection_json(const std::optional<Inspection>& info) {
    if (!info) return nullptr;
    bj::object out;
    out["exists"] = true;
    out["running"] = info->running;
    out["status"] = info->status;
    out["health"] = info->health ? bj::value(*info->health) : bj::value(nullptr);
    out["image"] = info->image ? bj::value(*info->image) : bj::value(nullptr);
    return out;
}

// ---- health -----------------------------------------------------------------

std::optional<std::uint16_t> port_number(const std::map<std::string, std::string>& env, const std::string& name) {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    const std::string& s = it->second;
    std::uint16_t port = 0;
    // The whole text must be one number that fits 16 bits: "8080" gives 8080, while "8080 ", "+80"
    // and "70000" give nothing, and the caller goes on to its next choice.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return port;
}

// The port as the container will see it in its environment. A worker without the variable gets
// 8001. In other modes CRVN_PORT comes before PORT and 8080 is last; a CRVN_PORT that does not
// parse falls through to PORT. Only the manifest's env is searched, not the values read from
// secret files.
std::uint16_t health_probe_port(const manifest::Manifest& m) {
    if (m.mode == "worker") return port_number(m.env, "CRVN_WORKER_HEALTH_PORT").value_or(8001);
    if (auto p = port_number(m.env, "CRVN_PORT")) return *p;
    return port_number(m.env, "PORT").value_or(8080);
}

// The text is the reply's note when healthy and the reason in the error when not.
struct HealthOutcome {
    bool healthy = false;
    std::string text;
};

// Polls until something settles the matter: an exited container or docker's own verdict first,
// then an HTTP 200 from the probe. When the window closes without any of these, the decision rests
// on whether the container was still running and had not been seen restarting.
HealthOutcome wait_healthy(const manifest::Manifest& m, const std::string& live, const ApplyEnv& env) {
    // An unset function in the environment means the real clock or a real sleep. A caller that
    // replaces one should replace both, or the window and the pauses no longer measure the same
    // time.
    const auto now = [&env] { return env.now ? env.now() : std::chrono::steady_clock::now(); };
    const auto pause = [&env](std::chrono::milliseconds d) {
        if (env.sleep)
            env.sleep(d);
        else
            std::this_thread::sleep_for(d);
    };
    const std::uint16_t port = health_probe_port(m);
    const bool host_network = m.network_mode == "host";
    const auto began = now();
    std::string last = "no health probe was made";
    bool running_at_last = false;
    bool seen_restarting = false;
    while (now() - began < kHealthWindow) {
        // A container that cannot be inspected this time is neither exited
        // nor healthy: on the host network the probe still has its address.
        const Inspection info = inspect(live).value_or(Inspection{});
        running_at_last = info.running;
        // Ends the wait early. A container that docker keeps restarting usually shows "restarting"
        // here instead, which is recorded further down and counts against it at the end.
        if (info.status == "exited" || info.status == "dead")
            return {false, fmt::format("container exited (status: {})", info.status)};
        // While docker's check is still "starting", or there is none, neither line matches and the
        // HTTP probe decides. A 200 can thus accept a container before docker's own check has.
        if (info.health == "healthy") return {true, "docker healthcheck: healthy"};
        if (info.health == "unhealthy") return {false, "docker healthcheck reports unhealthy"};
        // Only a probe's outcome is an observation; an attempt without an
        // address keeps the last one made.
        const std::optional<std::string> host =
            host_network ? std::optional<std::string>("127.0.0.1") : info.address;
        if (host) {
            auto probed = probe_health(*host, port);
            if (probed.status == 200) return {true, fmt::format("HTTP 200 on {}:{}/health", *host, port)};
            last = std::move(probed.observation);
        }
        // Once set it stays set: a container caught restarting may be up again at the last look,
        // and must not pass as merely slow to answer.
        seen_restarting = seen_restarting || info.status == "restarting";
        pause(kHealthPause);
    }
    // A container that stayed up but never answered is accepted, with the last probe's outcome in
    // the note. For example, one that runs for the whole window while its port refuses connections
    // is kept, but one seen restarting even once is reported as timed out after 60s.
    if (running_at_last && !seen_restarting)
        return {true, fmt::format("running but health probe inconclusive ({}); accepted as up", last)};
    return {false, fmt::format("timed out after {}s ({})", kHealthWindow.count(), last)};
}

// ---- setting containers aside and back ---------------------------------------

std::string log_tail(const std::string& live) {
    // Docker replays the container's two streams on its own two, so both are joined: all of the
    // standard output first, then all of the standard error, not in the order written. If the logs
    // cannot be read, docker's complaint takes their place.
    auto run = docker({"logs", "--tail", "40", live});
    return text::utf8_lossy(run.out + run.err);
}

// Leaves the failed container stopped under the failed name for inspection;
// when it cannot be renamed it is removed so the live name is free again.
std::string park(const std::string& live, const std::string& failed) {
    // Either way the live name must be free afterwards, since restore renames the previous
    // container back to it. The failed name was cleared at the start of the apply, so the rename
    // normally finds it unused.
    docker({"stop", live});
    if (docker({"rename", live, failed}).ok)
        return fmt::format("\nthe failed container is kept, stopped, as {} — full log: docker logs {}", failed,
                           failed);
    docker({"rm", "-f", live});
    return {};
}

// What stood under the live name before this apply, recorded before the rename, as restore can no
// longer learn it by that name.
struct Previous {
    bool exists = false;
    bool was_running = false;
};

// Undoes the setting aside. The live name must be free by now: after a failed create nothing holds
// it, and after a failed start or health check park has to run first. A container that was stopped
// before stays stopped, and starting one that still runs changes nothing.
void restore(const Previous& previous, const std::string& old_name, const std::string& live) {
    if (!previous.exists) return;
    docker({"rename", old_name, live});
    if (previous.was_running) docker({"start", live});
}

// ---- checks before any run ------------------------------------------------------

struct Checked {
    // The container name with surrounding blanks trimmed; the "-old" and "-failed" names are built
    // from it too.
    std::string live;
};

// Judged before anything is run, so a manifest docker would misread never
// reaches it.
std::expected<Checked, std::string> check_manifest(const manifest::Manifest& m) {
    auto live = manifest::manifest_validate_app_container(m);
    if (!live) return std::unexpected(live.error());
    // Docker reads an argument with a leading dash as an option, so a container called "-f" would
    // change what "rm" or "rename" does instead of naming its target. The image is held to the
    // same rule below.
    if (live->starts_with('-')) return std::unexpected(std::string("manifest.containerName is not a container name"));
    const std::string_view image = text::trim(m.image);
    if (image.empty()) return std::unexpected(std::string("manifest has no app container image"));
    if (image.starts_with('-')) return std::unexpected(std::string("manifest.image is not an image reference"));
    return Checked{std::move(*live)};
}

// The code's value is taken as an errno, which holds for the filesystem calls here on a POSIX
// system.
std::string error_code_text(const std::error_code& ec) {
    return IoError::from_errno(ec.value()).text();
}

// The data root is created when missing, but a cache disk must already be there. Docker would make
// a missing host directory for a "-v" mount by itself, and a disk that is not mounted would go
// unnoticed.
std::expected<void, std::string> prepare_host_paths(const manifest::Manifest& m) {
    const std::string data_root(text::trim(m.data_root));
    std::error_code ec;
    std::filesystem::create_directories(data_root, ec);
    if (ec) return std::unexpected(fmt::format("cannot create dataRoot {}: {}", data_root, error_code_text(ec)));
    if (auto ok = host_paths::host_path_value_parse(data_root); !ok) return std::unexpected(ok.error());
    for (const auto& disk : m.cache_disks) {
        const std::string host(text::trim(disk.host_path));
        // An error while looking, such as a parent that may not be searched, also reads as "does
        // not exist"; the code in ec is not reported.
        if (host.empty() || !std::filesystem::exists(host, ec))
            return std::unexpected(fmt::format("cache disk path does not exist: {} (is the disk mounted?)", host));
        if (auto ok = host_paths::host_path_value_parse(host); !ok) return std::unexpected(ok.error());
    }
    return {};
}

// A name docker would split or the environment could not hold is not one.
bool variable_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The values stay out of every command line: they reach docker through its
// own environment and the container through "-e NAME".
std::expected<Env, std::string> read_secrets(const manifest::Manifest& m) {
    // Stops at the first file that cannot be used, so the result holds a value for each reference
    // or there is none at all, apart from the one exception below.
    Env out;
    for (const auto& [name, file] : m.secrets_ref) {
        if (!variable_name(name))
            return std::unexpected(fmt::format("cannot read secret files: \"{}\" is not a variable name", name));
        auto bytes = fs::read_file(file);
        if (!bytes) {
            // Only this name, and only a missing file, is passed over; the container is then
            // created without the variable. Any other error on the same file, such as a refused
            // permission, still fails the apply.
            if (name == "CRVN_CLAIM_CODE" && bytes.error().code() == ENOENT) continue;
            return std::unexpected(fmt::format("cannot read secret files: {}: {}", file, bytes.error().text()));
        }
        // Trimmed, so the newline that usually ends a text file does not become part of the value.
        // A NUL inside is refused because an environment string ends at the first one.
        const std::string_view value = text::trim(*bytes);
        if (!text::is_valid_utf8(value) || value.find('\0') != std::string_view::npos)
            return std::unexpected(fmt::format("cannot read secret files: {}: not a text value", file));
        out.emplace_back(name, std::string(value));
    }
    return out;
}

std::vector<std::string> create_args(const manifest::Manifest& m, const std::string& live,
                                     const std::filesystem::path& runtime_dir, const Env& secrets) {
    // Options come first and the image last: docker takes whatever follows the image as the
    // command to run in the container, so a new option must be added before the final push.
    std::vector<std::string> args{"create", "--name", live};
    // "no" is docker's own default, so it is left out just as an empty policy is.
    if (!m.restart_policy.empty() && m.restart_policy != "no") {
        args.push_back("--restart");
        args.push_back(m.restart_policy);
    }
    args.push_back("--network");
    args.push_back(m.network_mode);
    // An empty list and the text "none" both leave the flag out, and the container then gets no
    // GPU.
    if (const auto* list = std::get_if<std::vector<std::uint32_t>>(&m.gpus); list != nullptr && !list->empty()) {
        args.push_back("--gpus");
        args.push_back(fmt::format("device={}", fmt::join(*list, ",")));
    } else if (const auto* textual = std::get_if<std::string>(&m.gpus); textual != nullptr && *textual != "none") {
        args.push_back("--gpus");
        args.push_back(*textual);
    }
    const std::string runtime = runtime_dir.string();
    const std::string data_root(text::trim(m.data_root));
    // The container gets docker's socket, and paths it sends through that socket are resolved on
    // the host. The runtime directory and data root therefore have the same path inside as
    // outside, so one path means the same directory on both sides.
    args.insert(args.end(), {"-v", "/var/run/docker.sock:/var/run/docker.sock"});
    args.insert(args.end(), {"-v", fmt::format("{}:{}", runtime, runtime)});
    args.insert(args.end(), {"-v", fmt::format("{}:{}", data_root, data_root)});
    for (const auto& disk : m.cache_disks) {
        const std::string host(text::trim(disk.host_path));
        // Without a container path, or with a blank one, the disk appears at its host path. A
        // read-only disk at /mnt/a then gives "/mnt/a:/mnt/a:ro".
        const std::string target = disk.container_path && !text::trim(*disk.container_path).empty()
                                       ? std::string(text::trim(*disk.container_path))
                                       : host;
        args.push_back("-v");
        args.push_back(fmt::format("{}:{}{}", host, target, disk.read_only ? ":ro" : ""));
    }
    for (const auto& [name, value] : m.env) {
        args.push_back("-e");
        args.push_back(fmt::format("{}={}", name, value));
    }
    // With no "=value", docker takes the value from its own environment. The run that uses these
    // arguments must therefore be given the same secrets as its extra environment, as apply_locked
    // does.
    for (const auto& [name, value] : secrets) {
        args.push_back("-e");
        args.push_back(name);
    }
    // On the host network the container uses the host's ports directly and there is nothing to
    // publish. Elsewhere the map's key is the container's side and its value the host's: key 8080
    // with value 9000 gives "9000:8080".
    if (m.network_mode != "host") {
        for (const auto& [key, port] : m.ports) {
            args.push_back("-p");
            args.push_back(fmt::format("{}:{}", port, key));
        }
    }
    args.push_back(m.image);
    return args;
}

// ---- serialisation ------------------------------------------------------------------

std::mutex& apply_mutex() {
    // One mutex for the whole process, whatever the runtime directory, so applies of two different
    // directories also wait for each other here.
    static std::mutex mutex;
    return mutex;
}

// Threads of this process queue on the mutex, other processes (the command
// line's apply beside the daemon) on the lock file.
class ApplyLock {
public:
    // Owning the object is holding both locks, and there is no separate release. Members are
    // destroyed in reverse order, so the mutex is freed first and the file lock goes with its
    // descriptor just after; a thread that gets in between waits on the file for that moment.
    ApplyLock(std::unique_lock<std::mutex> lock, fs::UniqueFd file) : file_(std::move(file)), lock_(std::move(lock)) {}

private:
    fs::UniqueFd file_;
    std::unique_lock<std::mutex> lock_;
};

std::expected<ApplyLock, std::string> take_apply_lock(const std::filesystem::path& runtime_dir) {
    // Taken first and held in a local, so each early return below frees it again.
    std::unique_lock lock(apply_mutex());
    const auto lock_path = runtime_dir / kApplyLockFile;
    const auto fail = [&lock_path](const std::string& cause) {
        return std::unexpected(fmt::format("cannot lock app container applies at {}: {}", lock_path.string(), cause));
    };
    // The container mounts the runtime directory, so it must exist anyway.
    std::error_code ec;
    std::filesystem::create_directories(runtime_dir, ec);
    if (ec) return fail(error_code_text(ec));
    // Created here, the file gets its mode outright (the umask may strip
    // bits); one found in place is checked as it is, on the descriptor that
    // will hold the lock.
    fs::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) {
        if (::fchmod(fd.get(), 0600) != 0) return fail(IoError::last_os_error().text());
    } else if (errno == EEXIST) {
        // The file is already there, so it is opened without creating it. O_NOFOLLOW refuses a
        // symbolic link in its place, and O_NONBLOCK keeps the open from hanging on something that
        // is no regular file, which the check below then rejects.
        fd = fs::UniqueFd(::open(lock_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    }
    if (!fd.valid()) return fail(IoError::last_os_error().text());
    auto st = fs::fstat_fd(fd.get());
    if (!st) return fail(st.error().text());
    // A file found with mode 0644, or with a second hard link, fails the apply; its mode is not
    // corrected. One created above passes because fchmod has just set exactly 0600.
    if (!S_ISREG(st->st_mode) || st->st_nlink != 1 || (st->st_mode & 0777) != 0600 || !fs::owned_by_root_or_euid(*st))
        return fail("the lock file must be a private, singly-linked regular file owned by root or the effective user");
    // Waits without a limit until the other process is done, which may include its whole pull and
    // health wait.
    if (auto locked = fs::flock_retry(fd.get(), LOCK_EX); !locked) return fail(locked.error().text());
    return ApplyLock(std::move(lock), std::move(fd));
}

// ---- the apply ------------------------------------------------------------------------

// Runs with the manifest already checked and the apply lock held.
std::expected<bj::value, std::string> apply_locked(const manifest::Manifest& m, const std::string& live,
                                                   const std::filesystem::path& runtime_dir, const ApplyEnv& env) {
    // For a container called "web" these are "web-old", the one set aside during the apply, and
    // "web-failed", the one kept for inspection after a failure.
    const std::string old_name = live + "-old";
    const std::string failed_name = live + "-failed";

    if (auto ok = prepare_host_paths(m); !ok) return std::unexpected(ok.error());
    // Read before any container is touched: a failure here leaves the live
    // container as it is.
    auto secrets = read_secrets(m);
    if (!secrets) return std::unexpected(secrets.error());

    // Pulls only when the image is not on this host yet. A tag that has since moved in the
    // registry is thus not picked up by an apply; an update pulls before it comes here.
    if (!docker({"image", "inspect", m.image}).ok) {
        if (auto pulled = docker({"pull", m.image}); !pulled.ok)
            return std::unexpected(fmt::format("docker pull failed: {}", pulled.message()));
    }

    // Clears what an earlier apply left, since docker refuses a rename to a name in use. Usually
    // neither exists and the failure is ignored. A container kept from the last failed apply is
    // gone from here on.
    docker({"rm", "-f", old_name});
    docker({"rm", "-f", failed_name});

    Previous previous;
    // No inspection means a first installation, and restore then does nothing. The rename does not
    // stop a running container, and if it fails the container keeps its name and state.
    if (const auto current = inspect(live)) {
        previous = {.exists = true, .was_running = current->running};
        if (auto renamed = docker({"rename", live, old_name}); !renamed.ok)
            return std::unexpected(fmt::format("docker rename failed: {}", renamed.message()));
    }

    // The secrets go in twice: their names in the arguments and their values in docker's
    // environment. A failed create leaves nothing under the live name, so the previous container
    // can go back without parking anything.
    if (auto created = docker(create_args(m, live, runtime_dir, *secrets), *secrets); !created.ok) {
        restore(previous, old_name, live);
        return std::unexpected(fmt::format("docker create failed: {}", created.message()));
    }

    // Two containers on the host network share its ports, so the new one could not bind while the
    // old one still listens. restore starts the old one again if it was running.
    if (m.network_mode == "host" && previous.exists) docker({"stop", old_name});

    if (auto started = docker({"start", live}); !started.ok) {
        // Read before park, which may have to remove the container and its log with it.
        const std::string tail = log_tail(live);
        const std::string note = park(live, failed_name);
        restore(previous, old_name, live);
        return std::unexpected(fmt::format("docker start failed: {}{}\n{}", started.message(), note, tail));
    }

    auto health = wait_healthy(m, live, env);
    if (health.healthy) {
        // The point of no return: until here a failure could bring the previous container back.
        if (previous.exists) docker({"rm", "-f", old_name});
        bj::object result;
        result["ok"] = true;
        result["note"] = health.text;
        // Inspected afresh, so the reply shows the state after the wait; it is null if the
        // container has gone meanwhile.
        result["container"] = inspection_json(inspect(live));
        return bj::value(std::move(result));
    }

    const std::string tail = log_tail(live);
    std::string fatal;
    // Walks the tail line by line and keeps the first line that carries the marker, to put it
    // ahead of the long log in the message. A last line without a newline ends at the end of the
    // text, and the step past it ends the loop.
    for (std::size_t begin = 0; begin < tail.size();) {
        std::size_t end = tail.find('\n', begin);
        if (end == std::string::npos) end = tail.size();
        const std::string_view line(tail.data() + begin, end - begin);
        if (line.find("[controller] FATAL:") != std::string_view::npos) {
            fatal = fmt::format("\n{}", text::trim(line));
            break;
        }
        begin = end + 1;
    }
    // In this order, because the previous container can take the live name back only once park has
    // freed it.
    const std::string note = park(live, failed_name);
    restore(previous, old_name, live);
    return std::unexpected(fmt::format("new container failed health check: {}{}{}\n--- last lines of the container ---\n{}",
                                       health.text, fatal, note, tail));
}

}  // namespace
}  // namespace apply_steps

namespace apply_steps {
namespace {

// Both entry points refuse a manifest on its face before they touch anything,
// even the lock, so nothing docker would misread is pulled or run.
struct Admitted {
    // Keeps the lock together with the name it was taken for. Both entry points hold this object
    // until they return, so the lock covers the final inspection and any restore as well.
    Checked checked;
    ApplyLock lock;
};

std::expected<Admitted, std::string> admit(const manifest::Manifest& manifest,
                                           const std::filesystem::path& runtime_dir) {
    auto checked = check_manifest(manifest);
    if (!checked) return std::unexpected(checked.error());
    auto lock = take_apply_lock(runtime_dir);
    if (!lock) return std::unexpected(lock.error());
    return Admitted{std::move(*checked), std::move(*lock)};
}

}  // namespace
}  // namespace apply_steps

std::expected<boost::json::value, std::string> app_container_apply(const manifest::Manifest& manifest,
                                                                   const std::filesystem::path& runtime_dir,
                                                                   const ApplyEnv& env) {
    // Must stay a named local: a temporary would release the lock before apply_locked begins.
    auto admitted = apply_steps::admit(manifest, runtime_dir);
    if (!admitted) return std::unexpected(admitted.error());
    return apply_steps::apply_locked(manifest, admitted->checked.live, runtime_dir, env);
}

std::expected<boost::json::value, std::string> app_container_update(const manifest::Manifest& manifest,
                                                                    const std::filesystem::path& runtime_dir,
                                                                    const ApplyEnv& env) {
    auto admitted = apply_steps::admit(manifest, runtime_dir);
    if (!admitted) return std::unexpected(admitted.error());
    // Pulled even when the image is already here, which is what sets an update apart from an
    // apply. It happens under the lock but before any container is touched, so a failed pull
    // leaves the live one running as it was.
    if (auto pulled = apply_steps::docker({"pull", manifest.image}); !pulled.ok)
        return std::unexpected(fmt::format("docker pull failed: {}", pulled.message()));
    return apply_steps::apply_locked(manifest, admitted->checked.live, runtime_dir, env);
}

}  // namespace corvane::appcontainer
