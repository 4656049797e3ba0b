#include "xid_journal.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "fs/file_io.h"
#include "base/text.h"

namespace corvane {

namespace {

namespace bj = boost::json;

std::expected<std::int64_t, std::string> member_i64(const bj::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (v == nullptr) return std::unexpected(std::string("missing ") + std::string(key));
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v->get_uint64());
    return std::unexpected(std::string(key) + " is not an integer");
}

std::expected<std::uint64_t, std::string> member_u64(const bj::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (v == nullptr) return std::unexpected(std::string("missing ") + std::string(key));
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::unexpected(std::string(key) + " is not an unsigned integer");
}

template <class T, class F>
std::expected<std::vector<T>, std::string> objects(const bj::object& o, std::string_view key, F decode) {
    std::vector<T> out;
    const auto* v = o.if_contains(key);
    if (v == nullptr) return out;
    if (!v->is_array()) return std::unexpected(std::string(key) + " is not an array");
    for (const auto& item : v->get_array()) {
        if (!item.is_object()) return std::unexpected(std::string(key) + " holds a non-object");
        auto decoded = decode(item.get_object());
        if (!decoded) return std::unexpected(decoded.error());
        out.push_back(*decoded);
    }
    return out;
}

std::expected<GpuXidJournal, std::string> decode_gpu(const bj::object& o) {
    GpuXidJournal gpu;
    auto events = objects<XidEvent>(o, "events", [](const bj::object& e) -> std::expected<XidEvent, std::string> {
        auto at = member_i64(e, "atMs");
        auto xid = member_u64(e, "xid");
        if (!at) return std::unexpected(at.error());
        if (!xid) return std::unexpected(xid.error());
        return XidEvent{*at, *xid};
    });
    if (!events) return std::unexpected(events.error());
    auto coverage = objects<XidCoverageSegment>(
        o, "coverage", [](const bj::object& c) -> std::expected<XidCoverageSegment, std::string> {
            auto start = member_i64(c, "startMs");
            auto end = member_i64(c, "endMs");
            if (!start) return std::unexpected(start.error());
            if (!end) return std::unexpected(end.error());
            return XidCoverageSegment{*start, *end};
        });
    if (!coverage) return std::unexpected(coverage.error());
    auto losses =
        objects<XidLossRecord>(o, "losses", [](const bj::object& l) -> std::expected<XidLossRecord, std::string> {
            auto from = member_i64(l, "fromMs");
            auto to = member_i64(l, "toMs");
            auto count = member_u64(l, "count");
            if (!from) return std::unexpected(from.error());
            if (!to) return std::unexpected(to.error());
            if (!count) return std::unexpected(count.error());
            return XidLossRecord{*from, *to, *count};
        });
    if (!losses) return std::unexpected(losses.error());
    gpu.events = std::move(*events);
    gpu.coverage = std::move(*coverage);
    gpu.losses = std::move(*losses);
    return gpu;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::expected<PersistedJournal, std::string> decode_persisted_journal(std::string_view text) {
    boost::system::error_code ec;
    const bj::value doc = bj::parse(text, ec);
    if (ec) return std::unexpected(ec.message());
    if (!doc.is_object()) return std::unexpected(std::string("not an object"));
    const auto& o = doc.get_object();
    PersistedJournal journal;
    const auto* boot = o.if_contains("bootId");
    if (boot == nullptr || !boot->is_string()) return std::unexpected(std::string("bootId is not a string"));
    journal.boot_id = std::string(boot->get_string());
    auto version = member_u64(o, "version");
    if (!version || *version > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(std::string("version is not an unsigned 32-bit integer"));
    journal.version = static_cast<std::uint32_t>(*version);
    const auto* gpus = o.if_contains("gpus");
    if (gpus == nullptr || !gpus->is_object()) return std::unexpected(std::string("gpus is not an object"));
    for (const auto& [key, value] : gpus->get_object()) {
        if (!value.is_object()) return std::unexpected(std::string("a GPU journal is not an object"));
        auto gpu = decode_gpu(value.get_object());
        if (!gpu) return std::unexpected(gpu.error());
        journal.gpus.emplace_back(std::string(key), std::move(*gpu));
    }
    return journal;
}

void xid_journal_trim_events(GpuXidJournal& journal) {
    if (journal.events.size() <= kXidEventsLimit) return;
    const std::size_t evicted = journal.events.size() - kXidEventsLimit;
    for (std::size_t i = 0; i < evicted; ++i) {
        const auto& e = journal.events[i];
        journal.losses.push_back(XidLossRecord{e.at_ms, e.at_ms, 1});
    }
    journal.events.erase(journal.events.begin(), journal.events.begin() + static_cast<std::ptrdiff_t>(evicted));
}

void xid_journal_trim_coverage(GpuXidJournal& journal) {
    if (journal.coverage.size() <= kXidCoverageLimit) return;
    journal.coverage.erase(journal.coverage.begin(),
                           journal.coverage.end() - static_cast<std::ptrdiff_t>(kXidCoverageLimit));
}

void xid_journal_compact_losses(GpuXidJournal& journal) {
    auto& losses = journal.losses;
    while (losses.size() > kXidLossesLimit) {
        XidLossRecord& first = losses[0];
        const XidLossRecord& second = losses[1];
        first.from_ms = std::min(first.from_ms, second.from_ms);
        first.to_ms = std::max(first.to_ms, second.to_ms);
        first.count = saturating_add(first.count, second.count);
        losses.erase(losses.begin() + 1);
    }
}

std::optional<std::string> monitor_read_boot_id(const std::filesystem::path& proc_root) {
    auto content = fs::read_file(proc_root / "sys/kernel/random/boot_id");
    if (!content) return std::nullopt;
    std::string trimmed(text::trim(*content));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

rt::Guarded<XidJournal>& xid_journal_global_init() {
    static rt::Guarded<XidJournal> journal;
    return journal;
}

std::expected<rt::Guarded<XidJournal>::Guard, rt::Poisoned> xid_journal_global_lock() {
    return xid_journal_global_init().lock();
}

std::filesystem::path xid_journal_path(const std::filesystem::path& manifest_path) {
    const auto parent = manifest_path.parent_path();
    return (parent.empty() ? std::filesystem::path("/etc/corvane") : parent) / "xid-journal.json";
}

XidJournal xid_journal_restore_blocking(const std::filesystem::path& path, const std::optional<std::string>& boot_id) {
    XidJournal restored;
    if (!boot_id) return restored;
    auto content = fs::read_file(path);
    if (!content) return restored;
    auto journal = decode_persisted_journal(*content);
    if (!journal || journal->version != kXidJournalVersion || journal->boot_id != *boot_id) return restored;
    for (auto& [key, gpu] : journal->gpus) {
        if (restored.gpus.size() == kXidRestoredGpusLimit) break;
        xid_journal_trim_events(gpu);
        xid_journal_trim_coverage(gpu);
        xid_journal_compact_losses(gpu);
        restored.gpus.insert_or_assign(key, std::move(gpu));
    }
    return restored;
}

void xid_journal_listener(std::filesystem::path) {}

}  // namespace corvane
