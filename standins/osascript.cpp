// Linux stand-in for the macOS script runner, as the launcher uses it:
//
//     osascript -e SCRIPT [ARG...]
//
// It understands the two scripts the launcher sends, and nothing else:
//
//   - the alert script, with the title and the message as arguments: shows
//     both and waits for Enter; prints nothing;
//   - a `display dialog` with a message, `buttons {...}`, `default button`
//     and `with title`, usually wrapped in `button returned of (...)`: shows
//     the numbered buttons, lets the user choose one and prints its name.
//
// It talks to the user on the controlling terminal only: the launcher hands
// it /dev/null for stdin, and for the alert for stdout and stderr too. With
// no terminal it fails as the real runner does without a user session.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view alert_script =
    "on run argv\n"
    "display alert (item 1 of argv) message (item 2 of argv)\n"
    "end run";

// Exit status of every failure, as the real runner reports a script error.
constexpr int failed = 1;

// A failure: main() prints "osascript: " + text and exits 1.
struct Failure {
    std::string text;
};

std::string reason(int errnum)
{
    std::string text = std::strerror(errnum);
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The controlling terminal, whatever the standard streams are.
class Terminal {
public:
    // O_NOCTTY: a process without a terminal must not acquire one here.
    Terminal() : fd_(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY))
    {
        if (fd_.get() < 0)
            throw Failure{"no user session to talk to: cannot open /dev/tty: " + reason(errno)};
    }

    void show(std::string_view text)
    {
        if (!write_all(fd_.get(), text))
            throw Failure{"cannot write to the terminal: " + reason(errno)};
    }

    // The next line the user typed, without its line break; nullopt at the
    // end of input (Ctrl-D, or the terminal hung up).
    std::optional<std::string> read_line()
    {
        for (;;) {
            if (const size_t end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return line;
            }
            char buffer[256];
            ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EIO)
                throw Failure{"cannot read from the terminal: " + reason(errno)};
            if (n <= 0) {
                // Ctrl-D after some text ends that text as a line.
                if (pending_.empty())
                    return std::nullopt;
                return std::exchange(pending_, std::string());
            }
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    Fd fd_;
    std::string pending_;
};

// --- The dialog script ---------------------------------------------------

struct Dialog {
    bool button_only = false; // `button returned of (...)`: print just the name
    std::string message;
    std::string title;
    std::vector<std::string> buttons;
    std::optional<size_t> default_button;
    std::optional<size_t> cancel_button;
};

// Splits the script into words, quoted strings, numbers and punctuation, and
// reads the dialog from them. Keywords are matched without regard to case,
// as the real runner does.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Dialog parse()
    {
        Dialog d;
        if (accept_word("button")) {
            expect_word("returned");
            expect_word("of");
            expect_symbol('(');
            d.button_only = true;
            parse_dialog(d);
            expect_symbol(')');
        } else {
            parse_dialog(d);
        }
        skip_space();
        if (pos_ != text_.size())
            error("unexpected text after the end of the dialog");
        return d;
    }

private:
    void parse_dialog(Dialog& d)
    {
        expect_word("display");
        expect_word("dialog");
        d.message = expect_string("the dialog's message");
        std::optional<std::string> default_name;
        std::optional<size_t> default_number;
        bool have_buttons = false;
        for (;;) {
            if (accept_word("buttons")) {
                expect_symbol('{');
                do
                    d.buttons.push_back(expect_string("a button name"));
                while (accept_symbol(','));
                expect_symbol('}');
                have_buttons = true;
            } else if (accept_word("default")) {
                expect_word("button");
                if (std::optional<size_t> n = accept_number())
                    default_number = n;
                else
                    default_name = expect_string("the default button");
            } else if (accept_word("with")) {
                expect_word("title");
                d.title = expect_string("the title");
            } else {
                break;
            }
        }
        if (!have_buttons) {
            // The runner's own buttons when the script names none.
            d.buttons = {"Cancel", "OK"};
            d.cancel_button = 0;
            if (!default_name && !default_number)
                default_number = 2;
        }
        if (d.buttons.size() > 3)
            error("a dialog has at most three buttons");
        if (default_number) {
            if (*default_number < 1 || *default_number > d.buttons.size())
                error("the default button number is not one of the buttons");
            d.default_button = *default_number - 1;
        } else if (default_name) {
            for (size_t i = 0; i < d.buttons.size() && !d.default_button; ++i)
                if (d.buttons[i] == *default_name)
                    d.default_button = i;
            if (!d.default_button)
                error("the default button \"" + *default_name + "\" is not one of the buttons");
        }
    }

    [[noreturn]] void error(const std::string& what) const
    {
        throw Failure{"syntax error at character " + std::to_string(pos_) + ": " + what};
    }

    void skip_space()
    {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])))
            ++pos_;
    }

    static bool word_char(char c)
    {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    }

    bool accept_word(std::string_view word)
    {
        skip_space();
        size_t end = pos_;
        while (end < text_.size() && word_char(text_[end]))
            ++end;
        std::string_view found = text_.substr(pos_, end - pos_);
        if (found.size() != word.size())
            return false;
        for (size_t i = 0; i < word.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(found[i])) != word[i])
                return false;
        pos_ = end;
        return true;
    }

    void expect_word(std::string_view word)
    {
        if (!accept_word(word))
            error("expected \"" + std::string(word) + "\"");
    }

    bool accept_symbol(char c)
    {
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    void expect_symbol(char c)
    {
        if (!accept_symbol(c))
            error(std::string("expected \"") + c + "\"");
    }

    std::optional<size_t> accept_number()
    {
        skip_space();
        size_t end = pos_;
        size_t value = 0;
        while (end < text_.size() && std::isdigit(static_cast<unsigned char>(text_[end])) &&
               end - pos_ < 9)
            value = value * 10 + static_cast<size_t>(text_[end++] - '0');
        if (end == pos_ || (end < text_.size() && word_char(text_[end])))
            return std::nullopt;
        pos_ = end;
        return value;
    }

    std::string expect_string(std::string_view what)
    {
        skip_space();
        if (pos_ >= text_.size() || text_[pos_] != '"')
            error("expected a quoted string for " + std::string(what));
        std::string out;
        for (size_t i = pos_ + 1; i < text_.size(); ++i) {
            char c = text_[i];
            if (c == '"') {
                pos_ = i + 1;
                return out;
            }
            if (c == '\\' && i + 1 < text_.size()) {
                switch (char e = text_[++i]) {
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                default: out += e; break;
                }
                continue;
            }
            out += c;
        }
        error("a quoted string is not closed");
    }

    std::string_view text_;
    size_t pos_ = 0;
};

