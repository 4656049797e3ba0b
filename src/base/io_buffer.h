// A fixed-size byte buffer for read()/write() loops, aligned to a page.
//
// The kernel's copies to and from user memory run markedly slower on some
// CPUs when the user address is not cache-line aligned; a plain new[] of a
// large array lands 16 bytes past a page boundary, so a bulk read through it
// spends most of its time in that copy.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <span>

namespace corvane {

class IoBuffer {
public:
    static constexpr std::size_t kAlignment = 4096;

    explicit IoBuffer(std::size_t size)
        : data_(static_cast<std::byte*>(::operator new (size, std::align_val_t{kAlignment}))), size_(size) {}

    std::byte* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::span<std::byte> span() const { return {data_.get(), size_}; }

private:
    struct Free {
        void operator()(std::byte* p) const { ::operator delete (p, std::align_val_t{kAlignment}); }
    };
    std::unique_ptr<std::byte, Free> data_;
    std::size_t size_;
};

}  // namespace corvane
