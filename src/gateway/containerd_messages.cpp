/*
 * Encodes the requests and decodes the answers in protobuf's wire format. A decoder loops over a
 * MessageReader: next() consumes one whole field, unwanted numbers are passed over, and a wanted
 * one goes through expect_wire before its value is used. A nested message gets a reader of its own
 * over the parent field's bytes, one level deeper. Error texts travel up unchanged, so a failure
 * names the innermost message. Decoded fields are views into the caller's buffer, which must
 * outlive them.
 */
#include "gateway/containerd_messages.h"

#include <span>

#include <fmt/format.h>

#include "base/utf8.h"

namespace corvane::gateway {

namespace {

// The low three bits of a tag; the field number is the rest. Tag 18 (0x12) gives 18 & 7 = 2,
// kLength, and 18 >> 3 = 2, field 2.
enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// Field numbers have 29 bits. The check runs on the 64-bit value before it is narrowed, or an
// oversized tag could wrap into a valid number.
constexpr std::uint64_t kMaxFieldNumber = (std::uint64_t{1} << 29) - 1;

// Used for error texts only: a number missing from a table changes the wording of a failure, not
// what is decoded.
struct FieldName {
    std::uint32_t number;
    std::string_view name;
};

// The wire type tells which member holds the value: varint for kVarint, bytes for kLength and both
// fixed widths, which stay in their raw wire order. A skipped group fills neither.
struct Field {
    std::uint32_t number = 0;
    std::uint32_t wire = 0;
    std::uint64_t varint = 0;
    std::string_view bytes;
};

enum class VarintFault { None, Truncated, TooLong };

// Reads a base-128 varint of at most ten bytes; bits beyond 64 are dropped,
// as protobuf's own readers do.
VarintFault read_varint(std::string_view in, std::size_t& at, std::uint64_t& value) {
    // Cleared first because the loop only ORs bits in. After a failure `at` has already moved, so
    // reading can't resume from there.
    value = 0;
    for (int i = 0; i < 10; ++i) {
        if (at >= in.size()) return VarintFault::Truncated;
        const auto byte = static_cast<std::uint8_t>(in[at++]);
        // The lowest seven bits come first: 0x96 0x01 gives 22 + (1 << 7) = 150. The tenth byte is
        // shifted by 63, so just its lowest bit fits.
        value |= std::uint64_t{byte & 0x7fu} << (7 * i);
        if ((byte & 0x80u) == 0) return VarintFault::None;
    }
    return VarintFault::TooLong;
}

// Meant for a real fault: None would read as too long, so callers check for it first.
std::string_view fault_text(VarintFault fault) {
    return fault == VarintFault::Truncated ? "truncated varint" : "varint longer than ten bytes";
}

// One message's fields in order. Groups of unknown fields are skipped here,
// each nested group one level deeper than the message.
class MessageReader {
public:
    // `depth` is the level of this message itself, 1 for a whole answer. The reader copies neither
    // the input nor the name table; both must outlive it.
    MessageReader(std::string_view in, std::string_view message, std::span<const FieldName> names, int depth)
        : in_(in), message_(message), names_(names), depth_(depth) {}

    // The next field, nothing at the end, or the failure.
    std::expected<std::optional<Field>, std::string> next() {
        // Running out of input is a normal end only here, between two fields; inside a tag or a
        // value it is a failure.
        if (at_ >= in_.size()) return std::nullopt;
        std::uint64_t tag = 0;
        if (auto fault = read_varint(in_, at_, tag); fault != VarintFault::None)
            return std::unexpected(fmt::format("{}: tag: {}", message_, fault_text(fault)));
        Field field;
        field.wire = static_cast<std::uint32_t>(tag & 7);
        const std::uint64_t number = tag >> 3;
        if (number == 0 || number > kMaxFieldNumber)
            return std::unexpected(fmt::format("{}: invalid field number {}", message_, number));
        field.number = static_cast<std::uint32_t>(number);
        // skip_group consumes the end tag of each group it skips, so one that turns up here has no
        // opener.
        if (field.wire == kEndGroup)
            return std::unexpected(fmt::format("{}: end of a group that was not started", where(field.number)));
        // The value is consumed even when the caller will ignore the field; that leaves at_ on the
        // next tag.
        if (auto read = read_value(field, field.number, depth_); !read) return std::unexpected(std::move(read.error()));
        return field;
    }