// Which button a typed line chooses: its number, its exact name, or nothing
// for the default button.
std::optional<size_t> choice(const Dialog& d, const std::string& line)
{
    if (line.empty())
        return d.default_button;
    bool digits = line.size() <= 3;
    for (char c : line)
        digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) {
        size_t n = std::stoul(line);
        if (n >= 1 && n <= d.buttons.size())
            return n - 1;
    }
    for (size_t i = 0; i < d.buttons.size(); ++i)
        if (d.buttons[i] == line)
            return i;
    return std::nullopt;
}

int run_dialog(const Dialog& d)
{
    Terminal tty;
    std::string text = "\n";
    if (!d.title.empty())
        text += "== " + d.title + " ==\n";
    text += d.message + "\n\n";
    for (size_t i = 0; i < d.buttons.size(); ++i) {
        text += "  " + std::to_string(i + 1) + ") " + d.buttons[i];
        if (d.default_button == i)
            text += "  (default)";
        text += "\n";
    }
    std::string prompt = "Choose a button [1-" + std::to_string(d.buttons.size());
    if (d.default_button)
        prompt += ", Enter for \"" + d.buttons[*d.default_button] + "\"";
    prompt += "]: ";
    tty.show(text + prompt);

    std::optional<size_t> chosen;
    for (;;) {
        std::optional<std::string> line = tty.read_line();
        if (!line) {
            tty.show("\n");
            throw Failure{"User canceled."};
        }
        chosen = choice(d, *line);
        if (chosen)
            break;
        tty.show("Type a button's number or name. " + prompt);
    }
    if (d.cancel_button == chosen)
        throw Failure{"User canceled."};

    // The script's result is what the real runner prints on stdout.
    std::string result = d.buttons[*chosen];
    if (!d.button_only)
        result = "button returned:" + result;
    if (!write_all(STDOUT_FILENO, result + "\n"))
        throw Failure{"cannot write the result: " + reason(errno)};
    return 0;
}

int run_alert(const std::string& title, const std::string& message)
{
    Terminal tty;
    tty.show("\n== " + title + " ==\n" + message + "\n\nPress Enter to continue. ");
    // End of input dismisses the alert as Enter would: there is nothing else
    // the user could have answered.
    if (!tty.read_line())
        tty.show("\n");
    return 0;
}

int run(int argc, char** argv)
{
    if (argc < 3 || std::string_view(argv[1]) != "-e")
        throw Failure{"usage: osascript -e SCRIPT [ARG...]"};
    const std::string_view script = argv[2];
    const int args = argc - 3;
    if (script == alert_script) {
        if (args != 2)
            throw Failure{"the alert script takes a title and a message, got " +
                          std::to_string(args) + " arguments"};
        return run_alert(argv[3], argv[4]);
    }
    Dialog d = Parser(script).parse();
    if (args != 0)
        throw Failure{"the dialog script takes no arguments, got " + std::to_string(args)};
    return run_dialog(d);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const Failure& f) {
        std::fprintf(stderr, "osascript: %s\n", f.text.c_str());
    } catch (const std::bad_alloc&) {
        std::fputs("osascript: out of memory\n", stderr);
    }
    return failed;
}
