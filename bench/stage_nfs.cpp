// The whole-repository fetch from an NFS origin against a loopback
// nfs-ganesha, one fetch per run, so bench/stage-nfs.sh can time it against
// nfs-cp. Runs inside the script's private network and mount namespaces only.
//
//   corvane-stage-nfs serve               starts the test fixture's rpcbind + ganesha, prints
//                                         the export's backing dir, ends on SIGTERM
//   corvane-stage-nfs fetch FOLDER HUB    fetches /export/hub/FOLDER into HUB/FOLDER.staging-tmp
//                                         (no bandwidth limit) and renames it onto HUB/FOLDER
//
// fetch prints "<bytes transferred> <seconds>" on standard output.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "fixtures/nfs_ganesha.h"
#include "log.h"
#include "modules/staging/nfs_repo_fetch.h"
#include "rt/runtime.h"

namespace {

namespace stdfs = std::filesystem;
using namespace corvane;

int usage() {
    std::fprintf(stderr, "usage: corvane-stage-nfs serve | fetch FOLDER HUB\n");
    return 2;
}

using Outcome = std::expected<std::string, std::string>;

boost::asio::awaitable<Outcome> fetch(std::string folder, stdfs::path hub) {
    auto transferred = std::make_shared<std::atomic<std::uint64_t>>(0);
    staging::NfsRepoFetch request;
    request.origin.host = "127.0.0.1";
    request.origin.export_path = "/export";
    request.repo_id = folder;
    request.folder_name = folder;
    request.repo_dir = hub / folder;
    request.progress = [transferred](staging::ProgressReport kind, std::uint64_t bytes) {
        if (kind == staging::ProgressReport::Transferred) transferred->fetch_add(bytes, std::memory_order_relaxed);
    };
    const auto began = std::chrono::steady_clock::now();
    auto fetch_op = staging::fetch_nfs_repo(std::move(request));
    auto fetched = co_await std::move(fetch_op);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    if (!fetched) co_return std::unexpected(fetched.error());
    std::error_code ec;
    stdfs::rename(staging::nfs_repo_staging_dir(hub / folder), hub / folder, ec);
    if (ec) co_return std::unexpected("rename: " + ec.message());
    co_return std::to_string(transferred->load()) + " " + std::to_string(took.count());
}

int serve() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    test::NfsGanesha server;
    std::printf("%s\n", server.export_dir().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&set, &signal);
    return 0;  // the fixture ends both daemons by pid and removes its directory
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string_view mode = argv[1];
    if (mode == "serve") return serve();
    if (mode != "fetch" || argc != 4) return usage();
    log::init_logging();
    // As the daemon runs: one async thread per CPU.
    auto runtime = rt::Runtime::build(std::max(1u, std::thread::hardware_concurrency()));
    if (!runtime) {
        std::fprintf(stderr, "runtime: %s\n", runtime.error().c_str());
        return 1;
    }
    const Outcome outcome = (*runtime)->block_on(fetch(argv[2], argv[3]));
    if (!outcome) {
        std::fprintf(stderr, "%s\n", outcome.error().c_str());
        return 1;
    }
    std::printf("%s\n", outcome->c_str());
    return 0;
}