    // "Message.field" for a field the worker knows, else "Message field N".
    std::string where(std::uint32_t number) const {
        for (const auto& n : names_)
            if (n.number == number) return fmt::format("{}.{}", message_, n.name);
        return fmt::format("{} field {}", message_, number);
    }

    int depth() const { return depth_; }

private:
    // Failures name the field `named`: the field itself, or the group it is in.
    std::expected<void, std::string> read_value(Field& field, std::uint32_t named, int depth) {
        switch (field.wire) {
            case kVarint:
                if (auto fault = read_varint(in_, at_, field.varint); fault != VarintFault::None)
                    return std::unexpected(fmt::format("{}: {}", where(named), fault_text(fault)));
                return {};
            case kFixed64: return take(field, named, 8);
            case kFixed32: return take(field, named, 4);
            case kLength: {
                std::uint64_t length = 0;
                if (auto fault = read_varint(in_, at_, length); fault != VarintFault::None)
                    return std::unexpected(fmt::format("{}: length: {}", where(named), fault_text(fault)));
                // Compared with what is left instead of adding to at_, since a length near 2^64
                // would wrap the sum. at_ never passes the end, so the subtraction can't go below
                // zero. It also comes before the cast to size_t.
                if (length > in_.size() - at_)
                    return std::unexpected(fmt::format("{}: length {} runs past the message", where(named),
                                                       length));
                return take(field, named, static_cast<std::size_t>(length));
            }
            // Takes the field's own number, not `named`: the end tag has to match the group that
            // was opened, even inside another group.
            case kStartGroup: return skip_group(field.number, depth + 1);
            // Types 6 and 7 end up here. kEndGroup doesn't, as both callers deal with it before
            // reading a value.
            default:
                return std::unexpected(fmt::format("{}: invalid wire type {}", where(named), field.wire));
        }
    }

    std::expected<void, std::string> take(Field& field, std::uint32_t named, std::size_t size) {
        if (size > in_.size() - at_) return std::unexpected(fmt::format("{}: truncated", where(named)));
        field.bytes = in_.substr(at_, size);
        at_ += size;
        return {};
    }

    // Skips to the end of the group `number` opened; groups inside it go one
    // level deeper each, so the recursion is bounded by kMaxNesting.
    std::expected<void, std::string> skip_group(std::uint32_t number, int depth) {
        // Checked on entry, before recursing further. In an answer at level 1 the outermost group
        // is level 2, so 99 nested groups pass and the hundredth, at level 101, fails.
        if (depth > kMaxNesting)
            return std::unexpected(fmt::format("{}: nested deeper than {} levels", where(number), kMaxNesting));
        for (;;) {
            if (at_ >= in_.size()) return std::unexpected(fmt::format("{}: group not ended", where(number)));
            std::uint64_t tag = 0;
            if (auto fault = read_varint(in_, at_, tag); fault != VarintFault::None)
                return std::unexpected(fmt::format("{}: tag: {}", where(number), fault_text(fault)));
            Field inner;
            inner.wire = static_cast<std::uint32_t>(tag & 7);
            const std::uint64_t inner_number = tag >> 3;
            if (inner_number == 0 || inner_number > kMaxFieldNumber)
                return std::unexpected(fmt::format("{}: invalid field number {}", where(number), inner_number));
            inner.number = static_cast<std::uint32_t>(inner_number);
            if (inner.wire == kEndGroup) {
                // Inner groups have consumed their own end tags by now, so an end tag seen here
                // must carry this group's number.
                if (inner.number != number)
                    return std::unexpected(
                        fmt::format("{}: group ended by field {}", where(number), inner.number));
                return {};
            }
            // A field inside a skipped group is named by the group.
            if (auto read = read_value(inner, number, depth); !read) return read;
        }
    }

