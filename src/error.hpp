// The launcher's one error type: a failure carried back to the caller as a
// value. It holds the message text, the system error number where the
// failure came from the system, and the failure it wraps, if any.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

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

// A value, or the failure that took its place: exactly one is there. The
// accessors assert which, so a value is never read from a failure nor a
// failure from a value; a failure never counts as success by accident.
// Debug builds also abort when a failure is destroyed without anyone having
// looked at it: a dropped failure is a bug even where the value was unused.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error))
    {
        // An empty Error is no failure, and there is no value either.
        assert(std::get<1>(state_) && "Result made from an empty Error");
    }

    // A copy is a failure of its own to look at; a move hands the duty over.
    Result(const Result& other) : state_(other.state_) {}
    Result(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
        : state_(std::move(other.state_))
    {
        takeCheck(other);
    }
    Result& operator=(const Result& other)
    {
        assertChecked();
        state_ = other.state_;
        uncheck();
        return *this;
    }
    Result& operator=(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
    {
        if (this == &other)
            return *this;
        assertChecked();
        // Alternative by alternative rather than the variant's own move
        // assignment, which g++ 12 at -O2 wrongly reports as reading an
        // uninitialized Error.
        if (other.state_.index() == 0)
            state_.template emplace<0>(std::move(std::get<0>(other.state_)));
        else
            state_.template emplace<1>(std::move(std::get<1>(other.state_)));
        takeCheck(other);
        return *this;
    }
    ~Result() { assertChecked(); }

    // True when there is a value; counts as looking at the failure.
    explicit operator bool() const noexcept
    {
        markChecked();
        return state_.index() == 0;
    }

    T& value() &
    {
        markChecked();
        assert(state_.index() == 0 && "value() of a failed Result");
        return std::get<0>(state_);
    }
    const T& value() const&
    {
        markChecked();
        assert(state_.index() == 0 && "value() of a failed Result");
        return std::get<0>(state_);
    }
    T&& value() && { return std::move(value()); }

    const Error& error() const
    {
        markChecked();
        assert(state_.index() == 1 && "error() of a Result that holds a value");
        return std::get<1>(state_);
    }

private:
    // Kept in every build, read only by the assertions of debug builds.
    void markChecked() const noexcept { checked_ = true; }
    void uncheck() noexcept { checked_ = false; }
    void takeCheck(Result& other) noexcept { checked_ = std::exchange(other.checked_, true); }
    void assertChecked() const noexcept
    {
        assert((checked_ || state_.index() == 0) && "a failed Result was never checked");
    }

    mutable bool checked_ = false;
    std::variant<T, Error> state_;
};

} // namespace tavrin
