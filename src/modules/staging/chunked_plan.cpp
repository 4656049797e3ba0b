/*
 * Splits a file of known size into byte ranges, counts the bytes finished in each, and keeps that
 * progress as a JSON record beside the destination. A part count feeds the range planner, whose
 * ranges seed a PartPlan; its snapshot is encoded and written out by save_sidecar. On the way
 * back, load_sidecar reads the text, decodes it and hands it over only if the ranges tile the
 * planned size exactly. The atomic counters in PartPlan are the only state shared between threads;
 * everything else works on its arguments and the file system.
 */
#include "modules/staging/chunked_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "base/io_error.h"
#include "base/text.h"
#include "fs/fd.h"
#include "fs/file_io.h"
#include "json/decode.h"
#include "json/parse.h"
#include "json/write.h"

namespace corvane::staging {

namespace bj = boost::json;
using S = ChunkPlanSettings;

namespace {

// 4096 parts of three 20-digit numbers and their keys stay well below this.
constexpr std::size_t kMaxSidecarBytes = 1 << 20;

// For "model.bin" this gives ".model.bin.crvn-parts". A path ending in a slash has an empty
// filename(), so "file" stands in and the name still has a middle.
std::string sidecar_name(const std::filesystem::path& destination) {
    const auto name = destination.filename();
    return "." + (name.empty() ? std::string("file") : text::utf8_lossy(name.native())) + ".crvn-parts";
}

// Takes the three numbers as they come: a part with start 50 and end 10 decodes here and is turned
// down later by tiles().
std::expected<PartState, json::Error> read_part(json::Input in) {
    PartState p;
    auto e = json::read_record(in, {.name = "PartState"},
                               {{"start", json::Presence::required, json::into(p.start, json::read_u64)},
                                {"end", json::Presence::required, json::into(p.end, json::read_u64)},
                                {"done", json::Presence::required, json::into(p.done, json::read_u64)}});
    return json::finish(std::move(e), std::move(p));
}

std::expected<SidecarState, json::Error> read_sidecar(json::Input in) {
    SidecarState s;
    auto read_parts = [](json::Input i) -> std::expected<std::vector<PartState>, json::Error> {
        // The count is judged before any part is decoded.
        if (i->is_array() && i->get_array().size() > kMaxParts) return std::unexpected(json::invalid_value(i, "parts"));
        return json::read_array(i, read_part);
    };
    auto e = json::read_record(in, {.name = "SidecarState"},
                               {{"size", json::Presence::required, json::into(s.size, json::read_u64)},
                                {"parts", json::Presence::required, json::into(s.parts, read_parts)}});
    return json::finish(std::move(e), std::move(s));
}

// With size 100, [0,50) and [50,100) pass; a second part starting at 40 or 60 fails, as does a
// last end of 90. The order of the tests matters: end > start is settled before the unsigned
// subtraction, which would otherwise wrap and let a huge done through. An empty file can never
// pass, since each part must hold at least one byte.
bool tiles(const SidecarState& s) {
    if (s.parts.empty() || s.parts.size() > kMaxParts) return false;
    std::uint64_t at = 0;
    for (const auto& p : s.parts) {
        if (p.start != at || p.end <= p.start || p.done > p.end - p.start) return false;
        at = p.end;
    }
    return at == s.size;
}

}  // namespace

bool names_download_record(std::string_view rel_path) {
    constexpr std::string_view kSuffix = ".crvn-parts";
    constexpr std::string_view kTmp = ".tmp";
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = rel_path.find('/', start);
        std::string_view part = rel_path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        // ".tmp" is dropped only when a record name remains, so ".x.crvn-parts.tmp" is judged as
        // ".x.crvn-parts" while "a.tmp" is judged as it stands.
        if (part.ends_with(kTmp)) {
            const std::string_view record = part.substr(0, part.size() - kTmp.size());
            if (record.ends_with(kSuffix)) part = record;
        }
        // "." + a non-empty name + the suffix.
        if (part.size() > kSuffix.size() + 1 && part.front() == '.' && part.ends_with(kSuffix)) return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

// 200 MiB over 8 connections: upper is 12, lower 8 and wanted 4, so 8 parts keep every connection
// busy. 1 GiB over 4 connections: wanted is 16, within 4 to 64, so there are more parts than
// connections.
std::uint64_t chunked_part_count(std::uint64_t size, std::uint64_t connections) {
    if (connections < 2 || size < S::min_parallel_size) return 1;
    const std::uint64_t upper = std::max<std::uint64_t>(size / S::min_part_size, 1);
    // Capping by upper keeps lower <= upper, which std::clamp requires; 64 MiB over 8 connections
    // gives 4 for both.
    const std::uint64_t lower = std::min(upper, connections);
    // Rounds up without adding to size first, which could overflow near the top of the range.
    const std::uint64_t wanted = size / S::target_part_size + (size % S::target_part_size != 0 ? 1 : 0);
    // Above 256 GiB the kMaxParts cap takes over and parts grow beyond the target size; without
    // it, tiles() would refuse the plan's own record.
    return std::clamp<std::uint64_t>(std::clamp(wanted, lower, upper), 1, kMaxParts);
}

// 10 bytes in 3 parts give base 3 and rest 1: [0,4), [4,7), [7,10). With fewer bytes than parts
// the last ranges are empty, and a record of such a plan would not be accepted.
std::vector<ByteRange> plan_ranges(std::uint64_t size, std::uint64_t parts) {
    parts = std::max<std::uint64_t>(parts, 1);
    const std::uint64_t base = size / parts;
    const std::uint64_t rest = size % parts;
    std::vector<ByteRange> ranges;
    ranges.reserve(parts);
    std::uint64_t at = 0;
    for (std::uint64_t i = 0; i < parts; ++i) {
        const std::uint64_t length = base + (i < rest ? 1 : 0);
        ranges.push_back({at, at + length});
        at += length;
    }
    return ranges;
}

// The member ranges is declared before done, so it is already filled when done is sized from it;
// that declaration order must stay.
PartPlan::PartPlan(std::uint64_t size, std::vector<ByteRange> ranges_in)
    : size(size), ranges(std::move(ranges_in)), done(std::make_unique<std::atomic<std::uint64_t>[]>(ranges.size())) {
    for (std::size_t i = 0; i < ranges.size(); ++i) done[i].store(0, std::memory_order_relaxed);
}

std::uint64_t PartPlan::done_total() const {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) total += done[i].load(std::memory_order_acquire);
    return total;
}

// Stops at the first unfinished part: with [0,50) full and 20 bytes done in [50,100) the answer is
// 70, whatever later parts hold. This relies on the ranges being contiguous and in file order.
std::uint64_t PartPlan::completed_prefix() const {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const std::uint64_t d = done[i].load(std::memory_order_acquire);
        const std::uint64_t length = ranges[i].length();
        if (d < length) return ranges[i].start + d;
    }
    return size;
}

