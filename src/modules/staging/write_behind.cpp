#include "modules/staging/write_behind.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/digest.h"
#include "base/io_buffer.h"
#include "fs/file_io.h"
#include "rt/blocking.h"
#include "rt/notify.h"

namespace corvane::staging {

namespace asio = boost::asio;

namespace {

// A reader that found the ring full sleeps until half of it is free again,
// so one wake-up lets it fill several slots.
constexpr std::uint64_t kRefill = std::max<std::size_t>(WriteBehind::kSlots / 2, 1);

}  // namespace

struct WriteBehind::State {
    State(std::shared_ptr<fs::UniqueFd> fd, bool hashing)
        : fd(std::move(fd)), ring(kSlots * kSlotSize), hashing(hashing) {
        if (hashing) hash.emplace();
    }

    std::shared_ptr<fs::UniqueFd> fd;
    IoBuffer ring;
    const bool hashing;
    // Touched only by the hashing job until finish() has seen it done.
    std::optional<Sha256> hash;

    std::mutex mutex;
    // Chunk counts, ever; chunk i lives in slot i % kSlots.
    std::uint64_t submitted = 0;
    std::uint64_t written = 0;
    std::uint64_t hashed = 0;
    std::array<std::size_t, kSlots> lengths{};
    std::uint64_t written_bytes = 0;
    std::uint64_t reported_bytes = 0;
    // A side's job runs only while it has chunks to take: a stream that
    // waits on its source holds no pool thread, so many streams cannot
    // starve the pool's other work.
    bool writer_running = false;
    bool hasher_running = false;
    // The reader sleeps until `released()` reaches `reader_until` (or a write
    // fails, while it waits for a slot).
    bool reader_waiting = false;
    bool reader_wants_error = false;
    std::uint64_t reader_until = 0;
    bool stopped = false;
    std::optional<std::string> error;
    rt::Notify room;

    // Chunks whose slot may be filled again.
    std::uint64_t released() const { return hashing ? std::min(written, hashed) : written; }

    std::span<std::byte> slot_span(std::uint64_t chunk) const {
        return ring.span().subspan((chunk % kSlots) * kSlotSize, kSlotSize);
    }

    // Under the lock: whether the sleeping reader is due a wake-up; it is
    // given only once.
    bool reader_due() {
        if (!reader_waiting) return false;
        if (released() < reader_until && !(reader_wants_error && error)) return false;
        reader_waiting = false;
        return true;
    }
};

namespace {

using State = WriteBehind::State;

// A side's job takes the chunks in order until it has caught up with the
// reader (or is stopped), then leaves; submit() starts it again. At most one
// job per side exists at a time, so the order holds.
template <class Step>
void run_side(State& s, std::uint64_t State::*done, bool State::*running, Step step) {
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.stopped || s.*done == s.submitted) {
            s.*running = false;
            return;
        }
        const std::uint64_t chunk = s.*done;
        const std::span<const std::byte> data = s.slot_span(chunk).first(s.lengths[chunk % WriteBehind::kSlots]);
        // The reader fills this slot again only once both sides have moved
        // past it, so its bytes are read here without the lock.
        step(lock, data);
        ++(s.*done);
        if (s.reader_due()) {
            lock.unlock();
            s.room.notify_waiters();
            lock.lock();
        }
    }
}

void write_side(const std::shared_ptr<State>& s) {
    run_side(*s, &State::written, &State::writer_running,
             [&s](std::unique_lock<std::mutex>& lock, std::span<const std::byte> data) {
                 // After a failed write nothing more is written; the chunks
                 // still pass so that the reader is never left waiting.
                 if (s->error) return;
                 lock.unlock();
                 auto w = fs::write_all(s->fd->get(),
                                        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
                 lock.lock();
                 if (w)
                     s->written_bytes += data.size();
                 else if (!s->error)
                     s->error = w.error().text();
             });
}

void hash_side(const std::shared_ptr<State>& s) {
    run_side(*s, &State::hashed, &State::hasher_running,
             [&s](std::unique_lock<std::mutex>& lock, std::span<const std::byte> data) {
                 lock.unlock();
                 s->hash->update(data);
                 lock.lock();
             });
}

}  // namespace

WriteBehind::WriteBehind(std::shared_ptr<State> state) : state_(std::move(state)) {}
WriteBehind::WriteBehind(WriteBehind&&) noexcept = default;

WriteBehind& WriteBehind::operator=(WriteBehind&& other) noexcept {
    if (this != &other) {
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}

WriteBehind::~WriteBehind() { stop(); }

WriteBehind WriteBehind::start(std::shared_ptr<fs::UniqueFd> fd, bool hashing) {
    return WriteBehind(std::make_shared<State>(std::move(fd), hashing));
}

void WriteBehind::stop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
}

asio::awaitable<std::expected<std::span<std::byte>, std::string>> WriteBehind::slot() {
    auto s = state_;
    {
        std::lock_guard lock(s->mutex);
        if (s->error) co_return std::unexpected(*s->error);
        if (s->submitted - s->released() < kSlots) co_return s->slot_span(s->submitted);
    }
    auto room_enough = [s] {
        std::lock_guard lock(s->mutex);
        s->reader_until = s->submitted - kSlots + kRefill;
        s->reader_wants_error = true;
        s->reader_waiting = !s->error && s->released() < s->reader_until;
        return !s->reader_waiting;
    };
    auto waiting = s->room.wait_until(std::move(room_enough));
    co_await std::move(waiting);
    std::lock_guard lock(s->mutex);
    if (s->error) co_return std::unexpected(*s->error);
    co_return s->slot_span(s->submitted);
}

void WriteBehind::submit(std::size_t bytes) {
    bool start_writer = false;
    bool start_hasher = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->lengths[state_->submitted % kSlots] = std::min(bytes, kSlotSize);
        ++state_->submitted;
        if (state_->stopped) return;
        start_writer = !std::exchange(state_->writer_running, true);
        start_hasher = state_->hashing && !std::exchange(state_->hasher_running, true);
    }
    // Should a job fail to start, its side is marked idle again so a later
    // chunk may try, and the failure reaches the caller.
    auto launch = [this](bool State::*running, auto job) {
        try {
            rt::spawn_blocking_detached(std::move(job));
        } catch (...) {
            std::lock_guard lock(state_->mutex);
            (*state_).*running = false;
            throw;
        }
    };
    if (start_writer) launch(&State::writer_running, [s = state_] { write_side(s); });
    if (start_hasher) launch(&State::hasher_running, [s = state_] { hash_side(s); });
}

std::uint64_t WriteBehind::take_written() {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t fresh = state_->written_bytes - state_->reported_bytes;
    state_->reported_bytes = state_->written_bytes;
    return fresh;
}

asio::awaitable<std::expected<void, std::string>> WriteBehind::finish() {
    auto s = state_;
    auto all_done = [s] {
        std::lock_guard lock(s->mutex);
        s->reader_until = s->submitted;
        s->reader_wants_error = false;
        s->reader_waiting = s->released() < s->reader_until;
        return !s->reader_waiting;
    };
    auto waiting = s->room.wait_until(std::move(all_done));
    co_await std::move(waiting);
    std::lock_guard lock(s->mutex);
    if (s->error) co_return std::unexpected(*s->error);
    co_return std::expected<void, std::string>();
}

std::string WriteBehind::digest() {
    std::lock_guard lock(state_->mutex);
    if (!state_->hash) return {};
    const auto bytes = state_->hash->finish();
    state_->hash.reset();
    return hex_lower(bytes);
}

}  // namespace corvane::staging
