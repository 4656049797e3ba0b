/*
 * Renders an Error as text, appending line and column only when a position exists.
 */
#include "json/error.h"

#include <fmt/core.h>

namespace corvane::json {

std::string Error::to_string() const {
  if (!position_) return message_;
  return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

}  // namespace corvane::json
