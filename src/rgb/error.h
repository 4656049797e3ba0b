// The one error type of the RGB layer: a variant and its text, displayed as a
// fixed prefix per variant followed by the text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::rgb {

class RgbError {
public:
    enum class Kind : std::uint8_t { NoController, I2c, InvalidColor, Unsupported };

    static RgbError no_controller(std::string text) { return {Kind::NoController, std::move(text)}; }
    static RgbError i2c(std::string text) { return {Kind::I2c, std::move(text)}; }
    static RgbError invalid_color(std::string text) { return {Kind::InvalidColor, std::move(text)}; }
    static RgbError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // "i2c error: open /dev/i2c-3: Permission denied (os error 13)" and the like.
    std::string display() const;

    friend bool operator==(const RgbError&, const RgbError&) = default;

private:
    RgbError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

template <class T>
using RgbResult = std::expected<T, RgbError>;

}  // namespace corvane::rgb
