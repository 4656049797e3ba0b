// `run` and the handover claim, driven through the real executable. The node
// lock lives at a fixed path, so each case runs in its own mount namespace
// with a private /run/lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include <boost/json/parse.hpp>

#include "build_info.h"
#include "fixtures/isolated_worker.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"

namespace corvane {
namespace {

using test::ProcessOptions;

// The script runs as root inside `unshare -m`; $WORKER is the executable.
// A background `flock` stands in for the old generation when HOLD=1.
constexpr const char* kPrelude = R"(
set -u
mount -t tmpfs tmpfs /run/lock || exit 90
holder=
if [ "${HOLD:-0}" = 1 ]; then
  flock -o /run/lock/corvane-worker.lock sleep 60 </dev/null >/dev/null 2>&1 &
  holder=$!
  until ! flock -n /run/lock/corvane-worker.lock true; do sleep 0.01; done
  ticks=$(cut -d' ' -f22 /proc/$holder/stat)
  echo "$holder $ticks" > "$RUNTIME/holder"
fi
write_record() {  # state token expires_at_ms pid ticks sha
  umask 077
  printf '{"generation":"%s","token":"%s","expectedArtifactSha256":"%s","oldPid":%s,"oldStartTicks":%s,"replacementPid":null,"replacementStartTicks":null,"gatewayPort":%s,"oldGatewayPort":8300,"activeStreams":0,"systemdBarrierFailures":0,"createdAtMs":1,"expiresAtMs":%s,"state":"%s"}' \
    "${GEN:-gen1}" "$2" "$6" "$4" "$5" "${PORT:-9300}" "$3" "$1" > "$RUNTIME/worker-handover.json"
}
)";

// Runs a shell body against the real executable. script() sets the environment and puts the body
// between kPrelude and a cleanup tail; read() then looks at the files left in runtime_, which
// outlive the mount namespace because only /run/lock is mounted over.
class RunTest : public testing::Test {
protected:
    void SetUp() override {
        if (!test::can_isolate_worker()) GTEST_SKIP() << "needs root and mount namespaces";
        runtime_ = dir_.path() / "run";
        std::filesystem::create_directories(runtime_);
    }

    test::ProcessResult script(const std::string& body, bool hold, bool handover_env) {
        ProcessOptions o;
        o.env["WORKER"] = CORVANE_WORKER_BIN;
        o.env["RUNTIME"] = runtime_.string();
        o.env["CRVN_RUNTIME_DIR"] = runtime_.string();
        o.env["HOLD"] = hold ? "1" : "0";
        // Hashed from the executable under test, so a record written with $SHA matches whatever
        // build is being run.
        o.env["SHA"] = sha256_of_file_blocking(CORVANE_WORKER_BIN).value();
        o.env["NODE_ID"] = "node-under-test";
        o.env["CRVN_MANIFEST_PATH"] = (dir_.path() / "manifest.json").string();
        o.env["CRVN_IDENTITY_DIR"] = (dir_.path() / "identity").string();
        o.env["CRVN_CACHE_HOST_PATH"] = (dir_.path() / "cache").string();
        o.env["CRVN_WORKER_HEALTH_PORT"] = "0";
        o.env["HOME"] = dir_.path().string();
        // The nullopt entries are variables the worker must not take over from whoever runs the
        // tests. An inherited GLIBC_TUNABLES, for instance, would count as the operator's choice
        // and suppress the re-execution that one case looks for.
        o.env["CRVN_CONTROLLER_URLS"] = std::nullopt;
        o.env["CRVN_LOG_FORMAT"] = std::nullopt;
        o.env["NOTIFY_SOCKET"] = std::nullopt;
        o.env["INVOCATION_ID"] = std::nullopt;
        o.env["GLIBC_TUNABLES"] = std::nullopt;
        o.env["CRVN_MALLOC_REEXEC"] = std::nullopt;
        // Cleared as well, so the exports below are the one source of handover variables.
        for (const char* v :
             {"CRVN_HANDOVER_GENERATION", "CRVN_HANDOVER_TOKEN", "CRVN_HANDOVER_GATEWAY_PORT", "CRVN_HANDOVER_OLD_PID"})
            o.env[v] = std::nullopt;
        std::string prefix;
        // These lines run after the prelude, when $holder is known. With no holder it is set but
        // empty, and `:-` then yields 4242. The generation and port equal write_record's defaults,
        // so a record differs only where a case overrides something.
        if (handover_env)
            prefix =
                "export CRVN_HANDOVER_GENERATION=gen1 CRVN_HANDOVER_TOKEN=tok CRVN_HANDOVER_GATEWAY_PORT=9300\n"
                "export CRVN_HANDOVER_OLD_PID=${holder:-4242}\n";
        // The status is saved first because the cleanup commands overwrite it. The sleep is killed
        // before its parent flock: once the parent is gone, `pkill -P` could no longer find the
        // child.
        const std::string full =
            std::string(kPrelude) + prefix + body +
            "\nrc=$?\nif [ -n \"$holder\" ]; then pkill -P $holder; kill $holder; fi 2>/dev/null\nexit $rc\n";
        // The new mount namespace keeps the tmpfs over /run/lock away from the host's real node
        // lock, and the mount goes away with the last process in it.
        return test::run_process({"/usr/bin/unshare", "-m", "/bin/sh", "-c", full}, o);
    }

