// I/O failures as values.
//
// An IoError keeps the errno it came from (0 for failures that have none) and
// the text shown to operators. Texts follow one form everywhere: the system's
// description of the errno followed by " (os error N)", optionally preceded by
// what was being done ("open /etc/x: No such file or directory (os error 2)").
#pragma once

#include <string>
#include <string_view>

namespace corvane {

class IoError {
public:
    // Captures errno at the point of failure; call before anything that may
    // overwrite it.
    static IoError last_os_error();
    static IoError last_os_error(std::string_view context);
    static IoError from_errno(int code);
    static IoError from_errno(int code, std::string_view context);
    // A failure that has no errno (short read, malformed content, ...).
    static IoError other(std::string text);
    // A failure of a known kind (an errno, ETIMEDOUT say) told in its own words.
    static IoError of_kind(int code, std::string text) { return IoError(code, std::move(text)); }

    int code() const { return code_; }
    const std::string& text() const { return text_; }

    // The same failure with what was being done put in front.
    IoError with_context(std::string_view context) const;

private:
    IoError(int code, std::string text) : code_(code), text_(std::move(text)) {}
    int code_ = 0;
    std::string text_;
};

}  // namespace corvane
