#include "gateway/peer_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "fs/file_io.h"
#include "fs/open_no_links.h"
#include "fs/path_within.h"
#include "gateway/peer_request_rules.h"
#include "gateway/request_rules.h"
#include "json/parse.h"
#include "modules/bandwidth/inference_pressure.h"
#include "modules/cache/hub.h"
#include "modules/cache/paths.h"
#include "rt/blocking.h"
#include "worker_state.h"

namespace corvane::gateway {

PeerSessionKey peer_session_key(const TransferGrant& grant) {
    return {.dest_node_id = grant.dest_node_id, .kind = grant.kind, .hf_repo = grant.hf_repo, .revision = grant.revision};
}

PeerSessionRegistry::Lease::Lease(std::shared_ptr<PeerSessionRegistry> registry, PeerSessionKey key)
    : registry_(std::move(registry)), key_(std::move(key)) {}

PeerSessionRegistry::Lease::Lease(Lease&& other) noexcept
    : registry_(std::move(other.registry_)), key_(std::move(other.key_)) {}

PeerSessionRegistry::Lease& PeerSessionRegistry::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        release();
        registry_ = std::move(other.registry_);
        key_ = std::move(other.key_);
    }
    return *this;
}

PeerSessionRegistry::Lease::~Lease() { release(); }

void PeerSessionRegistry::Lease::release() noexcept {
    if (auto registry = std::exchange(registry_, nullptr)) registry->release(key_);
}

std::optional<PeerSessionRegistry::Lease> PeerSessionRegistry::admit(PeerSessionKey key, std::uint32_t max_sessions) {
    {
        auto sessions = sessions_.lock();
        if (!sessions) return std::nullopt;
        auto& list = **sessions;
        const auto found = std::ranges::find(list, key, &PeerSession::key);
        if (found != list.end()) {
            ++found->requests;
        } else if (list.size() < std::max<std::uint32_t>(max_sessions, 1)) {
            list.push_back(PeerSession{.key = key, .requests = 1});
        } else {
            return std::nullopt;
        }
    }
    return Lease(shared_from_this(), std::move(key));
}

void PeerSessionRegistry::release(const PeerSessionKey& key) noexcept {
    auto sessions = sessions_.lock();
    if (!sessions) return;
    auto& list = **sessions;
    const auto found = std::ranges::find(list, key, &PeerSession::key);
    if (found == list.end()) return;
    const std::uint64_t before = found->requests;
    if (before > 0) --found->requests;
    if (before <= 1) {
        // The last entry takes the freed place.
        if (found != list.end() - 1) *found = std::move(list.back());
        list.pop_back();
    }
}

PeerPacer::PeerPacer(rt::Clock& clock, bandwidth::InferencePressureState* pressure)
    : clock_(&clock), pressure_(pressure ? pressure : &bandwidth::inference_pressure_state()) {}

std::optional<std::uint64_t> peer_pace_rate(const bandwidth::TrafficAdmission& admission,
                                            std::uint32_t aggregate_mibps) {
    const bool throttled = admission.kind == bandwidth::TrafficAdmission::Kind::Throttled;
    if (aggregate_mibps > 0) {
        const std::uint64_t limit = std::uint64_t{aggregate_mibps} * 1048576;
        return throttled ? std::min(limit, admission.floor) : limit;
    }
    if (throttled) return admission.floor;
    return std::nullopt;
}

rt::Clock::time_point peer_pace_reserve(PeerPacer& pacer, std::uint64_t n, std::uint64_t rate) {
    const double seconds = static_cast<double>(n) / static_cast<double>(std::max<std::uint64_t>(rate, 1));
    // Beyond what the clock's ticks can hold the wait is "never"; the
    // deadline arithmetic below saturates rather than wraps.
    const std::chrono::duration<double> delay(seconds);
    const auto delay_ticks = delay >= std::chrono::duration<double>(rt::Clock::duration::max())
                                 ? rt::Clock::duration::max()
                                 : std::chrono::duration_cast<rt::Clock::duration>(delay);
    auto deadline = pacer.deadline().lock();
    const auto now = pacer.clock().now();
    if (!deadline) return now;
    const auto start = std::max(now, **deadline);
    **deadline = rt::deadline_after(start, delay_ticks);
    return **deadline;
}

boost::asio::awaitable<void> peer_file_pace(std::uint64_t n, PeerPacer& pacer, std::uint32_t aggregate_mibps) {
    auto admitted = bandwidth::traffic_wait_admission(pacer.pressure());
    const bandwidth::TrafficAdmission admission = co_await std::move(admitted);
    const auto rate = peer_pace_rate(admission, aggregate_mibps);
    if (!rate) co_return;
    const auto until = peer_pace_reserve(pacer, n, *rate);
    if (until > pacer.clock().now()) {
        auto sleeping = pacer.clock().sleep_until(until);
        co_await std::move(sleeping);
    }
}