    // A missing file reads as an empty string. Checks for present text then fail as they should,
    // but a check for absent text would pass, so it needs a positive check beside it.
    std::string read(const std::string& name) {
        std::ifstream in(runtime_ / name);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    test::TempDir dir_;
    std::filesystem::path runtime_;
};

// kPrelude spells out the same path for the holder; the two must change together.
constexpr const char* kLockPath = "/run/lock/corvane-worker.lock";

TEST_F(RunTest, HeldLockWithoutHandoverEndsWith75) {
    const auto r = script(R"("$WORKER" run)", true, false);
    EXPECT_EQ(r.exit_code, 75) << r.err;
    EXPECT_NE(r.err.find(std::string("[worker] another corvane-worker process is already running (node lock: ") +
                         kLockPath + ")\n"),
              std::string::npos)
        << r.err;
}

// The daemon re-executes itself once to bound glibc's per-thread caches,
// unless the operator chose a tcache setting; it keeps its exit status.
TEST_F(RunTest, TheDaemonReexecutesOnceWithBoundedThreadCaches) {
    // The held lock makes each traced run end quickly. `-f` follows children, and `-v` with `-s
    // 4096` prints whole environments instead of shortened ones. Each status goes to a file
    // because the function itself ends with that of `echo`, which is why the script returns 0.
    const auto r = script(R"(
# The leak checker cannot run under ptrace; a sanitizer build would end with 1.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
trace() { strace -qq -f -v -s 4096 -e trace=execve -o "$RUNTIME/$1" "$WORKER" run; echo $? > "$RUNTIME/$1.rc"; }
trace default
GLIBC_TUNABLES=glibc.malloc.tcache_count=3 trace operator
)",
                          true, false);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* name : {"default.rc", "operator.rc"}) EXPECT_EQ(read(name), "75\n") << name << r.err;
    const std::string ours = read("default");
    // The kernel is given /proc/self/exe, but argv[0] keeps the original path.
    const std::string reexec = "execve(\"/proc/self/exe\", [\"" + std::string(CORVANE_WORKER_BIN) + "\", \"run\"]";
    const auto at = ours.find(reexec);
    ASSERT_NE(at, std::string::npos) << ours;
    // Searching again from just past the first match shows that the second start does not
    // re-execute once more.
    EXPECT_EQ(ours.find(reexec, at + 1), std::string::npos) << ours;
    // Cut down to this one call, so the environment checks below cannot be met by another execve.
    // Without a newline the length is huge and substr stops at the end.
    const std::string line = ours.substr(at, ours.find('\n', at) - at);
    EXPECT_NE(line.find("\"GLIBC_TUNABLES=glibc.malloc.tcache_max=128\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"CRVN_MALLOC_REEXEC=1\""), std::string::npos) << line;
    const std::string operators = read("operator");
    EXPECT_EQ(operators.find("/proc/self/exe"), std::string::npos) << operators;
    // Also proves that the trace was written; an empty one would have passed the check above.
    EXPECT_NE(operators.find("GLIBC_TUNABLES=glibc.malloc.tcache_count=3"), std::string::npos) << operators;
}

TEST_F(RunTest, HandoverEnvironmentWithAFreeLockIsRefused) {
    // No holder runs here, so the worker gets 4242 as the old pid. Although the lock is free, it
    // must refuse instead of taking it as an ordinary start would.
    const auto r = script(R"("$WORKER" run)", false, true);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(std::string("[worker] cannot acquire the corvane-worker node lock at ") + kLockPath +
                         ": handover replacement started without a live lock holder\n"),
              std::string::npos)
        << r.err;
}

