/*
 * Finds or fetches the image for one reference and returns the name or id to run, taking the
 * cheapest answer first: the reference as Docker knows it, an image id recorded earlier, a peer's
 * registry, then the image's own registry. The peer path installs client certificates, pulls under
 * an encoded name, tags the result and writes an alias file, which is what the second step of a
 * later call reads. Both pull paths share one Docker client and one label throttle that live in
 * the entry point's coroutine frame. A failed peer attempt is kept as text and reaches the caller
 * only if the upstream pull fails too.
 */
#include "modules/staging/stage_engine_image.h"

#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/digest.h"
#include "base/text.h"
#include "config.h"
#include "framework/module.h"
#include "fs/file_io.h"
#include "gateway/images_event.h"
#include "identity/identity.h"
#include "log.h"
#include "modules/docker_api/client.h"
#include "modules/docker_api/image_reference.h"
#include "modules/docker_api/image_use.h"
#include "modules/staging/grant_refresh.h"
#include "modules/staging/stage_model.h"
#include "rt/blocking.h"

namespace corvane::staging {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "corvane_worker::staging::image";
constexpr std::string_view kLanUser = "registry";

// An unset and an empty variable both select the default, so an empty setting cannot turn the
// certificate directory into a relative path.
std::string certs_dir() {
    auto value = env_utf8(kDockerCertsDirVariable.data());
    if (!value || value->empty()) return std::string(kDefaultDockerCertsDir);
    return *value;
}

// Works on the text alone, because pull() passes on nothing else of the error. "401" matches
// anywhere in the message, and the word matches in any letter case. A match for some other reason
// costs one grant renewal and one more pull.
bool is_unauthorized(std::string_view text) {
    return text.find("401") != std::string_view::npos ||
           text::to_lower_ascii(text).find("unauthorized") != std::string_view::npos;
}

// What the pulls of one staging call share. The throttle is borrowed and must outlive them;
// stage_engine_image keeps it in its frame while it awaits each pull.
struct PullContext {
    docker_api::SharedDockerClient client;
    PullLabelThrottle* throttle;
};

// Holds pc by reference across the await, so the caller's PullContext has to stay alive until the
// pull has finished.
asio::awaitable<std::expected<void, std::string>> pull(const PullContext& pc, std::string reference,
                                                       std::optional<std::string> auth) {
    auto [from, tag] = docker_api::image_ref_repo_and_tag(reference);
    PullLabelThrottle* throttle = pc.throttle;
    // Returns success for each item, so reporting progress never stops a pull.
    auto on_item = [throttle](const bj::value& item) -> std::expected<void, std::string> {
        throttle->emit(image_pull_label(item));
        return {};
    };
    auto pulling = pc.client->pull_image(std::move(from), std::move(tag), std::move(on_item), std::move(auth));
    auto pulled = co_await std::move(pulling);
    if (!pulled) co_return std::unexpected(std::move(pulled.error().text));
    co_return std::expected<void, std::string>{};
}

void announce(const ModuleContext& context, const ActivityReporter* reporter, PullLabelThrottle& throttle,
              std::string_view label, std::string_view image) {
    if (reporter != nullptr)
        reporter->emit_phase(label);
    else
        announce_stage_phase(context, "pulling_image", label, "", image, std::nullopt);
    // Starts the interval again, so a pull label cannot replace the phase text within its first
    // second.
    throttle.restart();
}

// The alias file, written through its "tmp" sibling; a failure is a text.
std::expected<void, std::string> persist_alias_blocking(const fsys::path& path, const std::string& json) {
    if (!path.has_parent_path()) return std::unexpected(std::string("alias path has no parent"));
    std::error_code ec;
    fsys::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("create image alias dir: {}", ec.message()));
    // atomic_write leaves here the step it stopped at, which picks the wording: a failed rename or
    // parent flush is a failure to publish, any other step a failure to write.
    fs::AtomicWriteStep step = fs::AtomicWriteStep::Stage;
    fsys::path staged = path;
    // Stays in the same directory, since a rename is atomic only within one filesystem:
    // "ab12.json" is staged as "ab12.tmp".
    staged.replace_extension("tmp");
    auto written =
        fs::atomic_write(path, json, fs::AtomicWriteOptions{.mode = 0644, .staged_path = staged, .failed_step = &step});
    if (written) return {};
    if (step == fs::AtomicWriteStep::Rename || step == fs::AtomicWriteStep::FlushParent)
        return std::unexpected(fmt::format("publish image alias: {}", written.error().text()));
    return std::unexpected(fmt::format("write image alias: {}", written.error().text()));
}