namespace {

namespace asio = boost::asio;

// Reads up to n bytes at `offset`, fewer only at the end of the file; -1 on
// an error.
long read_chunk(int fd, char* into, std::size_t n, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, into + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<long>(got);
}

asio::awaitable<void> answer_error(http::ResponseWriter& writer, GatewayError error) {
    auto sending = writer.send(gateway_error_response(error));
    co_await std::move(sending);
}

std::uint64_t wall_ms(const rt::Clock& clock) {
    const std::int64_t ms = clock.unix_millis();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A chunk's bytes, left uninitialised: every byte sent was read first.
struct Chunk {
    explicit Chunk(std::size_t n) : bytes(std::make_unique_for_overwrite<char[]>(n)) {}
    char* data() { return bytes.get(); }
    std::unique_ptr<char[]> bytes;
};
// The one buffer of a transfer, shared with the read job filling it, which
// may outlive the request when the peer leaves during a read.
using ChunkBuffer = std::shared_ptr<Chunk>;

ChunkBuffer make_chunk(std::size_t n) { return std::make_shared<Chunk>(n); }

// Reads the next n bytes of the body into `buffer` on the blocking pool: the
// bytes read, fewer only at the end of the file; -1 on a read error, a job
// that failed, or a job the pool could not start. Each of these ends the body
// short, as a read error does: the head is out, a failed answer can no
// longer be sent.
asio::awaitable<long> read_next(std::shared_ptr<fs::UniqueFd> fd, ChunkBuffer buffer, std::size_t n,
                                std::uint64_t offset) {
    auto read = [fd = std::move(fd), buffer = std::move(buffer), n, offset] {
        return read_chunk(fd->get(), buffer->data(), n, offset);
    };
    std::optional<std::expected<long, rt::JoinError>> got;
    try {
        auto reading = rt::spawn_blocking(std::move(read));
        got.emplace(co_await std::move(reading));
    } catch (const std::system_error&) {
        co_return -1;
    }
    co_return *got ? **got : -1;
}

// Whether peer_file_pace could hold a chunk back: with no own limit and free
// admission it lets every chunk go at once.
bool pace_needed(PeerPacer& pacer, std::uint32_t aggregate_mibps) {
    return aggregate_mibps > 0 ||
           bandwidth::traffic_admission_state(pacer.pressure()).kind != bandwidth::TrafficAdmission::Kind::Free;
}

}  // namespace

std::expected<fs::UniqueFd, int> peer_open_no_links(const std::filesystem::path& file) {
    // O_NONBLOCK: a node swapped in for a FIFO must not hold the open; it is
    // no regular file and fails below. Regular-file reads ignore the flag.
    fs::UniqueFd fd(fs::open_no_links(file.string(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    return fd;
}

std::expected<PeerOpenFile, GatewayError> peer_file_open(
    const TransferGrant& grant, std::string_view path, const std::filesystem::path& manifest_path,
    const std::function<void(const std::filesystem::path&)>& before_open) {
    const auto forbidden = [] { return std::unexpected(GatewayError::peer_serving_forbidden()); };
    const auto no_route = [] { return std::unexpected(GatewayError::no_engine_route()); };

    // The manifest codec fills peer serving in when the key is missing;
    // serving files to peers needs the node's explicit consent.
    auto text = fs::read_file(manifest_path);
    if (!text) return forbidden();
    auto document = json::parse_document(*text);
    if (!document || !document->root().is_object() || !document->root().get_object().contains("peerServe"))
        return forbidden();
    auto manifest = manifest::parse_manifest_document(*document);
    if (!manifest || !manifest->peer_serve.enabled) return forbidden();

    // An unreadable worker state is no saved folder: reading never refuses.
    std::optional<std::string> saved_local;
    if (auto state = load_worker_state_for(manifest_path)) saved_local = state->local_models_path;
    const auto roots = cache::model_cache_paths_resolve(*manifest, saved_local, true);
    const auto hub = cache::hf_hub_dir(roots.primary.host_path);

    if (grant.kind != "models") return forbidden();
    auto components = peer_file_components(path);
    if (!components) return components.error() == PeerPathRefusal::NoRoute ? no_route() : forbidden();
    if (!grant.hf_repo || !grant.revision || (*components)[0] != cache::hf_repo_folder_name(*grant.hf_repo))
        return forbidden();

    const auto repo = hub / (*components)[0];
    auto file = repo / "snapshots" / *grant.revision;
    for (std::size_t i = 1; i < components->size(); ++i) file /= (*components)[i];

    std::error_code ec;
    const auto canonical_repo = std::filesystem::canonical(repo, ec);
    if (ec) return no_route();
    const auto canonical_file = std::filesystem::canonical(file, ec);
    if (ec) return no_route();
    // Strictly below the repository: the repository itself is no file to serve.
    if (canonical_file == canonical_repo || !fs::is_within(canonical_file.string(), canonical_repo.string()))
        return forbidden();
    struct stat checked {};
    if (::lstat(canonical_file.c_str(), &checked) != 0 || !S_ISREG(checked.st_mode)) return forbidden();

    if (before_open) before_open(canonical_file);
    auto fd = peer_open_no_links(canonical_file);
    if (!fd) return no_route();
    struct stat opened {};
    // What was opened must be what was checked, not a file put in its place.
    if (::fstat(fd->get(), &opened) != 0 || opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino)
        return no_route();
    return PeerOpenFile{.fd = std::make_shared<fs::UniqueFd>(std::move(*fd)),
                        .size = static_cast<std::uint64_t>(opened.st_size),
                        .serve = manifest->peer_serve};
}

namespace {

// What the pool job of a request hands back: the opened file, the range
// asked of it, the request's session, and the transfer's one buffer with,
// when it may go at once, the first chunk of that range read into it. The
// lease is released with this result, also when the request is gone before
// the job ends and nobody takes it.
struct OpenedRequest {
    std::expected<PeerOpenFile, GatewayError> file;
    std::optional<PeerByteRange> range{};
    std::optional<PeerSessionRegistry::Lease> lease{};
    // Allocated here, off the async threads; null for an empty body.
    ChunkBuffer buffer{};
    // What read_chunk returned for the first chunk; none when it was not
    // read yet.
    std::optional<long> first_got{};
};

OpenedRequest open_admit_and_read_first(const TransferGrant& grant, std::string_view path,
                                        const std::optional<std::string>& range_header, PeerFileContext& context,
                                        const std::function<void(const std::filesystem::path&)>& before_open,
                                        const std::atomic<bool>& abandoned) {
    OpenedRequest opened{.file = peer_file_open(grant, path, context.manifest_path, before_open)};
    if (!opened.file) return opened;
    opened.range = peer_byte_range(range_header, opened.file->size);
    if (!opened.range) return opened;
    // A request whose peer left while this job waited or ran takes no
    // session another peer could have had, and reads nothing.
    if (abandoned.load(std::memory_order_acquire)) return opened;
    // Admitted before any byte of the file is read: a refused peer retries
    // every second and must not cost the admitted transfer disk reads.
    opened.lease = context.sessions->admit(peer_session_key(grant), opened.file->serve.max_sessions);
    if (!opened.lease || opened.range->length == 0) return opened;
    const auto n = static_cast<std::size_t>(std::min(opened.range->length, kPeerFileChunk));
    opened.buffer = make_chunk(n);
    // A chunk that has to wait for its pace is read after its head went out,
    // so a paced or paused peer learns the answer without waiting for a read.
    if (pace_needed(context.pacer, opened.file->serve.aggregate_mibps)) return opened;
    if (abandoned.load(std::memory_order_acquire)) return opened;
    opened.first_got = read_chunk(opened.file->fd->get(), opened.buffer->data(), n, opened.range->first);
    return opened;
}

}  // namespace

asio::awaitable<void> peer_file_request(http::ServerRequest& request, http::ResponseWriter& writer,
                                        std::shared_ptr<PeerFileContext> context) {
    const std::string_view target = request.target;
    const std::string path(target.substr(0, target.find('?')));
    if (request.method == "GET" && path == kPeerProbePath) {
        auto sending = writer.send({.status = 204});
        co_await std::move(sending);
        co_return;
    }
    if (request.method != "GET") {
        auto answering = answer_error(writer, GatewayError::no_engine_route());
        co_await std::move(answering);
        co_return;
    }
    const auto token = bearer_token(request.headers);
    const auto key = context->model_transfer_token.get();
    const auto source = context->source_node_id.get();
    std::optional<TransferGrant> grant;
    if (token && key && source) {
        auto checked = transfer_grant_check(*token, *key, *source, wall_ms(*context->wall));
        if (checked) grant = std::move(*checked);
    }
    if (!grant) {
        auto answering = answer_error(writer, GatewayError::invalid_data_token());
        co_await std::move(answering);
        co_return;
    }

    // One pool job opens the file, takes its size, checks the range, admits
    // the session and reads the first chunk (for most small files the whole
    // body): each hand-off to the pool and back costs more than the work of
    // a small request.
    std::optional<std::string> range_header;
    if (const auto* value = request.header("range")) range_header = *value;
    // Set once this request is over, also when it is dropped during the job.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    struct MarkAbandoned {
        std::shared_ptr<std::atomic<bool>> flag;
        ~MarkAbandoned() { flag->store(true, std::memory_order_release); }
    } mark_abandoned{abandoned};
    auto open = [grant = *grant, path, range_header, context, hook = context->before_open, abandoned] {
        return open_admit_and_read_first(grant, path, range_header, *context, hook, *abandoned);
    };
    // A job that failed, or that the pool could not start, is a file that
    // could not be opened.
    std::optional<std::expected<OpenedRequest, rt::JoinError>> joined;
    try {
        auto opening = rt::spawn_blocking(std::move(open));
        joined.emplace(co_await std::move(opening));
    } catch (const std::system_error&) {
    }
    if (!joined || !*joined || !(*joined)->file) {
        auto answering =
            answer_error(writer, joined && *joined ? (*joined)->file.error() : GatewayError::no_engine_route());
        co_await std::move(answering);
        co_return;
    }
    // Holds the session until this request ends: sent, failed, or cancelled
    // as its peer went away.
    OpenedRequest opened = std::move(**joined);
    joined.reset();
    const PeerOpenFile& file = *opened.file;

    if (!opened.range) {
        auto answering = answer_error(writer, GatewayError::invalid_range(file.size));
        co_await std::move(answering);
        co_return;
    }
    const PeerByteRange range = *opened.range;
    if (!opened.lease) {
        auto answering = answer_error(writer, GatewayError::peer_session_active());
        co_await std::move(answering);
        co_return;
    }

    std::vector<http::Header> headers{{"accept-ranges", "bytes"}};
    if (range.partial) headers.push_back({"content-range", peer_content_range(range, file.size)});
    const std::uint16_t status = range.partial ? 206 : 200;
    if (range.length == 0) {
        auto sending = writer.send({.status = status, .headers = std::move(headers)});
        co_await std::move(sending);
        co_return;
    }
    http::ServerHead head{.status = status, .headers = std::move(headers), .content_length = range.length};
    const std::uint32_t mibps = file.serve.aggregate_mibps;

    // One buffer for the whole transfer: each chunk is read, paced and sent
    // before the next is read into it.
    const ChunkBuffer buffer = std::move(opened.buffer);
    bool have_chunk = opened.first_got.has_value();
    long got = opened.first_got.value_or(-1);
    bool headed = false;
    if (!have_chunk) {
        auto heading = writer.send_head(std::move(head));
        if (auto sent = co_await std::move(heading); !sent) co_return;
        headed = true;
    }
    std::uint64_t offset = range.first;
    std::uint64_t unread = range.length;
    while (unread > 0) {
        if (!std::exchange(have_chunk, false)) {
            const auto n = static_cast<std::size_t>(std::min(unread, kPeerFileChunk));
            auto reading = read_next(file.fd, buffer, n, offset);
            got = co_await std::move(reading);
        }
        // A read error or a file cut short ends the body: the peer sees a
        // short transfer.
        if (got <= 0) {
            if (!headed) {
                auto heading = writer.send_head(std::move(head));
                co_await std::move(heading);
            }
            co_return;
        }
        const auto m = static_cast<std::uint64_t>(got);
        offset += m;
        unread -= m;
        const std::string_view chunk(buffer->data(), static_cast<std::size_t>(m));
        const bool paced = pace_needed(context->pacer, mibps);
        if (!headed && !paced) {
            // A chunk free to go leaves with the head in one write.
            auto sending = writer.send_head_with(std::move(head), chunk, unread == 0);
            if (auto sent = co_await std::move(sending); !sent) co_return;
            if (unread == 0) co_return;
            headed = true;
            continue;
        }
        if (!headed) {
            // Admission turned after the first read: the head still goes
            // out before the chunk waits.
            auto heading = writer.send_head(std::move(head));
            if (auto sent = co_await std::move(heading); !sent) co_return;
            headed = true;
        }
        if (paced) {
            auto pacing = peer_file_pace(m, context->pacer, mibps);
            co_await std::move(pacing);
        }
        auto sending = writer.send_body(chunk);
        if (auto sent = co_await std::move(sending); !sent) co_return;
    }
    auto finishing = writer.finish();
    co_await std::move(finishing);
}

asio::awaitable<void> peer_connection_serve(asio::ip::tcp::socket socket, std::shared_ptr<PeerFileContext> context,
                                            http::ServerLimits limits) {
    http::Handler handler = [context](http::ServerRequest& request, http::ResponseWriter& writer) {
        return peer_file_request(request, writer, context);
    };
    auto serving = http::serve_connection(http::ServerStream(std::move(socket)), limits, std::move(handler));
    co_await std::move(serving);
}

}  // namespace corvane::gateway
