#include "shortcuts.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "files.hpp"
#include "install.hpp"
#include "paths.hpp"
#include "process.hpp"

namespace tavrin {

namespace {

constexpr std::string_view kOption = "--create-shortcuts";
constexpr std::string_view kAddButton = "Add Shortcuts";

// One line: osascript runs it as given and prints the pressed button's name.
constexpr std::string_view kDialogScript =
    "button returned of (display dialog \"Add Tavrin Ruziz to Applications and create a "
    "Desktop shortcut?\" buttons {\"Skip\", \"Add Shortcuts\"} default button \"Skip\" "
    "with title \"Tavrin Ruziz\")";

bool isUnicodeSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point encoded by exactly the bytes of `s`, or nothing when `s` is
// not one well-formed UTF-8 sequence. Overlong forms are refused so that, say,
// C0 A0 is never taken for a space.
std::optional<char32_t> decodeOne(std::string_view s)
{
    if (s.empty())
        return std::nullopt;
    auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t len;
    char32_t c;
    char32_t min;
    if (b0 < 0x80) {
        len = 1, c = b0, min = 0;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (s.size() != len)
        return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80)
            return std::nullopt;
        c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return std::nullopt;
    return c;
}

// Length of the UTF-8 sequence that a lead byte announces; 0 for a byte that
// cannot lead one.
std::size_t sequenceLength(unsigned char b0)
{
    if (b0 < 0x80)
        return 1;
    if ((b0 & 0xE0) == 0xC0)
        return 2;
    if ((b0 & 0xF0) == 0xE0)
        return 3;
    if ((b0 & 0xF8) == 0xF0)
        return 4;
    return 0;
}

// Strips white space, Unicode's included, from both ends. Bytes that do not
// decode end the stripping on that side: they are not white space.
std::string_view trimSpace(std::string_view s)
{
    while (!s.empty()) {
        std::size_t len = sequenceLength(static_cast<unsigned char>(s.front()));
        if (len == 0 || len > s.size())
            break;
        auto c = decodeOne(s.substr(0, len));
        if (!c || !isUnicodeSpace(*c))
            break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        // Step back over continuation bytes to the last sequence's lead byte.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        auto c = decodeOne(s.substr(start));
        if (!c || !isUnicodeSpace(*c))
            break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

// Asks the user. The runner's standard error is read only so that it cannot
// block; it belongs in no message.
Result<bool> askToAdd(const std::string& scriptRunner)
{
    Captured run = runCapturing(scriptRunner, {scriptRunner, "-e", std::string(kDialogScript)},
                                /*mergeErrors=*/false);
    if (run.error)
        return run.error;
    return trimSpace(run.output) == kAddButton;
}

} // namespace

Error configureShortcuts(const std::string& bundleFolder, const std::string& homeFolder,
                         const std::string& dataFolder, const std::vector<std::string>& args,
                         const ToolPaths& tools)
{
    const std::string choicePath = path::join({dataFolder, "shortcuts-choice.txt"});

    bool add = args.size() == 2 && args[1] == kOption;
    if (!add) {
        // Any item there, whatever its content or kind, means the question
        // was answered; only its absence lets the dialog come.
        Error seen = statPath(choicePath);
        if (!seen)
            return {};
        if (seen.errnum() != ENOENT)
            return seen;
        auto answer = askToAdd(tools.scriptRunner);
        if (answer.error)
            return answer.error;
        add = answer.value;
    }

    if (Error err = makeFolders(dataFolder, 0700))
        return err;
    if (!add)
        return writeWholeFile(choicePath, "skip", 0600);

    auto installed = installInApplications(bundleFolder, homeFolder, tools.copyTool);
    if (installed.error)
        return installed.error;
    const std::string& target = installed.value;

    const std::string linkPath = path::join({homeFolder, "Desktop", "Tavrin Ruziz.app"});
    if (Error linkErr = makeSymlink(target, linkPath)) {
        // A link left by an earlier launch that names the same copy is what
        // this step would have made; anything else there is the user's and
        // stays as it is.
        auto existing = readSymlink(linkPath);
        if (existing.error || existing.value != target)
            return Error::wrap(
                "Tavrin is in Applications. The Desktop shortcut could not be created: " +
                    linkErr.text(),
                linkErr);
    }
    return writeWholeFile(choicePath, "installed", 0600);
}

} // namespace tavrin
