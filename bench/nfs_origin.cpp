// The NFS origin's data paths against a loopback nfs-ganesha, one operation
// per run, so bench/nfs_origin.sh can time each against nfs-cp. Runs inside
// the script's private network and mount namespaces only.
//
//   corvane-nfs-origin serve                 starts the test fixture's rpcbind + ganesha,
//                                            prints the export's backing dir, ends on SIGTERM
//   corvane-nfs-origin read NAME DEST        striped read of /export/NAME into DEST
//   corvane-nfs-origin upload DIR NAME       uploads the tree DIR as /export/NAME (no limit)
//
// read and upload print "<bytes or files> <seconds>" on standard output;
// the ramp's events go to standard error.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "fixtures/nfs_ganesha.h"
#include "log.h"
#include "modules/cache/origin/nfs/origin.h"
#include "modules/cache/origin/nfs/striped_read.h"
#include "modules/cache/origin/nfs/write.h"
#include "rt/runtime.h"

namespace {

namespace stdfs = std::filesystem;
namespace onfs = corvane::cache::origin::nfs;
using namespace corvane;

int usage() {
    std::fprintf(stderr, "usage: corvane-nfs-origin serve | read NAME DEST | upload DIR NAME\n");
    return 2;
}

manifest::NfsOrigin settings() {
    manifest::NfsOrigin s;
    s.host = "127.0.0.1";
    s.export_path = "/export";
    return s;
}

using Outcome = std::expected<std::string, std::string>;

boost::asio::awaitable<Outcome> read_file(std::string name, stdfs::path dest) {
    auto connect_op = onfs::nfs_origin_connect(settings());
    auto origin = co_await std::move(connect_op);
    if (!origin) co_return std::unexpected(origin.error());
    auto lookup_op = onfs::nfs_origin_lookup(*origin, origin->root_handle(), name);
    auto found = co_await std::move(lookup_op);
    if (!found) co_return std::unexpected(found.error());
    if (!*found || !(*found)->attributes) co_return std::unexpected("no such file: " + name);
    const std::uint64_t size = (*found)->attributes->size;
    const onfs::FileHandle handle = (*found)->handle;
    auto close_op = onfs::nfs_origin_close(std::move(*origin));
    co_await std::move(close_op);

    const auto began = std::chrono::steady_clock::now();
    auto read_op = onfs::nfs_striped_read_file(settings(), handle, 0, size, dest, name, nullptr, {}, {});
    auto read = co_await std::move(read_op);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    if (!read) co_return std::unexpected(read.error());
    co_return std::to_string(size) + " " + std::to_string(took.count());
}

boost::asio::awaitable<Outcome> upload_tree(stdfs::path dir, std::string name) {
    auto connect_op = onfs::nfs_origin_connect(settings());
    auto origin = co_await std::move(connect_op);
    if (!origin) co_return std::unexpected(origin.error());
    const auto began = std::chrono::steady_clock::now();
    auto mkdir_op = onfs::nfs_origin_mkdir(*origin, origin->root_handle(), name);
    auto made = co_await std::move(mkdir_op);
    if (!made) co_return std::unexpected(made.error().display());
    auto upload_op = onfs::nfs_origin_upload_tree(*origin, dir, *made, nullptr, 0);
    auto uploaded = co_await std::move(upload_op);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    if (!uploaded) co_return std::unexpected(uploaded.error().display());
    auto close_op = onfs::nfs_origin_close(std::move(*origin));
    co_await std::move(close_op);
    std::uint64_t bytes = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && !entry.is_symlink()) bytes += entry.file_size();
    co_return std::to_string(bytes) + " " + std::to_string(took.count());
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
    if (argc != 4) return usage();
    log::init_logging();
    auto runtime = rt::Runtime::build(4);
    if (!runtime) {
        std::fprintf(stderr, "runtime: %s\n", runtime.error().c_str());
        return 1;
    }
    Outcome outcome;
    if (mode == "read")
        outcome = (*runtime)->block_on(read_file(argv[2], argv[3]));
    else if (mode == "upload")
        outcome = (*runtime)->block_on(upload_tree(argv[2], argv[3]));
    else
        return usage();
    if (!outcome) {
        std::fprintf(stderr, "%s\n", outcome.error().c_str());
        return 1;
    }
    std::printf("%s\n", outcome->c_str());
    return 0;
}
