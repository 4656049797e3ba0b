/*
 * Keeps the node's client certificate from expiring. renewal_watchdog repeats one round: load the
 * identity, sleep for two thirds of the time left, get a new certificate through renew_once, and
 * store it. renew_once only returns a checked reply and leaves the writing to persist_blocking, so
 * a failed attempt does not touch the files. Transient failures are retried with growing delays;
 * others end the process through hooks.exit. File work runs through rt::blocking, and the identity
 * directory alone carries the result of one round into the next.
 */
#include "identity/renewal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "framework/join_errors.h"
#include "identity/controller_address.h"
#include "identity/identity.h"
#include "log.h"
#include "rt/blocking.h"
#include "tls/tls.h"
#include "tls/tls_keys.h"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "corvane_worker::renewal";
constexpr std::string_view kExpiryFormat = "YYYY-MM-DDTHH:MM:SS[.SSS]Z";
// The cast truncates to whole seconds, so converting this value back to the clock's duration
// cannot overflow.
constexpr std::int64_t kLongestWaitSecs =
    std::chrono::duration_cast<std::chrono::seconds>(rt::Clock::duration::max()).count();

// Reads s[from] to s[to], both inclusive, and does no bounds check: the caller has to know the
// length. On false, `out` may hold a partial number.
bool digits(std::string_view s, std::size_t from, std::size_t to, int& out) {
    out = 0;
    for (std::size_t i = from; i <= to; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end; January and February
    // belong to the year before. For 1970-01-01 that gives y = 1969, era 4, yoe 369, doy 306 and
    // doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct RenewInputs {
    ControllerAddress address;
    tls::SharedClientConfig config;
    std::string csr;
    std::string key_pem;
};

// Reads the files anew for each attempt, so a retry works with what is on disk at that moment.
std::expected<RenewInputs, WorkerError> prepare_renewal_blocking(const std::filesystem::path& dir) {
    auto identity = identity_load(dir);
    if (!identity) return std::unexpected(identity.error());
    auto address = parse_controller_address(identity->meta.controller_url);
    if (!address) return std::unexpected(address.error());
    // The server is pinned to the stored CA, and the stored certificate and key authenticate this
    // node to it.
    auto pin = tls::spki_pin_from_pem(identity->ca_pem);
    if (!pin) return std::unexpected(WorkerError::identity_store("persisted CA has no SPKI"));
    auto chain = tls::pem_certificates(identity->cert_pem);
    auto key = tls::pem_private_key(identity->key_pem);
    if (!key) return std::unexpected(WorkerError::identity_store("persisted key not PKCS#8"));
    auto config = tls::pinned_client_config(*pin, tls::ClientAuth{std::move(chain), std::move(*key)});
    if (!config) return std::unexpected(config.error());
    // Signed with the existing key, which is why a renewal replaces cert.pem and identity.json but
    // not key.pem.
    auto csr = tls::csr_for_key_pem(identity->key_pem);
    if (!csr) return std::unexpected(csr.error());
    return RenewInputs{std::move(*address), std::move(*config), std::move(*csr), std::move(identity->key_pem)};
}

// The certificate and the expiry recorded beside it change together: a crash
// between two separate writes would leave identity.json naming the old expiry,
// and the next start would renew at once for nothing.
std::expected<void, WorkerError> persist_blocking(const std::filesystem::path& dir, const RenewResponse& renewed) {
    auto identity = identity_load(dir);
    if (!identity) return std::unexpected(identity.error());
    identity->meta.not_after = renewed.not_after;
    const std::string meta_text = encode_identity_meta(identity->meta);
    // cert.pem comes first: if only that rename happens, the new certificate still matches key.pem
    // and identity.json merely keeps the earlier expiry.
    const PrivateFile files[] = {{dir / "cert.pem", renewed.certificate}, {dir / "identity.json", meta_text}};
    return write_private_files_blocking(files);
}

}  // namespace

// Seconds since 1970 in UTC, or nothing unless the text has exactly the expected form:
// 1970-01-02T00:00:01Z gives 86401. Offsets such as +00:00 are refused.
std::optional<std::int64_t> parse_not_after(std::string_view s) {
    // 20 characters without a fraction, 24 with three digits of it. Everything below indexes by
    // position and depends on this test.
    if (s.size() != 20 && s.size() != 24) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s.back() != 'Z')
        return std::nullopt;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
    if (!digits(s, 0, 3, year) || !digits(s, 5, 6, month) || !digits(s, 8, 9, day) || !digits(s, 11, 12, hour) ||
        !digits(s, 14, 15, minute) || !digits(s, 17, 18, second))
        return std::nullopt;
    // The milliseconds have to be digits but are then dropped, which rounds the expiry down.
    if (s.size() == 24 && (s[19] != '.' || !digits(s, 20, 22, fraction))) return std::nullopt;
    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return std::nullopt;
    const int last_day = month == 2 && is_leap(year) ? 29 : month_days[month - 1];
    if (day < 1 || day > last_day || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
           minute * 60 + second;
}

// Attempts count from 1: 30, 60, 120, 240 and 480 seconds, then 600 from the sixth on. The loop
// stops once the delay reaches 600, so a large attempt number cannot overflow it.
std::chrono::seconds renewal_retry_delay(std::uint32_t attempt) {
    std::int64_t delay = 30;
    for (std::uint32_t i = 1; i < attempt && delay < 600; ++i) delay *= 2;
    return std::chrono::seconds(std::min<std::int64_t>(delay, 600));
}