    std::string_view in_;
    std::size_t at_ = 0;
    std::string_view message_;
    std::span<const FieldName> names_;
    int depth_;
};

// A known field with another wire type fails the whole decode; it is not skipped like an unknown
// one. Without this check a fixed-width value could pass for a string, or a missing varint for 0.
std::expected<void, std::string> expect_wire(const MessageReader& reader, const Field& field, std::uint32_t wire) {
    if (field.wire == wire) return {};
    return std::unexpected(fmt::format("{}: wire type {} where {} belongs", reader.where(field.number), field.wire, wire));
}

// Writes seven bits at a time, lowest first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02. Zero still takes one byte.
void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Tag, length, then the raw bytes: "abc" in field 1 becomes 0A 03 61 62 63. The length counts
// bytes, not characters.
void put_string(std::string& out, std::uint32_t number, std::string_view value) {
    if (value.empty()) return;
    put_varint(out, (std::uint64_t{number} << 3) | kLength);
    put_varint(out, value.size());
    out.append(value);
}

// A negative value is sent as its 64-bit two's complement and so takes ten bytes: -1 is nine 0xFF
// and a 0x01.
void put_int64(std::string& out, std::uint32_t number, std::int64_t value) {
    if (value == 0) return;
    put_varint(out, (std::uint64_t{number} << 3) | kVarint);
    put_varint(out, static_cast<std::uint64_t>(value));
}

// The messages nested in the answers: each merges into what earlier
// occurrences left, as protobuf does for a message field sent twice.

std::expected<void, std::string> decode_descriptor(std::string_view bytes, int depth, std::string& digest) {
    static constexpr FieldName kNames[] = {{1, "media_type"}, {2, "digest"}, {3, "size"}};
    MessageReader reader(bytes, "Descriptor", kNames, depth);
    for (;;) {
        auto field = reader.next();
        if (!field) return std::unexpected(std::move(field.error()));
        if (!*field) return {};
        // The other fields are not checked for wire type or UTF-8, though next() has still checked
        // their framing.
        if ((*field)->number != 2) continue;
        if (auto wire = expect_wire(reader, **field, kLength); !wire) return wire;
        if (!text::is_valid_utf8((*field)->bytes)) return std::unexpected(reader.where(2) + ": not UTF-8");
        // Copied, so the result doesn't depend on the answer's buffer. A later digest replaces an
        // earlier one; a descriptor without one leaves the text as it was.
        digest.assign((*field)->bytes);
    }
}

std::expected<void, std::string> decode_image(std::string_view bytes, int depth, ImageTarget& image) {
    static constexpr FieldName kNames[] = {{1, "name"}, {2, "labels"}, {3, "target"}};
    MessageReader reader(bytes, "ContainerdImage", kNames, depth);
    for (;;) {
        auto field = reader.next();
        if (!field) return std::unexpected(std::move(field.error()));
        if (!*field) return {};
        if ((*field)->number != 3) continue;
        if (auto wire = expect_wire(reader, **field, kLength); !wire) return wire;
        if (depth + 1 > kMaxNesting)
            return std::unexpected(fmt::format("{}: nested deeper than {} levels", reader.where(3), kMaxNesting));
        // The presence of the target field decides the kind, so a descriptor without a digest
        // still gives Digest, with an empty text.
        image.kind = ImageTarget::Kind::Digest;
        if (auto target = decode_descriptor((*field)->bytes, depth + 1, image.digest); !target) return target;
    }
}

std::expected<void, std::string> decode_content_info(std::string_view bytes, int depth, std::int64_t& size) {
    static constexpr FieldName kNames[] = {{1, "digest"}, {2, "size"}};
    MessageReader reader(bytes, "ContentInfo", kNames, depth);
    for (;;) {
        auto field = reader.next();
        if (!field) return std::unexpected(std::move(field.error()));
        if (!*field) return {};
        if ((*field)->number != 2) continue;
        if (auto wire = expect_wire(reader, **field, kVarint); !wire) return wire;
        // The cast restores a negative number from its two's complement; no range is checked.
        // Without this field the caller's starting value stands.
        size = static_cast<std::int64_t>((*field)->varint);
    }
}

}  // namespace

std::string encode_get_image_request(std::string_view name) {
    std::string out;
    put_string(out, 1, name);
    return out;
}

std::string encode_info_request(std::string_view digest) {
    std::string out;
    put_string(out, 1, digest);
    return out;
}

// For offset 0 and size 0 the message holds the digest alone.
std::string encode_read_content_request(std::string_view digest, std::int64_t offset, std::int64_t size) {
    std::string out;
    put_string(out, 1, digest);
    put_int64(out, 2, offset);
    put_int64(out, 3, size);
    return out;
}

// An empty protobuf message is valid and leaves every field at its default, so no filter is sent.
std::string encode_list_images_request() { return {}; }

std::expected<ImageTarget, std::string> decode_get_image_response(std::string_view bytes) {
    static constexpr FieldName kNames[] = {{1, "image"}};
    MessageReader reader(bytes, "GetImageResponse", kNames, 1);
    ImageTarget out;
    for (;;) {
        auto field = reader.next();
        if (!field) return std::unexpected(std::move(field.error()));
        if (!*field) return out;
        if ((*field)->number != 1) continue;
        if (auto wire = expect_wire(reader, **field, kLength); !wire) return std::unexpected(std::move(wire.error()));
        // Raised only from NoImage: if a second image field arrives without a target, a Digest
        // found in the first must not fall back to NoTarget.
        if (out.kind == ImageTarget::Kind::NoImage) out.kind = ImageTarget::Kind::NoTarget;
        if (auto image = decode_image((*field)->bytes, 2, out); !image) return std::unexpected(std::move(image.error()));
    }
}

std::expected<std::optional<std::int64_t>, std::string> decode_info_response(std::string_view bytes) {
    static constexpr FieldName kNames[] = {{1, "info"}};
    MessageReader reader(bytes, "InfoResponse", kNames, 1);
    std::optional<std::int64_t> out;
    for (;;) {
        auto field = reader.next();
        if (!field) return std::unexpected(std::move(field.error()));
        if (!*field) return out;
        if ((*field)->number != 1) continue;
        if (auto wire = expect_wire(reader, **field, kLength); !wire) return std::unexpected(std::move(wire.error()));
        // Starts from the size found so far, so an info with size 5 followed by an empty one still
        // gives 5. A lone info without a size gives 0, which differs from no record at all.
        std::int64_t size = out.value_or(0);
        if (auto info = decode_content_info((*field)->bytes, 2, size); !info)
            return std::unexpected(std::move(info.error()));
        out = size;
    }
}

std::expected<ContentChunk, std::string> decode_read_content_response(std::string_view bytes) {
    static constexpr FieldName kNames[] = {{1, "offset"}, {2, "data"}};
    MessageReader reader(bytes, "ReadContentResponse", kNames, 1);
    ContentChunk out;
    for (;;) {
        auto field = reader.next();
        if (!field) return std::unexpected(std::move(field.error()));
        if (!*field) return out;
        const Field& f = **field;
        if (f.number == 1) {
            if (auto wire = expect_wire(reader, f, kVarint); !wire) return std::unexpected(std::move(wire.error()));
            out.offset = static_cast<std::int64_t>(f.varint);
        } else if (f.number == 2) {
            if (auto wire = expect_wire(reader, f, kLength); !wire) return std::unexpected(std::move(wire.error()));
            // A repeated data field replaces the earlier view, it doesn't append. Without one the
            // chunk is empty.
            out.data = f.bytes;
        }
    }
}

// Walks the whole answer to check its framing and drops the fields. The image records stay
// undecoded, so a fault inside one goes unnoticed here.
std::expected<void, std::string> decode_list_images_response(std::string_view bytes) {
    static constexpr FieldName kNames[] = {{1, "images"}};
    MessageReader reader(bytes, "ListImagesResponse", kNames, 1);
    for (;;) {
        auto field = reader.next();
        if (!field) return std::unexpected(std::move(field.error()));
        if (!*field) return {};
    }
}

}  // namespace corvane::gateway