// Counters are read one after another while workers may still be moving them, so the parts need
// not belong to one instant.
SidecarState PartPlan::snapshot() const {
    SidecarState s{size, {}};
    s.parts.reserve(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i)
        s.parts.push_back({ranges[i].start, ranges[i].end, done[i].load(std::memory_order_acquire)});
    return s;
}

std::string sidecar_encode(const SidecarState& state) {
    bj::array parts;
    parts.reserve(state.parts.size());
    for (const auto& p : state.parts) {
        bj::object o;
        o["start"] = p.start;
        o["end"] = p.end;
        o["done"] = p.done;
        parts.push_back(std::move(o));
    }
    bj::object root;
    root["size"] = state.size;
    root["parts"] = std::move(parts);
    return json::to_compact(root);
}

std::optional<SidecarState> sidecar_decode(std::string_view text, std::uint64_t planned_size) {
    auto doc = json::parse_document(text);
    if (!doc) return std::nullopt;
    auto state = read_sidecar(json::Input(*doc));
    // The size test ties the record to this download; a record for another length is dropped even
    // if its own ranges are consistent.
    if (!state || state->size != planned_size || !tiles(*state)) return std::nullopt;
    return std::move(*state);
}

std::filesystem::path sidecar_path(const std::filesystem::path& destination) {
    return destination.parent_path() / sidecar_name(destination);
}

// Staying in the record's directory keeps both names on one file system, which rename() needs.
std::filesystem::path sidecar_tmp_path(const std::filesystem::path& destination) {
    return destination.parent_path() / (sidecar_name(destination) + ".tmp");
}

// A failed read and unusable content both give nullopt; sidecar_file_present() tells whether
// something lies there.
std::optional<SidecarState> load_sidecar(const std::filesystem::path& destination, std::uint64_t planned_size) {
    auto text = fs::read_regular_file_no_follow_at_most(sidecar_path(destination), kMaxSidecarBytes);
    if (!text) return std::nullopt;
    return sidecar_decode(*text, planned_size);
}

// lstat also counts a dangling link as present. Any lstat error, not just a missing file, reads as
// absent.
bool sidecar_file_present(const std::filesystem::path& destination) {
    struct stat st {};
    return ::lstat(sidecar_path(destination).c_str(), &st) == 0;
}

// The rename swaps the record in one step, so a reader finds the old one or the new one, never
// half of it. The temporary name is fixed per destination, so saves for one destination must not
// overlap.
std::expected<void, std::string> save_sidecar(const std::filesystem::path& destination, const SidecarState& state) {
    const auto tmp = sidecar_tmp_path(destination);
    const auto text = sidecar_encode(state);
    // The message is built before the call, so the unlink inside cannot disturb the errno it was
    // made from.
    auto fail = [&](std::string what) -> std::expected<void, std::string> {
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(what));
    };
    fs::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) return fail(IoError::last_os_error().text());
    if (auto w = fs::write_all(fd.get(), text); !w) return fail(w.error().text());
    // Some file systems report a write error only on close, so the result is checked before the
    // old record is replaced. release() gives up ownership first, so the descriptor is not closed
    // twice.
    if (::close(fd.release()) != 0) return fail(IoError::last_os_error().text());
    if (::rename(tmp.c_str(), sidecar_path(destination).c_str()) != 0) return fail(IoError::last_os_error().text());
    return {};
}

void remove_sidecar_files(const std::filesystem::path& destination) {
    ::unlink(sidecar_path(destination).c_str());
    ::unlink(sidecar_tmp_path(destination).c_str());
}

std::expected<void, std::string> reset_partial_file(const std::filesystem::path& destination) {
    remove_sidecar_files(destination);
    // errno is read only after this unlink fails, so leftovers from the ignored removals above do
    // not count.
    if (::unlink(destination.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(fmt::format("reset partial file: {}", IoError::last_os_error().text()));
    return {};
}

}  // namespace corvane::staging
