#include "status_report.hpp"

#include <cstddef>
#include <new>
#include <utility>

#include <nlohmann/json.hpp>

namespace tavrin {
namespace {

using Json = nlohmann::json;

// ASCII-only case folding: the keys are plain ASCII words, and a locale-aware
// comparison would make the result depend on the process's locale.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

// Streams the document into a StartupStatus without building a tree. Any
// callback returning false stops the parse, and the file counts as unread.
class StatusHandler final : public nlohmann::json_sax<Json> {
public:
    StartupStatus status;

    bool null() override
    {
        // A top-level null is an object without members; a null member value
        // leaves its field as it was.
        field_ = Field::None;
        return true;
    }

    bool boolean(bool value) override
    {
        if (depth_ == 0)
            return false;
        if (atMemberValue() && field_ == Field::Error)
            return false;
        if (atMemberValue() && field_ == Field::Ready)
            status.Ready = value;
        field_ = Field::None;
        return true;
    }

    bool number_integer(number_integer_t) override { return otherValue(); }
    bool number_unsigned(number_unsigned_t) override { return otherValue(); }
    bool number_float(number_float_t, const string_t&) override { return otherValue(); }
    bool binary(binary_t&) override { return otherValue(); }

    bool string(string_t& value) override
    {
        if (depth_ == 0)
            return false;
        if (atMemberValue() && field_ == Field::Ready)
            return false;
        if (atMemberValue() && field_ == Field::Error)
            status.Error = std::move(value);
        field_ = Field::None;
        return true;
    }

    bool start_object(std::size_t) override { return startContainer(/*isArray=*/false); }
    bool start_array(std::size_t) override { return startContainer(/*isArray=*/true); }

    bool end_object() override { return endContainer(); }
    bool end_array() override { return endContainer(); }

    bool key(string_t& name) override
    {
        // Only the top-level object's members count; keys of nested objects
        // belong to ignored values.
        if (depth_ != 1)
            return true;
        if (equalsIgnoringAsciiCase(name, "ready"))
            field_ = Field::Ready;
        else if (equalsIgnoringAsciiCase(name, "error"))
            field_ = Field::Error;
        else
            field_ = Field::None;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
    {
        // Returning false (rather than throwing) makes sax_parse report the
        // failure as its result.
        return false;
    }

private:
    enum class Field { None, Ready, Error };

    // Inside the top-level object, a value at depth 1 is a member's value.
    bool atMemberValue() const { return depth_ == 1; }

    // A value that neither field accepts: fine inside an ignored member,
    // fatal as the top-level value or as the value of "ready" or "error".
    bool otherValue()
    {
        if (depth_ == 0 || (atMemberValue() && field_ != Field::None))
            return false;
        field_ = Field::None;
        return true;
    }

    bool startContainer(bool isArray)
    {
        if (depth_ == 0 && isArray)
            return false;
        if (atMemberValue() && field_ != Field::None)
            return false;
        field_ = Field::None;
        ++depth_;
        return true;
    }

    bool endContainer()
    {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    Field field_ = Field::None;
};

} // namespace

std::optional<StartupStatus> decodeStartupStatus(std::string_view text)
{
    // nlohmann skips a leading byte-order mark by itself; the file must not
    // carry one, so refuse it before the parser sees it.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    // nlohmann's lexer takes a NUL byte between tokens for the end of the
    // input and would ignore whatever follows it. A raw NUL is never valid
    // JSON (inside strings it must be escaped), so refuse it outright.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;

    StatusHandler handler;
    try {
        // strict: nothing but white space may follow the value. Comments stay
        // off, so they are malformed text like any other.
        if (!Json::sax_parse(text.begin(), text.end(), &handler, Json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false))
            return std::nullopt;
    } catch (const std::bad_alloc&) {
        // Parse errors come back through parse_error(); only running out of
        // memory can get here. The caller polls again, so treat it as unread.
        return std::nullopt;
    }
    return std::move(handler.status);
}

} // namespace tavrin
