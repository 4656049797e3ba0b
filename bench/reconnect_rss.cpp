// Resident memory of the real worker against a loopback controller.
//
//   corvane-reconnect-rss [--worker PATH] restarts [N] [EVERY]
//       restarts the controller N times (300) and prints the worker's memory
//       after every EVERY (25) reconnects
//   corvane-reconnect-rss [--worker PATH] burst [COMMANDS] [STALL_SECONDS]
//       sends 2 x COMMANDS (10000) "cmd:host_status" while the controller
//       reads nothing for STALL_SECONDS (8), and prints the worker's memory
//       before, at the end of the stall and at times after it
//
// The controller is the test suite's fake controller behind a TCP relay on
// 127.0.0.1, so the worker keeps one address while the controller behind it
// is replaced (a restart) or stops reading (the relay stops taking what the
// worker sends; the worker's writes back up as they would against a stalled
// peer). The worker enrolls with a token on the first controller and runs in
// a private mount namespace, as the integration tests run it; needs root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fixtures/enroll_support.h"
#include "fixtures/fake_controller.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_pki.h"

namespace {

using namespace std::chrono_literals;
using corvane::test::FakeController;
using Clock = std::chrono::steady_clock;

int loopback_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Port 0, as the relay passes for its listener, makes bind choose a free port.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// send may take only part of the data, so the loop advances until nothing is left. MSG_NOSIGNAL
// turns a write to a closed peer into an error return; without it SIGPIPE would end the whole
// bench.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Forwards every connection on its port to the current controller's port.
// While stalled it takes nothing from the worker.
class Relay {
public:
    // Binds port 0 and reads the chosen port back with getsockname. The acceptor thread starts
    // last, when the socket is listening and port_ is set.
    Relay() {
        listen_fd_ = loopback_socket();
        sockaddr_in a = loopback(0);
        socklen_t length = sizeof a;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("relay: listen");
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // The order matters. stop_ is set before the shutdown wakes accept4, so the acceptor sees it
    // and returns. Once the acceptor is joined no link can be added. Then all links are shut down
    // before any is joined, because a forwarding thread may be blocked in recv or send until its
    // sockets are shut down.
    ~Relay() {
        stop_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (auto& link : links_) link->close();
        for (auto& link : links_) link->join();
        ::close(listen_fd_);
    }

    std::uint16_t port() const { return port_; }
    // Takes effect for connections accepted from now on; a link that is already open keeps the
    // upstream it was connected to.
    void set_upstream(std::uint16_t port) { upstream_ = port; }
    void stall_uplink(bool stalled) { stalled_ = stalled; }

private:
    // One worker connection and its two forwarding threads. ended counts the directions that have
    // finished: at 2 both threads are past their last use of the link.
    struct Link {
        int client = -1;
        int upstream = -1;
        std::thread up, down;
        std::atomic<int> ended{0};
        // Only shuts the sockets down, which wakes a thread blocked on either of them. The
        // descriptors stay open until join, so their numbers cannot be reused while a thread still
        // holds them. Both directions and the relay's destructor may call this on the same link.
        void close() {
            ::shutdown(client, SHUT_RDWR);
            ::shutdown(upstream, SHUT_RDWR);
        }
        // The descriptors are closed only after both threads are gone. Call it once per link,
        // after close() has run or both directions have ended, or it waits for as long as the
        // connection lasts.
        void join() {
            up.join();
            down.join();
            ::close(client);
            ::close(upstream);
        }
    };

    void accept_loop() {
        for (;;) {
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // Checked before the result of accept4, since the destructor's shutdown makes accept4
            // fail and the loop would otherwise go round again.
            if (stop_) {
                if (client >= 0) ::close(client);
                return;
            }
            if (client < 0) continue;
            const int upstream = loopback_socket();
            const sockaddr_in a = loopback(upstream_);
            // While the controller is being replaced nothing may listen on the old port. The
            // worker's connection is then closed at once, which it sees as a lost connection, and
            // the relay goes on accepting.
            if (::connect(upstream, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
                ::close(upstream);
                ::close(client);
                continue;
            }
            auto link = std::make_unique<Link>();
            link->client = client;
            link->upstream = upstream;
            // The threads get the plain pointer, which stays valid when the unique_ptr moves into
            // links_. They may run before the link is listed; that is harmless, as only this
            // thread adds or erases links while it runs.
            Link* l = link.get();
            l->down = std::thread([this, l] { forward(l, l->upstream, l->client, false); });
            l->up = std::thread([this, l] { forward(l, l->client, l->upstream, true); });
            std::lock_guard lock(mutex_);
            // Links both of whose directions have ended are done with.
            std::erase_if(links_, [](const std::unique_ptr<Link>& old) {
                // Joining here is brief, because both threads have already counted themselves as
                // ended. Without this clearing, each reconnect of a long restarts run would leave
                // two threads and two descriptors behind.
                if (old->ended < 2) return false;
                old->join();
                return true;
            });
            links_.push_back(std::move(link));
        }
    }

    // Body of both threads of a link: copies one direction until the end of the stream or an
    // error. Only the uplink, from worker to controller, obeys the stall; commands to the worker
    // keep flowing.
    void forward(Link* link, int from, int to, bool uplink) {
        std::vector<char> buffer(1 << 16);
        for (;;) {
            // While stalled nothing is received, so the socket buffers fill and the worker's own
            // writes back up. A recv already waiting when the stall begins still forwards one read
            // of up to 64 KiB. The relay's stop, or the end of the other direction, leads out of
            // the stall to a recv that returns on the shut-down socket.
            if (uplink && stalled_ && !stop_) {
                std::this_thread::sleep_for(5ms);
                if (link->ended == 0) continue;
            }
            const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n <= 0 || !write_all(to, buffer.data(), static_cast<std::size_t>(n))) break;
        }
        // Shutting down both sockets ends the opposite direction too. The count is raised
        // afterwards, so the acceptor does not see 2 while a thread is still using the link.
        link->close();
        ++link->ended;
    }

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    // These three are set by the main thread and read by the relay's threads without the mutex,
    // which guards links_ only.
    std::atomic<std::uint16_t> upstream_{0};
    std::atomic<bool> stalled_{false};
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Link>> links_;
};

// A value of -1 means the line was not found, for instance because the process is gone; mib()
// prints it as -0.0.
struct Memory {
    long rss_kib = -1;
    long anon_kib = -1;
    long hwm_kib = -1;
};

Memory memory_of(pid_t pid) {
    Memory m;
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        // For a line such as "VmRSS:   20480 kB" the text after the colon is parsed: stol skips
        // the blanks and stops before the unit, giving 20480. It is a lambda so that only matching
        // lines are parsed.
        auto value = [&] { return std::stol(line.substr(line.find(':') + 1)); };
        if (line.starts_with("VmRSS:")) m.rss_kib = value();
        if (line.starts_with("RssAnon:")) m.anon_kib = value();
        if (line.starts_with("VmHWM:")) m.hwm_kib = value();
    }
    return m;
}

std::string mib(long kib) { return fmt::format("{:.1f}", static_cast<double>(kib) / 1024.0); }

// Texts the worker has sent on every connection so far.
std::size_t texts_received(const FakeController& controller) {
    std::size_t n = 0;
    for (const auto& connection : controller.ws_connections()) n += connection.texts().size();
    return n;
}

// A session whose registration has reached the controller.
bool wait_registered(const FakeController& controller, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        // A connection counts once it has delivered a text and is still open. One that sent
        // something and then dropped is passed over, so the caller gets a live session.
        for (const auto& connection : controller.ws_connections())
            if (!connection.ended && !connection.texts().empty()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// An unmasked text frame, as a server sends it.
std::string server_text_frame(const std::string& payload) {
    // 0x81 marks a final frame of type text.
    std::string frame(1, '\x81');
    // Lengths below 126 fit in the second byte. The value 126 there announces a 16-bit length,
    // high byte first: 300 bytes become 126, 1, 44. Longer payloads than 65535 bytes do not fit
    // this form; the commands built below have about 80.
    if (payload.size() < 126) {
        frame += static_cast<char>(payload.size());
    } else {
        frame += static_cast<char>(126);
        frame += static_cast<char>((payload.size() >> 8) & 0xFF);
        frame += static_cast<char>(payload.size() & 0xFF);
    }
    return frame + payload;
}

// All frames are joined into one string, to be sent in a single raw step. Ids run from first_id to
// first_id + count - 1, so burst's two calls with 10000 commands give 0 to 9999 and 10000 to
// 19999, with no id twice.
std::string host_status_commands(std::size_t count, std::size_t first_id) {
    std::string frames;
    for (std::size_t i = 0; i < count; ++i)
        frames += server_text_frame(fmt::format(
            R"({{"type":"cmd:host_status","requestId":"bench-{}","payload":{{}},"timestamp":1}})", first_id + i));
    return frames;
}

class Worker {
public:
    Worker(const std::string& binary, std::uint16_t relay_port) {
        const auto root = dir_.path();
        for (const char* sub : {"etc", "home", "run"}) std::filesystem::create_directories(root / sub);
        // The file is closed at the end of this statement, so the token is complete before the
        // worker starts.
        std::ofstream(root / "token") << corvane::test::token_for(corvane::test::test_pki().root_pin()) << "\n";
        corvane::test::ProcessOptions o;
        // The worker's state paths all lie in the temporary directory, so each run starts without
        // an identity and has to enroll with the token.
        o.env["CRVN_MANIFEST_PATH"] = (root / "etc" / "manifest.json").string();
        o.env["CRVN_IDENTITY_DIR"] = (root / "identity").string();
        o.env["CRVN_MACHINE_ID_FILE"] = (root / "machine-id").string();
        o.env["CRVN_RUNTIME_DIR"] = (root / "run").string();
        o.env["CRVN_CACHE_HOST_PATH"] = (root / "cache").string();
        o.env["HOME"] = (root / "home").string();
        o.env["CRVN_WORKER_HEALTH_PORT"] = "0";
        o.env["CRVN_DATA_GATEWAY"] = "off";
        o.env["CRVN_SELF_ENROLL_FILE"] = (root / "token").string();
        o.env["CRVN_CONTROLLER_URLS"] = fmt::format("wss://127.0.0.1:{}", relay_port);
        o.env["BENCH_WORKER_LOG"] = (root / "worker.log").string();
        for (const char* v :
             {"NODE_ID", "DISCOVERY_ENABLED", "CRVN_LOG", "CRVN_LOG_FORMAT", "NOTIFY_SOCKET", "HF_HOME",
              "CRVN_HANDOVER_GENERATION", "CRVN_HANDOVER_TOKEN", "CRVN_HANDOVER_GATEWAY_PORT", "CRVN_HANDOVER_OLD_PID"})
            o.env[v] = std::nullopt;
        // The log goes to a file: a pipe nobody reads would stop the worker.
        child_ = std::make_unique<corvane::test::Child>(
            std::vector<std::string>{"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                     "mount -t tmpfs tmpfs /run/lock && exec \"$0\" \"$@\" 2>\"$BENCH_WORKER_LOG\"",
                                     binary, "run"},
            o);
    }
    ~Worker() {
        // The worker gets up to 20 seconds to exit before its directory goes: dir_ is declared
        // before child_ and is therefore destroyed after it.
        child_->signal(SIGTERM);
        (void)child_->wait(20s);
    }
    // unshare and the shell each replace themselves by exec, so this pid ends up being the
    // worker's own and its memory figures are not those of a wrapper.
    pid_t pid() const { return child_->pid(); }
    std::filesystem::path log() const { return dir_.path() / "worker.log"; }

private:
    corvane::test::TempDir dir_;
    std::unique_ptr<corvane::test::Child> child_;
};

void print_row(const std::string& label, pid_t pid) {
    const Memory m = memory_of(pid);
    std::printf("%-28s %10s %12s %10s\n", label.c_str(), mib(m.rss_kib).c_str(), mib(m.anon_kib).c_str(),
                mib(m.hwm_kib).c_str());
    // Flushed per row so that progress shows during a long run even when the output goes to a pipe
    // or file.
    std::fflush(stdout);
}

void print_header(const char* first) {
    std::printf("%-28s %10s %12s %10s\n", first, "VmRSS MiB", "RssAnon MiB", "VmHWM MiB");
}

int restarts(const std::string& binary, int count, int every) {
    Relay relay;
    auto controller = std::make_unique<FakeController>(FakeController::standard_options());
    // Set before the worker exists, so its first connection already finds a controller behind the
    // relay.
    relay.set_upstream(controller->port());
    Worker worker(binary, relay.port());
    if (!wait_registered(*controller, 60s)) {
        std::fprintf(stderr, "the worker never registered; see %s\n", worker.log().c_str());
        return 1;
    }
    print_header("reconnects");
    print_row("0", worker.pid());
    for (int i = 1; i <= count; ++i) {
        // The old controller is destroyed before the new one is made, which ends the worker's
        // session. The new one has its own port and an empty connection list, so the wait below
        // can only be satisfied by a fresh session.
        controller.reset();
        controller = std::make_unique<FakeController>(FakeController::standard_options());
        relay.set_upstream(controller->port());
        if (!wait_registered(*controller, 60s)) {
            std::fprintf(stderr, "no reconnect after restart %d; see %s\n", i, worker.log().c_str());
            return 1;
        }
        // With the defaults, 300 restarts and every 25, this prints 12 rows after the row for 0.
        if (i % every == 0) print_row(std::to_string(i), worker.pid());
    }
    return 0;
}

int burst(const std::string& binary, std::size_t commands, std::chrono::seconds stall) {
    // Long enough for the relay to stall before the commands go out.
    constexpr auto lead = 500ms;
    Relay relay;
    FakeController controller(FakeController::standard_options());
    corvane::test::WsScript script;
    // The session first stays quiet for the lead, then gets both batches as raw bytes. The script
    // is installed before the worker starts, so it is there when the session opens.
    script.steps = {corvane::test::WsStep::sleep(lead), corvane::test::WsStep::raw(host_status_commands(commands, 0)),
                    corvane::test::WsStep::raw(host_status_commands(commands, commands))};
    controller.script_ws(std::move(script));
    relay.set_upstream(controller.port());
    Worker worker(binary, relay.port());
    if (!wait_registered(controller, 60s)) {
        std::fprintf(stderr, "the worker never registered; see %s\n", worker.log().c_str());
        return 1;
    }
    // Stalling has to wait for the registration, which travels over the same uplink and would
    // otherwise be held back too.
    relay.stall_uplink(true);
    const auto stalled_at = Clock::now();
    print_header("burst");
    print_row("connected", worker.pid());
    // Measured from the start of the stall, so the time spent printing does not add to it: 0.5 s
    // of lead and 8 s of stall put this row at 8.5 s.
    std::this_thread::sleep_until(stalled_at + lead + stall);
    print_row(fmt::format("end of {} s stall", stall.count()), worker.pid());
    relay.stall_uplink(false);
    const auto resumed_at = Clock::now();
    for (const auto after : {2s, 10s, 40s}) {
        // The times count from the resumption and do not add up: the waits are about 2, 8 and 30
        // seconds.
        std::this_thread::sleep_until(resumed_at + after);
        print_row(fmt::format("{} s after", after.count()), worker.pid());
    }
    // The first figure counts every text on every connection, registrations and events included,
    // so it is not an exact count of answers. More than one session means that the worker
    // reconnected during the run.
    std::printf("responses and events received: %zu of %zu commands; sessions: %zu\n", texts_received(controller),
                2 * commands, controller.ws_connections().size());
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: corvane-reconnect-rss [--worker PATH] restarts [N] [EVERY]\n"
                 "       corvane-reconnect-rss [--worker PATH] burst [COMMANDS] [STALL_SECONDS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string binary = CORVANE_WORKER_BIN;
    if (args.size() >= 2 && args[0] == "--worker") {
        binary = args[1];
        // Removing the option and its value leaves the mode at args[0] and its numbers at 1 and 2,
        // with or without --worker.
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return usage();
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root (the worker runs in a private mount namespace)\n");
        return 1;
    }
    // An argument that is not a number makes stol throw; as the lambda is called inside the try
    // block, that ends in a message and exit code 1.
    auto number = [&](std::size_t i, long fallback) { return args.size() > i ? std::stol(args[i]) : fallback; };
    try {
        if (args[0] == "restarts")
            return restarts(binary, static_cast<int>(number(1, 300)), static_cast<int>(number(2, 25)));
        if (args[0] == "burst")
            return burst(binary, static_cast<std::size_t>(number(1, 10000)), std::chrono::seconds(number(2, 8)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return usage();
}
