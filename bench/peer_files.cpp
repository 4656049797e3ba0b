// The model-transfer listener for bench/peer-files.sh, and the grants its
// clients present.
//
//   corvane-peer-files setup DIR
//       a worker identity and a model-transfer token in DIR/identity; prints
//       "source ID" and "token TOKEN"
//   corvane-peer-files serve DIR PORT THREADS
//       run_model_transfer_listener on 127.0.0.1:PORT (0: any) with THREADS
//       runtime threads and the identity of DIR; the cache root and the
//       manifest come from CRVN_CACHE_HOST_PATH and CRVN_MANIFEST_PATH as in
//       the daemon. Prints "port N" once the listener is ready.
//   corvane-peer-files grant KEY SOURCE DEST REPO REVISION SECONDS
//       a grant for the snapshot, valid for SECONDS
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/digest.h"
#include "fixtures/worker_identity.h"
#include "gateway/listeners.h"
#include "gateway/model_transfer_listener.h"
#include "identity/identity.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string b64(std::string_view bytes) { return base64::encode(bytes, base64::Alphabet::Url, base64::Padding::Unpadded); }

int setup(const fs::path& dir) {
    const auto identity_dir = dir / "identity";
    fs::create_directories(identity_dir);
    const auto& id = test::test_worker_identity();
    write_text(identity_dir / "key.pem", id.key_pem);
    write_text(identity_dir / "cert.pem", id.cert_pem);
    write_text(identity_dir / "ca.pem", id.ca_pem);
    write_text(identity_dir / "identity.json", encode_identity_meta(id.meta));
    const std::string token = "bench-model-transfer-token";
    write_text(identity_dir / "model_transfer_token", token);
    std::printf("source %s\ntoken %s\n", id.meta.worker_id.c_str(), token.c_str());
    return 0;
}

int serve(const fs::path& dir, int port, int threads) {
    auto runtime = rt::Runtime::build(static_cast<std::size_t>(threads));
    if (!runtime) return 2;
    gateway::ListenerSettings settings{.address = "127.0.0.1", .port = static_cast<std::uint16_t>(port)};
    settings.identity_dir = dir / "identity";
    auto task = rt::spawn((*runtime)->executor(), gateway::run_model_transfer_listener(std::move(settings)));
    for (;;) {
        if (auto record = gateway::model_transfer_listener_state().read()) {
            const auto& r = **record;
            if (r.state == gateway::kStateReady && r.bound_port) {
                std::printf("port %u\n", *r.bound_port);
                break;
            }
            if (r.state == "bind_failed") {
                std::fprintf(stderr, "%s\n", r.detail.value_or("bind failed").c_str());
                return 1;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int grant(const std::vector<std::string>& a) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string payload = b64(fmt::format(
        R"({{"sourceNodeId":"{}","destNodeId":"{}","kind":"models","hfRepo":"{}","revision":"{}","expiresAt":{}}})",
        a[1], a[2], a[3], a[4], now_ms + std::stoll(a[5]) * 1000));
    const auto mac = hmac_sha256(a[0], payload);
    std::printf("%s.%s\n", payload.c_str(),
                b64(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size())).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "setup") return setup(args[1]);
    if (args.size() == 4 && args[0] == "serve") return serve(args[1], std::stoi(args[2]), std::stoi(args[3]));
    if (args.size() == 7 && args[0] == "grant") return grant({args.begin() + 1, args.end()});
    std::fprintf(stderr,
                 "usage: corvane-peer-files setup DIR | serve DIR PORT THREADS | "
                 "grant KEY SOURCE DEST REPO REVISION SECONDS\n");
    return 2;
}
