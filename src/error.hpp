// The launcher's one error type: a failure carried back to the caller as a
// value. It holds the message text, the system error number where the
// failure came from the system, and the failure it wraps, if any.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin {

class [[nodiscard]] Error {
public:
    // No failure.
    Error() = default;

    // A failure with its own text, and the system error number behind it
    // where there is one.
    static Error message(std::string text, int errnum = 0);
    // A failure of the system call `op` on `path`: "op path: reason".
    static Error system(std::string_view op, std::string_view path, int errnum);
    // Like system(), for calls that name two paths ("rename", "symlink").
    static Error system(std::string_view op, std::string_view from, std::string_view to,
                        int errnum);
    // A failure whose text is built around its cause's text and which keeps
    // the cause: `text` is the complete message, already holding the cause.
    static Error wrap(std::string text, Error cause);

    explicit operator bool() const noexcept { return state_ != nullptr; }

    // The whole message; empty when there is no failure.
    const std::string& text() const noexcept;
    // The system error number of this failure, or of the first cause that has
    // one; 0 when none does.
    int errnum() const noexcept;
    // The wrapped failure; an empty Error when there is none.
    Error cause() const;

    // The text, or "<nil>" when there is no failure.
    std::string describe() const { return state_ ? state_->text : "<nil>"; }

private:
    struct State {
        std::string text;
        int errnum = 0;
        std::shared_ptr<const State> cause;
    };
    explicit Error(std::shared_ptr<const State> s) : state_(std::move(s)) {}

    std::shared_ptr<const State> state_;
};

// The system's description of an error number, in lower case
// ("no such file or directory").
std::string systemReason(int errnum);

// A value or a failure; exactly one is meaningful.
template <class T>
struct [[nodiscard]] Result {
    T value{};
    Error error;

    Result() = default;
    Result(T v) : value(std::move(v)) {}
    Result(Error e) : error(std::move(e)) {}
};

} // namespace tavrin
