#include "desktop.hpp"

#include <fcntl.h>

#include <array>
#include <cassert>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "files.hpp"
#include "owned_folder.hpp"
#include "paths.hpp"
#include "random.hpp"
#include "status_report.hpp"

namespace tavrin {

namespace {

using Clock = std::chrono::steady_clock;

// A queue with room for one exit outcome. The exit waiter posts into it
// exactly once and never blocks; it may outlive launchDesktop, so both sides
// share ownership.
struct ExitQueue {
    std::mutex mutex;
    std::condition_variable posted;
    std::optional<Error> outcome;

    void post(Error e)
    {
        {
            std::lock_guard lock(mutex);
            outcome = std::move(e);
        }
        posted.notify_all();
    }
};

enum class Event { Deadline, Tick, Exit };

struct NextEvent {
    Event event;
    Clock::time_point at;
    std::optional<Error> exitOutcome; // taken from the queue with an Exit
};

// Blocks until the deadline, the tick or an exit outcome is ready and takes
// one of them; `pick` chooses among those ready at the same moment, so that
// none of them can starve the others.
NextEvent waitForEvent(ExitQueue& exits, Clock::time_point tick, Clock::time_point deadline,
                       const PickReady& pick)
{
    std::unique_lock lock(exits.mutex);
    for (;;) {
        exits.posted.wait_until(lock, std::min(tick, deadline),
                                [&] { return exits.outcome.has_value(); });
        const Clock::time_point now = Clock::now();
        std::array<Event, 3> ready;
        std::size_t count = 0;
        if (now >= deadline)
            ready[count++] = Event::Deadline;
        if (now >= tick)
            ready[count++] = Event::Tick;
        if (exits.outcome)
            ready[count++] = Event::Exit;
        if (count == 0)
            continue; // woken a little early
        const std::size_t picked = count == 1 ? 0 : pick(count);
        assert(picked < count && "the pick is one of the ready events");
        NextEvent next{ready[picked], now, std::nullopt};
        if (next.event == Event::Exit) {
            next.exitOutcome = std::move(exits.outcome);
            exits.outcome.reset();
        }
        return next;
    }
}

std::size_t uniformPick(std::size_t count)
{
    static thread_local std::minstd_rand engine(randomU32());
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(engine);
}

Error withLog(const std::string& first, const std::string& logPath)
{
    return Error::message(first + "\n\nLog: " + logPath);
}

} // namespace

Error launchDesktop(const std::string& runtime, const std::string& script,
                    const std::string& dataFolder, const ProcessAttributes& attributes,
                    const LaunchTiming& timing)
{
    assert(timing.pollInterval.count() > 0 && "a poll interval that lets time pass");
    if (Error err = makeFolders(dataFolder, 0700))
        return err;

    auto statusPath = makeUniqueFolder(dataFolder, ".startup-");
    if (!statusPath)
        return statusPath.error();
    // Declared before the log handle so that the handle closes first.
    const OwnedFolder statusFolder(std::move(statusPath).value());

    const std::string statusFile = path::join({statusFolder.path(), "status.json"});
    const std::string logPath = path::join({dataFolder, "ruziz.log"});

    auto log = openFile(logPath, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!log)
        return log.error();

    const std::vector<std::string> environment =
        environmentWith(currentEnvironment(), {"TAVRIN_DESKTOP_READY_FILE=" + statusFile});
    SpawnRequest request;
    request.program = runtime;
    request.args = {runtime, "--env-file-if-exists=.env", script};
    request.environment = &environment;
    request.workingFolder = dataFolder;
    request.output = log.value().get();
    request.errors = log.value().get();
    request.attributes = attributes;
    auto pid = spawnProcess(request);
    if (!pid)
        return pid.error();

    auto exits = std::make_shared<ExitQueue>();
    try {
        std::thread([exits, child = pid.value()] { exits->post(waitProcess(child)); }).detach();
    } catch (const std::system_error& e) {
        return Error::system("exit waiter for", runtime, e.code().value());
    }

    const Clock::time_point started = Clock::now();
    Clock::time_point nextTick = started + timing.pollInterval;
    const Clock::time_point deadline = started + timing.startDeadline;
    const PickReady pick = timing.pickReady ? timing.pickReady : uniformPick;

    std::optional<Error> exitOutcome;
    for (;;) {
        if (auto text = readWholeFile(statusFile); text) {
            if (auto status = decodeStartupStatus(text.value())) {
                if (!status->Error.empty())
                    return withLog(status->Error, logPath);
                if (status->Ready)
                    return {};
            }
        }
        if (exitOutcome)
            return withLog("The ruziz exited before it started (" + exitOutcome->describe() + ").",
                           logPath);

        NextEvent next = waitForEvent(*exits, nextTick, deadline, pick);
        switch (next.event) {
        case Event::Deadline:
            return withLog("The ruziz is taking longer than expected to start.", logPath);
        case Event::Tick:
            // One tick that fell due during a pass is delivered; the rest are
            // dropped, as a ticker with a one-slot channel does.
            while (nextTick <= next.at)
                nextTick += timing.pollInterval;
            break;
        case Event::Exit:
            exitOutcome = std::move(next.exitOutcome);
            break;
        }
    }
}

} // namespace tavrin