bool is_transient_renewal_failure(const WorkerError& error) {
    switch (error.kind()) {
        case WorkerError::Kind::Io:
        case WorkerError::Kind::Tls:
        case WorkerError::Kind::WebSocket: return true;
        case WorkerError::Kind::EnrollHttp: {
            const auto status = error.http_status();
            // Of the 4xx replies only 408 and 429 are worth repeating; the others refuse the
            // request itself. Any status outside 4xx, such as 503, is retried.
            return status < 400 || status > 499 || status == 408 || status == 429;
        }
        // Includes IdentityStore, so a reply that cannot be decoded or a certificate that does not
        // fit the key ends the retries.
        default: return false;
    }
}

asio::awaitable<std::expected<RenewResponse, WorkerError>> renew_once(std::filesystem::path dir,
                                                                      HttpsTimeouts timeouts) {
    // Captures a copy of the path, so the job does not depend on this coroutine's frame.
    auto job = [dir] { return prepare_renewal_blocking(dir); };
    auto inputs = co_await rt::blocking(std::move(job), worker_error_from_join);
    if (!inputs) co_return std::unexpected(inputs.error());
    auto reply = co_await controller_post_json(inputs->config, inputs->address.host, inputs->address.port, "/renew",
                                               encode_renew_request(inputs->csr), timeouts);
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->status != 200) co_return std::unexpected(WorkerError::enroll_http(reply->status, reply->body));
    auto renewed = decode_renew_response(reply->body);
    if (!renewed)
        co_return std::unexpected(
            WorkerError::identity_store(fmt::format("renew response: {}", renewed.error().to_string())));
    // Written over cert.pem, a certificate the loader refuses would turn a
    // working node into one that fails at every start; refusing it keeps the
    // current certificate, which still serves until it expires.
    if (auto usable = check_certificate_for_key(renewed->certificate, inputs->key_pem); !usable)
        co_return std::unexpected(
            WorkerError::identity_store(fmt::format("renew response: certificate {}", usable.error())));
    co_return std::move(*renewed);
}

// Flushes the open stdio streams by hand because _Exit does not; it also skips atexit handlers and
// static destructors.
void exit_process(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

asio::awaitable<void> renewal_watchdog(std::filesystem::path dir, RenewalHooks hooks) {
    // hooks.clock must not be null, and the clock has to outlive this coroutine.
    rt::Clock& clock = *hooks.clock;
    for (;;) {
        auto load_job = [dir] { return identity_load(dir); };
        auto identity = co_await rt::blocking(std::move(load_job), worker_error_from_join);
        if (!identity) {
            CRVN_ERROR(kTarget, "renewal watchdog: cannot load identity", {"error", identity.error().to_string()});
            hooks.exit(1);
            // hooks.exit is a replaceable hook and may return, so the coroutine ends itself after
            // each call.
            co_return;
        }
        const std::int64_t now = std::max<std::int64_t>(clock.unix_millis(), 0) / 1000;
        auto expiry = parse_not_after(identity->meta.not_after);
        if (!expiry) {
            CRVN_WARN(kTarget, "invalid certificate expiry from controller; renewing immediately",
                      {"not_after", identity->meta.not_after}, {"expected", kExpiryFormat});
            // Leaves no time remaining, so the wait below becomes its minimum of one second.
            expiry = now;
        }
        // Clamped in seconds: a far expiry such as 9999-12-31 is more seconds
        // away than the clock's nanosecond durations can hold, and the
        // conversion would wrap. The longest wait the clock can express is
        // waiting for ever in practice.
        const std::int64_t wait =
            std::clamp<std::int64_t>(std::max<std::int64_t>(*expiry - now, 0) * 2 / 3, 1, kLongestWaitSecs);
        // With 90 days left, 7776000 * 2 / 3 = 5184000 seconds, or 60 days, which leaves a third
        // of the time for retries. An expired certificate waits one second.
        co_await clock.sleep_for(std::chrono::seconds(wait));

        std::optional<RenewResponse> renewed;
        // There is no limit on attempts: only success or a failure that is not transient leaves
        // this loop. The count starts again at 1 for each renewal.
        for (std::uint32_t attempt = 1;; ++attempt) {
            auto result = co_await renew_once(dir, hooks.timeouts);
            if (result) {
                renewed = std::move(*result);
                break;
            }
            if (!is_transient_renewal_failure(result.error())) {
                CRVN_ERROR(kTarget, "cert renewal refused — exiting, re-enroll required",
                           {"error", result.error().to_string()});
                hooks.exit(1);
                co_return;
            }
            const auto delay = renewal_retry_delay(attempt);
            CRVN_WARN(kTarget, "cert renewal failed transiently — retrying", {"error", result.error().to_string()},
                      {"attempt", attempt}, {"retry_in_secs", static_cast<std::int64_t>(delay.count())});
            co_await clock.sleep_for(delay);
        }

        auto persist_job = [dir, r = *renewed] { return persist_blocking(dir, r); };
        auto persisted = co_await rt::blocking(std::move(persist_job), worker_error_from_join);
        // Not retried: the process exits, and the next start loads whatever the identity directory
        // then holds.
        if (!persisted) {
            CRVN_ERROR(kTarget, "failed to persist renewed cert", {"error", persisted.error().to_string()});
            hooks.exit(1);
            co_return;
        }
        CRVN_INFO(kTarget, "client cert renewed", {"not_after", renewed->not_after});
    }
}

}  // namespace corvane
