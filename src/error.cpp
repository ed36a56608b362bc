#include "error.hpp"

#include <cctype>
#include <cstring>

namespace tavrin {

namespace {
const std::string kEmpty;
}

Error Error::message(std::string text)
{
    return Error(std::make_shared<const State>(State{std::move(text), 0, nullptr}));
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
    // strerror() is not thread-safe; strerror_r() comes in a GNU and an XSI
    // form, and the exit waiter may format while the main thread does.
    char buf[256] = {};
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* s = strerror_r(errnum, buf, sizeof buf);
#else
    const char* s = strerror_r(errnum, buf, sizeof buf) == 0 ? buf : "unknown error";
#endif
    std::string reason(s);
    for (char& c : reason)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return reason;
}

} // namespace tavrin
