// Fuzz target for the status file decoder. The oracle decodes each input a
// second way, through nlohmann_json's own strict parser and its DOM, and
// applies the file's rules to that: any disagreement with the streaming
// decoder aborts, and so does anything the sanitizers catch.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "status_report.hpp"

namespace {

using Json = nlohmann::json;

[[noreturn]] void disagree(std::string_view why, std::string_view input)
{
    std::fprintf(stderr, "status decoder disagrees with the oracle: %.*s\ninput (%zu bytes): %s\n",
                 static_cast<int>(why.size()), why.data(), input.size(),
                 Json(std::string(input))
                     .dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace)
                     .c_str());
    std::abort();
}

// The member's field by its key, letter case aside: 'r', 'e', or 0.
char fieldOf(const std::string& key)
{
    std::string lower;
    for (char c : key)
        lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    return lower == "ready" ? 'r' : lower == "error" ? 'e' : 0;
}

// The rules applied to a text that the strict parser has accepted. The DOM
// keeps one value per key, so the top-level members are taken in document
// order from the parser's callback, duplicates and all.
std::optional<tavrin::StartupStatus> expectedFor(std::string_view text)
{
    std::vector<std::pair<std::string, Json>> members;
    std::string key;
    Json::parser_callback_t record = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (depth == 1) {
            if (event == Json::parse_event_t::key)
                key = parsed.get<std::string>();
            else if (event == Json::parse_event_t::value ||
                     event == Json::parse_event_t::object_end ||
                     event == Json::parse_event_t::array_end)
                members.emplace_back(key, parsed);
        }
        return true;
    };
    Json document = Json::parse(text.begin(), text.end(), record, /*allow_exceptions=*/true,
                                /*ignore_comments=*/false);
    if (document.is_null())
        return tavrin::StartupStatus{};
    if (!document.is_object())
        return std::nullopt;
    tavrin::StartupStatus status;
    for (const auto& [name, value] : members) {
        char field = fieldOf(name);
        if (field == 0 || value.is_null())
            continue;
        if (field == 'r' && value.is_boolean())
            status.Ready = value.get<bool>();
        else if (field == 'e' && value.is_string())
            status.Error = value.get<std::string>();
        else
            return std::nullopt;
    }
    return status;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<tavrin::StartupStatus> got = tavrin::decodeStartupStatus(text);

    const bool forbiddenBytes = text.starts_with("\xEF\xBB\xBF") || text.find('\0') != text.npos;
    if (forbiddenBytes || !Json::accept(text.begin(), text.end(), /*ignore_comments=*/false)) {
        if (got)
            disagree(forbiddenBytes ? "a byte-order mark or NUL was read"
                                    : "rejected JSON was read",
                     text);
        return 0;
    }

    std::optional<tavrin::StartupStatus> want;
    try {
        want = expectedFor(text);
    } catch (const Json::exception& e) {
        disagree(std::string("accepted JSON failed to parse: ") + e.what(), text);
    }
    if (got.has_value() != want.has_value())
        disagree(want ? "a valid status file counted as unread" : "an invalid status file was read",
                 text);
    if (got && (got->Ready != want->Ready || got->Error != want->Error))
        disagree("the decoded record differs", text);
    return 0;
}
