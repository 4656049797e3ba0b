// The credentials a registration acknowledgement hands the worker for its
// data services: the data gateway's certificate and token, the metrics-scrape
// token and the model-transfer token, kept as owner-only files in the identity
// directory beside the enrolled identity, where the gateway and the
// model-transfer listener load them.
#pragma once

#include <filesystem>
#include <string_view>

#include "framework/ws_message.h"

namespace corvane {

inline constexpr std::string_view kDataGatewayCertFile = "data_gateway_cert.pem";
inline constexpr std::string_view kDataTokenFile = "data_token";
inline constexpr std::string_view kMetricsScrapeTokenFile = "metrics_scrape_token";
inline constexpr std::string_view kModelTransferTokenFile = "model_transfer_token";

inline constexpr std::string_view kGatewayCredentialsUpdated = "data-gateway credentials updated";
inline constexpr std::string_view kGatewayCredentialsFailed = "failed to persist data-gateway credentials";
inline constexpr std::string_view kMetricsTokenFailed = "failed to persist metrics-scrape token";
inline constexpr std::string_view kModelTransferUpdated = "model-transfer credentials updated";
inline constexpr std::string_view kModelTransferFailed = "failed to persist model-transfer credentials";

// Which services must load their credentials again.
struct CredentialReloads {
    bool gateway = false;
    bool listener = false;
};

// Writes every credential group the acknowledgement carries into `dir`
// (created when missing), each group on its own, so a failure in one does not
// stop the next; each outcome is logged. Files hold the text exactly as
// received.
CredentialReloads persist_controller_credentials_blocking(const ControllerRegisterAckPayload& ack,
                                                          const std::filesystem::path& dir);

}  // namespace corvane