TEST_F(RunTest, ClaimTakesAPreparedRecordOnce) {
    // The worker claims and starts its daemon, which ends at its first
    // configuration check (no identity, discovery off); a second replacement
    // with the same authorisation fails.
    const auto r = script(R"(
write_record prepared tok 99999999999999 "$holder" "$ticks" "$SHA"
DISCOVERY_ENABLED=false "$WORKER" run 2> "$RUNTIME/worker.log"
echo "first=$?"
grep -c 'worker is not enrolled and LAN discovery is disabled' "$RUNTIME/worker.log"
"$WORKER" run
)",
                          true, true);
    // The first 1 is the claiming worker's exit status, the second is grep's count, which shows
    // that it got past the claim and failed at the configuration check. Its stderr went to
    // worker.log, so r.err holds the second worker's message.
    EXPECT_NE(r.out.find("first=1\n1\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 1);
    // By now the record says claimed and the marker exists too. Getting the mismatch message, not
    // the one about an earlier claim, shows that the record is checked before the marker.
    EXPECT_NE(r.err.find(": handover authorization does not match the live lock holder and replacement\n"),
              std::string::npos)
        << r.err;
    const auto record = boost::json::parse(read("worker-handover.json")).as_object();
    EXPECT_EQ(record.at("state"), "claimed");
    // write_record left both replacement fields null, so numbers here come from the claim.
    EXPECT_TRUE(record.at("replacementPid").is_number());
    EXPECT_TRUE(record.at("replacementStartTicks").is_number());
    EXPECT_EQ(record.at("token"), "tok");
    const std::string claim = read("worker-handover.claim");
    // The marker and the record must name the same process.
    EXPECT_EQ(claim, std::to_string(record.at("replacementPid").to_number<long>()) + "\n");
}

TEST_F(RunTest, ClaimRefusesEveryMismatch) {
    struct Case {
        const char* name;
        const char* record;
    };
    // Each row spoils one value of an otherwise valid record. An expiry of 1000 is one second
    // after the epoch, long past. The row with start ticks of 1 keeps the right pid, so it covers
    // a pid that has been reused by a later process.
    const Case cases[] = {
        {"wrong token", R"(write_record prepared other 99999999999999 "$holder" "$ticks" "$SHA")"},
        {"expired", R"(write_record prepared tok 1000 "$holder" "$ticks" "$SHA")"},
        {"not prepared", R"(write_record claimed tok 99999999999999 "$holder" "$ticks" "$SHA")"},
        {"another executable", R"(write_record prepared tok 99999999999999 "$holder" "$ticks" 00ff)"},
        {"old process restarted", R"(write_record prepared tok 99999999999999 "$holder" 1 "$SHA")"},
        {"another old process", R"(write_record prepared tok 99999999999999 1 "$ticks" "$SHA")"},
        {"another generation", R"(GEN=gen2 write_record prepared tok 99999999999999 "$holder" "$ticks" "$SHA")"},
        {"another gateway port", R"(PORT=9301 write_record prepared tok 99999999999999 "$holder" "$ticks" "$SHA")"},
    };
    // Every pass gets a new namespace, lock and holder, but runtime_ is shared; the record is
    // overwritten each time.
    for (const Case& c : cases) {
        const auto r = script(std::string(c.record) + "\n\"$WORKER\" run", true, true);
        EXPECT_EQ(r.exit_code, 1) << c.name << r.err;
        EXPECT_NE(r.err.find(": handover authorization does not match the live lock holder and replacement\n"),
                  std::string::npos)
            << c.name << ": " << r.err;
        // A refusal must come before the marker is created, since a leftover marker would block
        // the rightful replacement and the later rows too.
        EXPECT_FALSE(std::filesystem::exists(runtime_ / "worker-handover.claim")) << c.name;
    }
}

TEST_F(RunTest, LeftoverClaimMarkerMeansAlreadyClaimed) {
    // The record is valid in every field, so the marker alone causes the refusal.
    const auto r = script(R"(
write_record prepared tok 99999999999999 "$holder" "$ticks" "$SHA"
echo 1 > "$RUNTIME/worker-handover.claim"
"$WORKER" run
)",
                          true, true);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(": handover authorization was already claimed: File exists (os error 17)\n"),
              std::string::npos)
        << r.err;
    // The losing claim leaves the record as it was, so the marker is settled before the record is
    // rewritten.
    EXPECT_NE(read("worker-handover.json").find("\"state\":\"prepared\""), std::string::npos);
}

TEST_F(RunTest, RecordThatIsNotPrivateIsRefused) {
    // write_record creates the file under umask 077, so the chmod afterwards is the one thing that
    // sets this record apart from an acceptable one.
    const auto r = script(R"(
write_record prepared tok 99999999999999 "$holder" "$ticks" "$SHA"
chmod 0644 "$RUNTIME/worker-handover.json"
"$WORKER" run
)",
                          true, true);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(": handover record must be a private, singly-linked regular file owned by root or the "
                         "effective user\n"),
              std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace corvane
