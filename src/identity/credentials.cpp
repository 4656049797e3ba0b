/*
 * Stores the credentials from a registration acknowledgement as files and reports which services
 * must reload. Each of the three groups is handled alone: make sure the directory exists, write,
 * then log a failure or set a reload flag. A flag is set only after a successful write, so a
 * service is not told to reload for files that were not replaced.
 */
#include "identity/credentials.h"

#include <expected>
#include <system_error>

#include "base/io_error.h"
#include "base/worker_error.h"
#include "identity/identity.h"
#include "log.h"

namespace corvane {

namespace {

// Written while the controller link handles the acknowledgement, and logged
// as part of it.
constexpr std::string_view kTarget = "corvane_worker::connection";

std::expected<void, WorkerError> ensure_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(WorkerError::io(IoError::from_errno(ec.value(), "create " + dir.string())));
    return {};
}

// Runs `next` only when `first` succeeded and otherwise passes its error on, so a directory that
// cannot be created is reported as such and no write is tried.
template <class F>
std::expected<void, WorkerError> then(std::expected<void, WorkerError> first, F next) {
    if (!first) return first;
    return next();
}

}  // namespace

CredentialReloads persist_controller_credentials_blocking(const ControllerRegisterAckPayload& ack,
                                                          const std::filesystem::path& dir) {
    CredentialReloads reloads;
    // The gateway's certificate and token only work together: both are staged
    // before either replaces the files in use, and the token goes last.
    if (ack.data_gateway_cert && ack.data_token) {
        const PrivateFile pair[] = {{dir / kDataGatewayCertFile, *ack.data_gateway_cert},
                                    {dir / kDataTokenFile, *ack.data_token}};
        auto written = then(ensure_dir(dir), [&] { return write_private_files_blocking(pair); });
        if (written) {
            CRVN_INFO(kTarget, kGatewayCredentialsUpdated);
            reloads.gateway = true;
        } else {
            CRVN_ERROR(kTarget, kGatewayCredentialsFailed, {"error", written.error().to_string()});
        }
    }
    if (ack.metrics_scrape_token) {
        auto written = then(ensure_dir(dir), [&] {
            return write_private_file(dir / kMetricsScrapeTokenFile, *ack.metrics_scrape_token);
        });
        // Shares the gateway flag with the pair above. Success only sets it and a failure leaves
        // it alone, so a reload already due for the pair is kept.
        if (written)
            reloads.gateway = true;
        else
            CRVN_ERROR(kTarget, kMetricsTokenFailed, {"error", written.error().to_string()});
    }
    if (ack.model_transfer_token) {
        auto written = then(ensure_dir(dir), [&] {
            return write_private_file(dir / kModelTransferTokenFile, *ack.model_transfer_token);
        });
        if (written) {
            CRVN_INFO(kTarget, kModelTransferUpdated);
            reloads.listener = true;
        } else {
            CRVN_ERROR(kTarget, kModelTransferFailed, {"error", written.error().to_string()});
        }
    }
    return reloads;
}

}  // namespace corvane
