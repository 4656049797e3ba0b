// XDR (RFC 4506) over byte spans: big-endian 4-byte units, opaque data padded
// to a multiple of four.
//
//   std::vector<std::uint8_t> out;  XdrWriter w(out);  w.u32(7); w.string("x");
//   XdrReader r(bytes);  auto v = r.u32();  auto s = r.string(255);
//   if (!r.ok()) ...   // any read past the end, or a length over its bound,
//                      // fails the reader for good and later reads yield zeros
//
// The reader checks every length against both its bound and the bytes left
// before it copies anything, so a length field cannot make it allocate more
// than the input holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cache::origin::nfs {

class XdrWriter {
public:
    explicit XdrWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void u32(std::uint32_t v) {
        std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
        out_.insert(out_.end(), b, b + 4);
    }
    void u64(std::uint64_t v) {
        u32(std::uint32_t(v >> 32));
        u32(std::uint32_t(v));
    }
    void boolean(bool v) { u32(v ? 1 : 0); }
    void fixed(std::span<const std::uint8_t> data) {
        out_.insert(out_.end(), data.begin(), data.end());
        pad(data.size());
    }
    void opaque(std::span<const std::uint8_t> data) {
        u32(static_cast<std::uint32_t>(data.size()));
        fixed(data);
    }
    void string(std::string_view s) {
        opaque(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }

private:
    void pad(std::size_t n) { out_.insert(out_.end(), (4 - n % 4) % 4, std::uint8_t{0}); }
    std::vector<std::uint8_t>& out_;
};

class XdrReader {
public:
    explicit XdrReader(std::span<const std::uint8_t> data) : data_(data) {}

    bool ok() const { return ok_; }
    std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
    bool at_end() const { return ok_ && pos_ == data_.size(); }
    // Marks the input malformed (for a value the caller finds out of range).
    void fail() { ok_ = false; }

    std::uint32_t u32() {
        if (!take(4)) return 0;
        const std::uint8_t* p = data_.data() + pos_ - 4;
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
    }
    std::uint64_t u64() {
        std::uint64_t hi = u32();
        return hi << 32 | u32();
    }
    bool boolean() {
        std::uint32_t v = u32();
        if (v > 1) ok_ = false;
        return v == 1;
    }
    // `n` bytes plus padding, as a view into the input.
    std::span<const std::uint8_t> fixed_view(std::size_t n) {
        std::size_t padded = n + (4 - n % 4) % 4;
        if (n > remaining() || padded > remaining()) {
            ok_ = false;
            return {};
        }
        auto view = data_.subspan(pos_, n);
        pos_ += padded;
        return view;
    }
    // A variable-length opaque of at most `max` bytes, as a view.
    std::span<const std::uint8_t> opaque_view(std::size_t max) {
        std::uint32_t n = u32();
        if (!ok_ || n > max) {
            ok_ = false;
            return {};
        }
        return fixed_view(n);
    }
    std::vector<std::uint8_t> opaque(std::size_t max) {
        auto v = opaque_view(max);
        return {v.begin(), v.end()};
    }
    std::string string(std::size_t max) {
        auto v = opaque_view(max);
        return {reinterpret_cast<const char*>(v.data()), v.size()};
    }

private:
    bool take(std::size_t n) {
        if (!ok_ || data_.size() - pos_ < n) {
            ok_ = false;
            return false;
        }
        pos_ += n;
        return true;
    }
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace corvane::cache::origin::nfs
