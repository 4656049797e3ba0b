// Process entry: builds the runtime and runs the command line on it.
#include <openssl/crypto.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cli.h"
#include "memory_tuning.h"
#include "rt/runtime.h"

int main(int argc, char** argv) {
    // The daemon only: it is the one that lives through many sessions.
    if (argc < 2 || std::string_view(argv[1]) == "run") corvane::memory::bound_thread_caches(argv);
    // Before the runtime starts its threads: arenas are made as threads first
    // allocate. A refusal keeps glibc's default, which works, only larger.
    (void)corvane::memory::bound_malloc_arenas();
    // Writes to closed sockets and pipes must fail as errors, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    // A blocking job a stopped task left running (a key being parsed) may
    // still be inside OpenSSL when main returns; its exit-time clean-up would
    // free the locks under it and turn a clean stop into a crash.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg(argv[i]);
        if (!corvane::text::is_valid_utf8(arg)) {
            std::fprintf(stderr, "[worker] argument %d is not valid UTF-8\n", i);
            return corvane::kExitError;
        }
        args.push_back(std::move(arg));
    }

    auto runtime = corvane::rt::Runtime::build();
    if (!runtime) {
        const std::string line = std::string(corvane::rt::kRuntimeBuildFailed) + ": " + runtime.error() + "\n";
        std::fputs(line.c_str(), stderr);
        return corvane::kExitError;
    }
    return (*runtime)->block_on(corvane::async_main(std::move(args)));
}
