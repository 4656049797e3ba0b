/*
 * Builds the display text of an RgbError from its kind and stored text.
 */
#include "rgb/error.h"

#include <fmt/format.h>

namespace corvane::rgb {

std::string RgbError::display() const {
    switch (kind_) {
        case Kind::NoController: return fmt::format("no controllable RGB controller for {}", text_);
        case Kind::I2c: return fmt::format("i2c error: {}", text_);
        case Kind::InvalidColor: return fmt::format("invalid color: {}", text_);
        case Kind::Unsupported: return fmt::format("unsupported: {}", text_);
    }
    // Reached only for a value outside the enum. Without a default case, compilers can warn about
    // an unhandled kind.
    return text_;
}

}  // namespace corvane::rgb