// The LAN attempt: the pulled image's id, or why it failed.
asio::awaitable<std::expected<std::string, std::string>> lan_pull(const PullContext& pc, std::string image,
                                                                  args_map::LanRegistrySource source,
                                                                  std::shared_ptr<const ModuleContext> context) {
    // The host becomes part of a directory name below the certificate directory, so separators and
    // a NUL byte are refused before any path is built. The explicit length 3 keeps the NUL in the
    // searched set; without it the literal would end there.
    if (source.host.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        co_return std::unexpected(std::string("invalid registry host"));
    const std::string host_part = lan_host_part(source.host, source.port);

    auto identity_job = [] { return identity_load(identity_dir()); };
    auto loading = rt::spawn_blocking(std::move(identity_job));
    auto loaded = co_await std::move(loading);
    // Two layers can fail: the outer result tells whether the blocking job ended normally, the
    // inner one whether the identity loaded.
    if (!loaded) co_return std::unexpected(fmt::format("load worker identity: {}", loaded.error().message));
    if (!*loaded) co_return std::unexpected(fmt::format("load worker identity: {}", loaded->error().to_string()));
    WorkerIdentity identity = std::move(**loaded);

    // Docker looks for a registry's certificates in a directory named like the host and port in
    // the image reference, so this name and the start of lan_ref must be the same string.
    const fsys::path dir = fsys::path(certs_dir()) / host_part;
    auto certs_job = [dir, identity]() -> std::expected<void, std::string> {
        // These files have to be in place before the pull, because Docker reads them when it
        // connects to the registry. The first failed write ends the LAN attempt.
        if (auto ca = write_file_with_parent(dir / "ca.crt", identity.ca_pem, false); !ca) return ca;
        if (auto cert = write_file_with_parent(dir / "client.cert", identity.cert_pem, false); !cert) return cert;
        return write_file_with_parent(dir / "client.key", identity.key_pem, true);
    };
    auto writing = rt::spawn_blocking(std::move(certs_job));
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(fmt::format("write certs.d: {}", written.error().message));
    if (!*written) co_return std::unexpected(std::move(written->error()));

    const docker_api::ImageReference reference = docker_api::parse_image_reference(image);
    auto repository = lan_repository_name(reference.repository);
    if (!repository)
        co_return std::unexpected(std::string("image repository is too long for the LAN registry encoding"));
    // A digest keeps its "@" form, so the peer has to deliver exactly that content; a tag is
    // joined with ":".
    const std::string lan_ref = reference.is_digest
                                    ? fmt::format("{}/{}@{}", host_part, *repository, reference.tag_or_digest)
                                    : fmt::format("{}/{}:{}", host_part, *repository, reference.tag_or_digest);

    auto first_pull = pull(pc, lan_ref, docker_api::registry_auth_header(kLanUser, source.grant));
    auto pulled = co_await std::move(first_pull);
    // The second pull overwrites pulled, so the check after this block judges whichever pull ran
    // last. A failed renewal ends the attempt with the renewal's own error instead of the
    // unauthorized one.
    if (!pulled && is_unauthorized(pulled.error())) {
        auto target = std::make_shared<GrantRefreshTarget>(source.serving_node_id, std::string(kGrantKindRegistry),
                                                           std::nullopt, std::nullopt, source.grant);
        auto refreshing = refresh_grant(target, source.grant, context);
        auto renewed = co_await std::move(refreshing);
        if (!renewed) co_return std::unexpected(std::move(renewed.error()));
        auto second_pull = pull(pc, lan_ref, docker_api::registry_auth_header(kLanUser, *renewed));
        pulled = co_await std::move(second_pull);
    }
    if (!pulled) co_return std::unexpected(std::move(pulled.error()));

    auto inspecting = pc.client->inspect_image(lan_ref);
    auto inspected = co_await std::move(inspecting);
    if (!inspected) co_return std::unexpected(fmt::format("inspect pulled LAN image: {}", inspected.error().text));
    // A missing image and an empty id both fail here, since the tag and the alias below are built
    // from the id.
    if (!*inspected || (*inspected)->empty())
        co_return std::unexpected(std::string("pulled LAN image has no immutable id"));
    const std::string image_id = **inspected;

    // A digest cannot be used as a tag, so "repo@sha256:..." is tagged "repo:crvn-digest". A
    // second digest of the same repository takes that tag over; the aliases, keyed by the full
    // reference, keep the two apart.
    const std::string canonical_tag = reference.is_digest ? std::string(kDigestCanonicalTag) : reference.tag_or_digest;
    auto tagging = pc.client->tag_image(image_id, reference.repository, canonical_tag);
    auto tagged = co_await std::move(tagging);
    if (!tagged) co_return std::unexpected(fmt::format("tag canonical image: {}", tagged.error().text));

    auto alias_job = [path = image_alias_path(context->runtime_dir, image), json = image_alias_json(image, image_id)] {
        return persist_alias_blocking(path, json);
    };
    auto persisting = rt::spawn_blocking(std::move(alias_job));
    auto persisted = co_await std::move(persisting);
    std::optional<std::string> alias_error;
    if (!persisted)
        alias_error = persisted.error().message;
    else if (!*persisted)
        alias_error = persisted->error();
    // Only a warning, because the image is already here and tagged; a later call merely lacks the
    // alias shortcut.
    if (alias_error)
        CRVN_WARN(kLogTarget, "could not persist LAN image alias", {"image", image}, {"error", *alias_error});
    co_return image_id;
}

}  // namespace

