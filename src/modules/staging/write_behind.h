// Writing a downloaded stream to its file, and hashing it, behind the
// coroutine that reads it: reading, writing and hashing each run on a thread
// of their own at the same time, instead of one after the other per chunk.
//
//   auto behind = WriteBehind::start(fd, /*hashing=*/true);
//   for (;;) {
//       auto slot = co_await behind.slot();   // a free buffer; waits while all are queued
//       if (!slot) ... slot.error() is the first failed write's text ...
//       auto n = co_await body.next_chunk(*slot);
//       ...
//       behind.submit(n);                      // written, then hashed, in submission order
//       report(behind.take_written());         // bytes written since the last call
//   }
//   auto done = co_await behind.finish();      // everything submitted written and hashed
//   std::string hex = behind.digest();
//
// Contracts:
// - Chunks are written whole (short writes and interruptions retried) one
//   after the other through the descriptor's own position, in the order they
//   were submitted; the hash sees them in the same order. Writing and hashing
//   of one chunk may overlap: both only read its slot.
// - The first failed write stops the writing: later chunks are dropped
//   unwritten, and slot() and finish() answer with that write's error text.
// - The ring has kSlots buffers of kSlotSize bytes, allocated once; no
//   chunk allocates. The waits of the reading coroutine are asynchronous.
//   Each side (writing, hashing) is a pool job that runs only while it has
//   chunks to take and leaves once it has caught up; submit() starts it
//   again. A stream waiting on its source holds no pool thread.
// - Dropping the object (a failed or cancelled download) stops both sides at
//   their next chunk without waiting for them; a write already running ends
//   on the pool. The jobs share the descriptor, so it is closed by whichever
//   owner lets it go last (on the pool when the owner does so).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "fs/fd.h"

namespace corvane::staging {

class WriteBehind {
public:
    static constexpr std::size_t kSlots = 4;
    static constexpr std::size_t kSlotSize = 1 << 20;

    // A ring for `fd`, hashing what it writes when `hashing`. Throws
    // std::bad_alloc without memory for the ring.
    static WriteBehind start(std::shared_ptr<fs::UniqueFd> fd, bool hashing);

    WriteBehind(WriteBehind&&) noexcept;
    WriteBehind& operator=(WriteBehind&&) noexcept;
    ~WriteBehind();

    // The next free slot (kSlotSize bytes), or the first write error.
    boost::asio::awaitable<std::expected<std::span<std::byte>, std::string>> slot();
    // The slot from slot() holds `bytes` (at most kSlotSize) to write.
    // Throws std::system_error when the pool cannot start a thread for a
    // side that was idle.
    void submit(std::size_t bytes);
    // Bytes written since the last call.
    std::uint64_t take_written();
    // Waits until everything submitted is written and hashed; the error is
    // the first failed write's. Nothing is submitted after.
    boost::asio::awaitable<std::expected<void, std::string>> finish();
    // Lowercase hex SHA-256 of everything submitted; after a successful
    // finish() of a hashing pipeline only, and once.
    std::string digest();

    struct State;

private:
    explicit WriteBehind(std::shared_ptr<State> state);
    void stop();

    std::shared_ptr<State> state_;
};

}  // namespace corvane::staging
