// Small fixtures shared by the tests: a temporary folder, file helpers and
// runs as an ordinary user.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "remove_tree.hpp"
#include "retry_after_signal.hpp"
#include "unique_fd.hpp"

namespace tavrin::test_support {

// A fresh folder under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavrin-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() { (void)removeTree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes `text` to `path` with `mode`; throws when it cannot, so that a
// fixture never goes on without its file.
inline void writeText(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot write " + path);
}

inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The failure's text, or a note when `result` holds a value: a test can
// compare texts without first stopping on a success.
template <class T>
std::string failureText(const Result<T>& result)
{
    return result ? "<no failure>" : result.error().text();
}

// The argument list that a recording fake wrote, each argument ended by NUL.
inline std::vector<std::string> splitArguments(const std::string& raw)
{
    std::vector<std::string> args;
    for (std::size_t at = 0; at < raw.size();) {
        std::size_t end = raw.find('\0', at);
        args.push_back(raw.substr(at, end - at));
        at = end + 1;
    }
    return args;
}

// The user that permission tests run as. CI runs as root, whom no
// permission bit stops, so those tests drop to "nobody"; an ordinary user
// stays who they are.
inline uid_t ordinaryUser()
{
    return ::geteuid() == 0 ? 65534 : ::geteuid();
}

// Hands `path` and everything in it to the ordinary user, links included
// (never followed). Does nothing when the tests do not run as root.
inline void giveToOrdinaryUser(const std::string& path)
{
    if (::geteuid() != 0)
        return;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("lstat " + path);
    if (::lchown(path.c_str(), ordinaryUser(), ordinaryUser()) != 0)
        throw std::runtime_error("lchown " + path);
    if (!S_ISDIR(st.st_mode))
        return;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        giveToOrdinaryUser(entry.path().string());
}

// Runs `body` in a forked child that has dropped to the ordinary user and
// returns the text that `body` returned there (the tests' convention: empty
// for success, else what went wrong), or a note when the child could not
// drop its privileges or did not finish.
inline std::string asOrdinaryUser(const std::function<std::string()>& body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    pid_t pid = ::fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        readEnd.reset();
        std::string result;
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(ordinaryUser()) != 0 ||
                                 ::setuid(ordinaryUser()) != 0))
            result = "cannot drop privileges";
        else
            result = body();
        for (std::size_t at = 0; at < result.size();) {
            ssize_t n = ::write(writeEnd.get(), result.data() + at, result.size() - at);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    writeEnd.reset();
    std::string result;
    char buf[4096];
    for (;;) {
        const ssize_t n = retryAfterSignal(-1, ::read, readEnd.get(), buf, sizeof buf);
        if (n <= 0)
            break;
        result.append(buf, static_cast<std::size_t>(n));
    }
    readEnd.reset();
    int status = 0;
    (void)retryAfterSignal(-1, ::waitpid, pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child ended with wait status " + std::to_string(status) + ": " + result;
    return result;
}

// Whether `s` is well-formed UTF-8 (RFC 3629: shortest forms, no surrogates,
// nothing past U+10FFFF).
inline bool isUtf8(std::string_view s)
{
    for (std::size_t at = 0; at < s.size();) {
        const auto b = static_cast<unsigned char>(s[at]);
        std::size_t length;
        char32_t cp;
        if (b < 0x80) {
            ++at;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            length = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (s.size() - at < length)
            return false;
        for (std::size_t i = 1; i < length; ++i) {
            const auto c = static_cast<unsigned char>(s[at + i]);
            if ((c & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        at += length;
    }
    return true;
}

// An alert message that was cut: what it kept of the start and of the end,
// and the number of bytes that its marker says were left out between them.
struct CutMessage {
    std::string start, end;
    std::size_t leftOut = 0;
};

// Splits a message at the marker of a cut, "\n\n[… N bytes left out …]\n\n";
// nothing when it holds no marker.
inline std::optional<CutMessage> splitAtCut(const std::string& message)
{
    const std::string before = "\n\n[\xE2\x80\xA6 ";
    const std::string after = " bytes left out \xE2\x80\xA6]\n\n";
    for (std::size_t at = message.find(before); at != std::string::npos;
         at = message.find(before, at + 1)) {
        const std::size_t digits = at + before.size();
        std::size_t end = digits;
        while (end < message.size() && message[end] >= '0' && message[end] <= '9')
            ++end;
        if (end == digits || message.compare(end, after.size(), after) != 0)
            continue;
        return CutMessage{
            message.substr(0, at), message.substr(end + after.size()),
            static_cast<std::size_t>(std::stoull(message.substr(digits, end - digits)))};
    }
    return std::nullopt;
}

} // namespace tavrin::test_support
