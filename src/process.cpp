#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "files.hpp"
#include "platform.hpp"
#include "retry_after_signal.hpp"
#include "unique_fd.hpp"

extern char** environ;

namespace tavrin {

namespace {

class SpawnSetup {
public:
    SpawnSetup()
    {
        actionsErr_ = ::posix_spawn_file_actions_init(&actions_);
        attrErr_ = ::posix_spawnattr_init(&attr_);
    }
    ~SpawnSetup()
    {
        if (actionsErr_ == 0)
            ::posix_spawn_file_actions_destroy(&actions_);
        if (attrErr_ == 0)
            ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int initError() const { return actionsErr_ != 0 ? actionsErr_ : attrErr_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attr() { return &attr_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    int actionsErr_;
    int attrErr_;
};

std::vector<char*> pointers(const std::vector<std::string>& strings)
{
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const std::string& s : strings)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// The name part of an environment entry; a leading "=" belongs to the name.
std::string_view entryName(std::string_view entry)
{
    std::size_t eq = entry.find('=', 1);
    return eq == std::string_view::npos ? std::string_view() : entry.substr(0, eq);
}

// A close-on-exec pipe whose ends are both above the standard descriptors.
// Returns 0 or an errno value.
int makeHighPipe(UniqueFd& readEnd, UniqueFd& writeEnd)
{
    int fds[2];
    if (int err = platform::makePipe(fds))
        return err;
    UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (UniqueFd& end : ends) {
        if (int err = raiseAboveStandard(end))
            return err;
    }
    readEnd = std::move(ends[0]);
    writeEnd = std::move(ends[1]);
    return 0;
}

} // namespace

Result<pid_t> spawnProcess(const SpawnRequest& request)
{
    auto failed = [&](int err) { return Error::system("fork/exec", request.program, err); };

    SpawnSetup setup;
    if (int err = setup.initError())
        return failed(err);

    // The null device, opened only for the streams that need it; our handle
    // closes when this function returns.
    UniqueFd nullIn, nullOut;
    int fds[3] = {request.input, request.output, request.errors};
    for (int target = 0; target < 3; ++target) {
        if (fds[target] >= 0)
            continue;
        UniqueFd& slot = target == 0 ? nullIn : nullOut;
        if (!slot) {
            auto opened = openFile("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
            if (!opened)
                return failed(opened.error().errnum());
            slot = std::move(opened).value();
        }
        fds[target] = slot.get();
    }

    short flags = 0;
    int err = 0;
    for (int target = 0; target < 3 && err == 0; ++target)
        err = ::posix_spawn_file_actions_adddup2(setup.actions(), fds[target], target);
    if (err == 0 && !request.workingFolder.empty())
        err = platform::addChdir(setup.actions(), request.workingFolder.c_str());
    if (err == 0)
        err = platform::keepOnlyStandardDescriptors(setup.actions(), &flags);
    if (err == 0 && request.attributes.newSession)
        flags |= POSIX_SPAWN_SETSID;
    // The child starts with every signal at its default action and none
    // blocked, as the system starts an application, whatever the launcher was
    // given: ignored signals and the mask survive exec, so a launcher started
    // by nohup, a session manager or a shell's trap '' would hand on an
    // ignored SIGTERM or SIGHUP, and the application could not be stopped at
    // logout. SIGKILL and SIGSTOP cannot be changed and are left out.
    sigset_t defaults, mask;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigemptyset(&mask);
    if (err == 0)
        err = ::posix_spawnattr_setsigdefault(setup.attr(), &defaults);
    if (err == 0)
        err = ::posix_spawnattr_setsigmask(setup.attr(), &mask);
    if (err == 0)
        flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (err == 0)
        err = ::posix_spawnattr_setflags(setup.attr(), flags);
    if (err != 0)
        return failed(err);

    std::vector<char*> argv = pointers(request.args);
    std::vector<char*> envp;
    if (request.environment != nullptr)
        envp = pointers(*request.environment);

    pid_t pid = -1;
    err = ::posix_spawn(&pid, request.program.c_str(), setup.actions(), setup.attr(), argv.data(),
                        request.environment != nullptr ? envp.data() : environ);
    if (err != 0)
        return failed(err);
    return pid;
}

Error waitProcess(pid_t pid)
{
    int status = 0;
    if (retryAfterSignal(-1, ::waitpid, pid, &status, 0) < 0)
        return Error::system("wait", std::to_string(pid), errno);
    return exitOutcome(status);
}

Error exitOutcome(int waitStatus)
{
    if (WIFEXITED(waitStatus)) {
        if (WEXITSTATUS(waitStatus) == 0)
            return {};
        return Error::message("exit status " + std::to_string(WEXITSTATUS(waitStatus)));
    }
    if (WIFSIGNALED(waitStatus)) {
        std::string text = "signal: " + signalDescription(WTERMSIG(waitStatus));
        if (WCOREDUMP(waitStatus))
            text += " (core dumped)";
        return Error::message(std::move(text));
    }
    return Error::message("exit status unknown (wait status " + std::to_string(waitStatus) + ")");
}

std::string signalDescription(int signal)
{
    // The texts users are promised on every system; the rest come from the
    // platform.
    switch (signal) {
    case SIGABRT: return "abort trap";
    case SIGKILL: return "killed";
    case SIGSEGV: return "segmentation fault";
    case SIGTERM: return "terminated";
    default: return platform::systemSignalDescription(signal);
    }
}

Captured runCapturing(const std::string& program, const std::vector<std::string>& args,
                      bool mergeErrors)
{
    Captured result;
    UniqueFd outRead, outWrite, errRead, errWrite;
    int err = makeHighPipe(outRead, outWrite);
    if (err == 0 && !mergeErrors)
        err = makeHighPipe(errRead, errWrite);
    if (err != 0) {
        result.error = Error::system("fork/exec", program, err);
        return result;
    }

    SpawnRequest request;
    request.program = program;
    request.args = args;
    request.output = outWrite.get();
    request.errors = mergeErrors ? outWrite.get() : errWrite.get();
    auto pid = spawnProcess(request);
    // The child holds its own copies; ours must go so that end-of-file comes.
    outWrite.reset();
    errWrite.reset();
    if (!pid) {
        result.error = pid.error();
        return result;
    }

    struct Stream {
        UniqueFd* fd;
        std::string* sink;
    } streams[2] = {{&outRead, &result.output}, {&errRead, &result.errors}};
    char buf[16384];
    for (;;) {
        pollfd pfds[2];
        Stream* owners[2];
        nfds_t count = 0;
        for (Stream& s : streams) {
            if (*s.fd) {
                pfds[count] = {s.fd->get(), POLLIN, 0};
                owners[count++] = &s;
            }
        }
        if (count == 0)
            break;
        if (retryAfterSignal(-1, ::poll, pfds, count, -1) < 0)
            break; // cannot happen with valid descriptors; stop reading, still reap
        for (nfds_t i = 0; i < count; ++i) {
            if (pfds[i].revents == 0)
                continue;
            const ssize_t n = retryAfterSignal(-1, ::read, pfds[i].fd, buf, sizeof buf);
            if (n > 0)
                owners[i]->sink->append(buf, static_cast<std::size_t>(n));
            else
                owners[i]->fd->reset();
        }
    }
    result.error = waitProcess(pid.value());
    return result;
}

std::vector<std::string> environmentWith(const std::vector<std::string>& base,
                                         const std::vector<std::string>& extra)
{
    std::vector<const std::string*> all;
    all.reserve(base.size() + extra.size());
    for (const std::string& e : base)
        all.push_back(&e);
    for (const std::string& e : extra)
        all.push_back(&e);

    // Walk from the end so the first sighting of a name is its last occurrence.
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> reversed;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        const std::string& entry = **it;
        if (entry.empty())
            continue;
        std::string_view name = entryName(entry);
        if (!name.empty() && !seen.insert(name).second)
            continue;
        reversed.push_back(entry);
    }
    return {reversed.rbegin(), reversed.rend()};
}

std::vector<std::string> currentEnvironment()
{
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        env.emplace_back(*e);
    return env;
}

} // namespace tavrin
