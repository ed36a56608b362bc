#include "error.hpp"

#include <cctype>
#include <cstring>

namespace tavrin {

namespace {

const std::string kEmpty;

// strerror_r() returns the text (GNU) or a status (XSI) depending on the C
// library; overloading on the result takes either without a preprocessor test.
[[maybe_unused]] const char* reasonText(const char* text, const char*)
{
    return text;
}
[[maybe_unused]] const char* reasonText(int /*status*/, const char* buffer)
{
    // For a number it does not know, the system still writes its own text
    // ("Unknown error: 1234") and returns EINVAL.
    return buffer[0] != '\0' ? buffer : "unknown error";
}

} // namespace

Error Error::message(std::string text, int errnum)
{
    return Error(std::make_shared<const State>(State{std::move(text), errnum, nullptr}));
}

Error Error::system(std::string_view op, std::string_view path, int errnum)
{
    std::string text;
    text.append(op).append(" ").append(path).append(": ").append(systemReason(errnum));
    return Error(std::make_shared<const State>(State{std::move(text), errnum, nullptr}));
}

Error Error::system(std::string_view op, std::string_view from, std::string_view to, int errnum)
{
    std::string text;
    text.append(op).append(" ").append(from).append(" ").append(to).append(": ");
    text.append(systemReason(errnum));
    return Error(std::make_shared<const State>(State{std::move(text), errnum, nullptr}));
}

Error Error::wrap(std::string text, Error cause)
{
    return Error(std::make_shared<const State>(State{std::move(text), 0, std::move(cause.state_)}));
}

const std::string& Error::text() const noexcept
{
    return state_ ? state_->text : kEmpty;
}

int Error::errnum() const noexcept
{
    for (const State* s = state_.get(); s != nullptr; s = s->cause.get())
        if (s->errnum != 0)
            return s->errnum;
    return 0;
}

Error Error::cause() const
{
    return state_ ? Error(state_->cause) : Error();
}

std::string systemReason(int errnum)
{
    // Not strerror(): the exit waiter may format while the main thread does.
    char buf[256] = {};
    std::string reason = reasonText(strerror_r(errnum, buf, sizeof buf), buf);
    for (char& c : reason)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return reason;
}

} // namespace tavrin
