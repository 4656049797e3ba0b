// The top-level error of enrollment, identity, connection and node-lock code,
// and of the command-line subcommands. Each variant renders a fixed text with
// its cause appended; the command line prints it behind "[worker] ".
#pragma once

#include <cstdint>
#include <string>

#include "base/io_error.h"

namespace corvane {

class WorkerError {
public:
    enum class Kind : std::uint8_t {
        Io,
        Json,
        Tls,
        Pin,
        TokenMalformed,
        EnrollHttp,
        TokenlessRefused,
        CertGen,
        IdentityStore,
        NotEnrolled,
        WebSocket,
        Config,
        NodeLockHeld,
        NodeLock,
    };

    static WorkerError io(IoError e) {
        WorkerError out(Kind::Io, e.text());
        out.os_error_ = e.code();
        return out;
    }
    static WorkerError json(std::string text) { return WorkerError(Kind::Json, std::move(text)); }
    static WorkerError tls(std::string text) { return WorkerError(Kind::Tls, std::move(text)); }
    // A handshake whose server chain lacks the pinned CA: still a TLS error by
    // kind and text, marked so the connection loop can start the CA recovery
    // without reading the text.
    static WorkerError tls_pin_not_found(std::string text) {
        WorkerError out(Kind::Tls, std::move(text));
        out.pin_not_found_ = true;
        return out;
    }
    static WorkerError pin(std::string text) { return WorkerError(Kind::Pin, std::move(text)); }
    static WorkerError token_malformed(std::string text) { return WorkerError(Kind::TokenMalformed, std::move(text)); }
    static WorkerError enroll_http(std::uint16_t status, std::string body) {
        WorkerError e(Kind::EnrollHttp, std::move(body));
        e.status_ = status;
        return e;
    }
    static WorkerError tokenless_refused(std::string text) {
        return WorkerError(Kind::TokenlessRefused, std::move(text));
    }
    static WorkerError cert_gen(std::string text) { return WorkerError(Kind::CertGen, std::move(text)); }
    static WorkerError identity_store(std::string text) { return WorkerError(Kind::IdentityStore, std::move(text)); }
    static WorkerError not_enrolled() { return WorkerError(Kind::NotEnrolled, {}); }
    static WorkerError websocket(std::string text) { return WorkerError(Kind::WebSocket, std::move(text)); }
    static WorkerError config(std::string text) { return WorkerError(Kind::Config, std::move(text)); }
    static WorkerError node_lock_held(std::string lock_path) {
        return WorkerError(Kind::NodeLockHeld, std::move(lock_path));
    }
    static WorkerError node_lock(std::string lock_path, std::string error) {
        WorkerError e(Kind::NodeLock, std::move(error));
        e.path_ = std::move(lock_path);
        return e;
    }

    Kind kind() const { return kind_; }
    // The cause as given (the lock path for NodeLockHeld, the error for NodeLock).
    const std::string& detail() const { return detail_; }
    std::uint16_t http_status() const { return status_; }
    // The errno an Io error came from (ETIMEDOUT for a connection attempt that
    // ran out of time, say); 0 for other kinds and for failures without one.
    int os_error() const { return os_error_; }
    bool pin_not_found() const { return pin_not_found_; }
    const std::string& lock_path() const { return kind_ == Kind::NodeLockHeld ? detail_ : path_; }

    std::string to_string() const;

private:
    WorkerError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
    std::string path_;
    std::uint16_t status_ = 0;
    int os_error_ = 0;
    bool pin_not_found_ = false;
};

}  // namespace corvane