// Hashing turns any reference into a file name of fixed length without slashes or colons, so its
// text cannot steer the path.
fsys::path image_alias_path(const fsys::path& runtime_dir, std::string_view image) {
    return runtime_dir / "image-aliases" / fmt::format("{}.json", sha256_hex(image));
}

std::string image_alias_json(std::string_view canonical, std::string_view image_id) {
    bj::object o;
    o["canonical"] = canonical;
    o["image_id"] = image_id;
    return bj::serialize(o);
}

// Broken JSON and missing or non-string fields all read as "no alias", so a damaged file costs a
// pull and not a failure.
std::optional<std::string> image_alias_id(std::string_view alias_text, std::string_view image) {
    boost::system::error_code ec;
    const bj::value v = bj::parse(alias_text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const auto* canonical = v.as_object().if_contains("canonical");
    const auto* id = v.as_object().if_contains("image_id");
    if (canonical == nullptr || id == nullptr || !canonical->is_string() || !id->is_string()) return std::nullopt;
    // The stored reference must equal the one asked for, so a file that ended up under another
    // hash cannot stand for a different image.
    if (canonical->as_string() != image || id->as_string().empty()) return std::nullopt;
    return std::string(id->as_string());
}

std::string lan_host_part(std::string_view host, std::uint16_t port) {
    // Brackets keep the colons of an IPv6 literal apart from the port's. A host that already
    // starts with "[" passes unchanged, so brackets are not doubled.
    if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

// Two hex digits per byte leave only characters a registry name may hold, and the mapping is
// reversible: "ab" becomes "crvn/6162". The prefix takes 5 characters, so the longest repository
// that fits is 125 bytes: 5 + 250 = 255.
std::optional<std::string> lan_repository_name(std::string_view repository) {
    constexpr std::string_view hex = "0123456789abcdef";
    std::string out = "crvn/";
    for (const char ch : repository) {
        // The cast keeps bytes from 0x80 up positive, so both indexes stay between 0 and 15.
        const auto c = static_cast<unsigned char>(ch);
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    if (out.size() > kLanRepositoryMaxChars) return std::nullopt;
    return out;
}

// Fields that are absent, empty or not strings are skipped without a separator: status
// "Downloading", id "a1" and an empty progress give "Downloading · a1".
std::string image_pull_label(const bj::value& item) {
    std::string label;
    if (item.is_object()) {
        for (std::string_view key : {"status", "id", "progress"}) {
            const auto* v = item.as_object().if_contains(key);
            if (v == nullptr || !v->is_string() || v->as_string().empty()) continue;
            if (!label.empty()) label += " · ";
            label += std::string_view(v->as_string());
        }
    }
    return label.empty() ? std::string("pulling image layers") : label;
}

// Labels that come too early are dropped, not queued, and only an emitted one moves last_. Calls
// 0.4, 1.1 and 1.9 seconds after a restart emit just the second.
void PullLabelThrottle::emit(std::string_view label) {
    if (reporter_ == nullptr) return;
    const auto now = clock_->now();
    if (now - last_ < std::chrono::seconds(1)) return;
    last_ = now;
    reporter_->emit(label, std::nullopt, std::nullopt);
}

asio::awaitable<std::expected<std::string, std::string>> stage_engine_image(
    std::string image, std::optional<args_map::LanRegistrySource> source, std::optional<std::string> operation_id,
    std::shared_ptr<const ModuleContext> context) {
    auto connecting = docker_api::docker_client_connect();
    auto client = co_await std::move(connecting);
    if (!client) co_return std::unexpected(std::move(client.error().text));

    // The outcome of the mark is discarded, so a failure to record the use does not stop the
    // staging.
    auto mark_job = [dir = context->runtime_dir, image] { docker_api::image_use_mark(dir, image); };
    auto marking = rt::spawn_blocking(std::move(mark_job));
    (void)co_await std::move(marking);

    auto inspecting = (*client)->inspect_image(image);
    auto known = co_await std::move(inspecting);
    // A failed inspection is handled like an unknown image: the call goes on to the alias and the
    // pulls.
    if (known && *known) co_return image;

    auto alias_job = [path = image_alias_path(context->runtime_dir, image)] {
        return fs::read_regular_file_at_most(path, 64 * 1024);
    };
    auto reading = rt::spawn_blocking(std::move(alias_job));
    auto alias = co_await std::move(reading);
    if (alias && *alias)
        if (auto id = image_alias_id(**alias, image)) {
            // The alias tells what was true when it was written. The image may have been removed
            // since, so its id is returned only while Docker still has it.
            auto checking = (*client)->inspect_image(*id);
            auto present = co_await std::move(checking);
            if (present && *present) co_return *id;
        }

    std::optional<ActivityReporter> reporter;
    if (operation_id) reporter.emplace(*context, *operation_id, std::string(kImageActivityKind), image);
    // Points into the optional above, which must stay in place while the throttle and the pulls
    // use it. Null without an operation id, which silences the pull labels but not the phase
    // announcements.
    const ActivityReporter* reporting = reporter ? &*reporter : nullptr;
    PullLabelThrottle throttle(reporting, *context->clock);
    const PullContext pc{*client, &throttle};

    std::string failures;
    if (source) {
        announce(*context, reporting, throttle, kLanPullLabel, image);
        auto lan_attempt = lan_pull(pc, image, *source, context);
        auto lan = co_await std::move(lan_attempt);
        if (lan) {
            // Sent only where a new image has arrived; the early returns above changed nothing and
            // skip it.
            auto sending = gateway::send_images_event(*context);
            co_await std::move(sending);
            co_return std::move(*lan);
        }
        failures = fmt::format("LAN registry: {}", lan.error());
        CRVN_WARN(kLogTarget, "LAN image pull failed; falling back upstream", {"image", image}, {"error", lan.error()});
    }

    announce(*context, reporting, throttle, kUpstreamPullLabel, image);
    auto upstream_attempt = pull(pc, image, std::nullopt);
    auto upstream = co_await std::move(upstream_attempt);
    if (upstream) {
        auto sending = gateway::send_images_event(*context);
        co_await std::move(sending);
        co_return image;
    }
    // With both attempts failed the text reads "LAN registry: x; upstream registry: y"; without a
    // LAN source only the second part remains.
    if (!failures.empty()) failures += "; ";
    failures += fmt::format("upstream registry: {}", upstream.error());
    co_return std::unexpected(fmt::format("All engine image sources failed for {}: {}", image, failures));
}

}  // namespace corvane::staging
