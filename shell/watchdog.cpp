// CPU watchdog, self-restart and the wait for a predecessor; see watchdog.h.
#include "shell/watchdog.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "base/http_message.h"
#include "base/text_file.h"
#include "shell/main_window.h"

extern char** environ;

WatchdogHooks gWatchdogHooks;

using Clock = std::chrono::steady_clock;

static constexpr auto kSampleSpan = std::chrono::milliseconds(1000);
// A sample still open this long after it began spans a pause of the loop; it
// says nothing about the last second and is dropped.
static constexpr auto kSampleStale = std::chrono::milliseconds(2500);

int CountSample(WatchdogState* state, int sample) {
    state->lastSample = sample;
    if (sample <= kLoadLimit) {
        state->highLoad = 0;
        return 0;
    }
    state->highLoad++;
    return state->highLoad > kHighLoadSamples ? 1 : 0;
}

long long ParseStatCpuTicks(std::string_view stat) {
    // The command name in parentheses may hold blanks and ')'; the fields
    // start after the last ')'. utime and stime are fields 14 and 15.
    size_t close = stat.rfind(')');
    if (close == std::string_view::npos)
        return -1;
    std::string_view rest = stat.substr(close + 1);
    long long values[2] = {-1, -1};
    int field = 2;  // the next field after the name is the third
    size_t i = 0;
    while (i < rest.size() && field <= 15) {
        while (i < rest.size() && rest[i] == ' ')
            i++;
        size_t start = i;
        while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n')
            i++;
        if (start == i)
            break;
        field++;
        if (field == 14 || field == 15) {
            std::string_view token = rest.substr(start, i - start);
            long long v = 0;
            for (char c : token) {
                if (c < '0' || c > '9' || v > (LLONG_MAX - 9) / 10)
                    return -1;
                v = v * 10 + (c - '0');
            }
            values[field - 14] = v;
        }
    }
    if (values[0] < 0 || values[1] < 0)
        return -1;
    return values[0] + values[1];
}

int CpuPercent(long long ticks, long long elapsedMs, long ticksPerSecond) {
    if (ticks <= 0 || elapsedMs <= 0 || ticksPerSecond <= 0)
        return 0;
    long long percent = ticks * 100000 / (elapsedMs * ticksPerSecond);
    return percent > INT_MAX ? INT_MAX : int(percent);
}

static long long ReadCpuTicks() {
    std::string stat;
    if (ReadBinaryFile("/proc/self/stat", &stat) != 0)
        return -1;
    return ParseStatCpuTicks(stat);
}

int SampleCpuLoad(const WatchdogState& state) {
    long long now = ReadCpuTicks();
    if (now < 0 || state.sampleStartTicks < 0 || now < state.sampleStartTicks)
        return 0;
    long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyNow() - state.sampleStart)
            .count();
    return CpuPercent(now - state.sampleStartTicks, ms, sysconf(_SC_CLK_TCK));
}

std::string RebootLogLine(time_t when, int sample) {
    // The "C" locale whatever the toolkit set: "AM"/"PM" and English weekdays.
    char text[128] = "";
    struct tm local;
    locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (localtime_r(&when, &local) != nullptr && c != static_cast<locale_t>(0))
        strftime_l(text, sizeof text, "[%Y/%m/%d %p %I:%M:%S (%A)]", &local, c);
    if (c != static_cast<locale_t>(0))
        freelocale(c);
    char line[192];
    std::snprintf(line, sizeof line, "%s cpu=[%d]\n", text, sample);
    return line;
}

void EndProcess(int status) {
    if (gWatchdogHooks.endProcess != nullptr) {
        gWatchdogHooks.endProcess(status);
        return;
    }
    std::fflush(nullptr);
    _exit(status);
}

// Set once on the main thread before the accept loop starts.
static std::vector<std::string> gRestartOptions;
static std::string gRestartFolder;
static std::string gRebootLogPath = "reboot.log";

void SetRestartContext(std::vector<std::string> options, std::string folder) {
    gRestartOptions = std::move(options);
    gRestartFolder = std::move(folder);
}

void SetRebootLogPath(std::string path) { gRebootLogPath = std::move(path); }

static int SpawnSelf() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n == -1)
        return -1;
    exe[n] = '\0';
    char pid[32];
    std::snprintf(pid, sizeof pid, "%u", unsigned(getpid()));
    char flag[] = "/waitterminate";
    std::vector<std::string> options = gRestartOptions;
    std::vector<char*> argv = {exe};
    for (std::string& o : options)
        argv.push_back(o.data());
    argv.insert(argv.end(), {flag, pid, nullptr});

    // The new instance must not inherit our listening socket, or it could not
    // bind the port itself; nor our signal mask or handlers' dispositions.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!gRestartFolder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, gRestartFolder.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    int rc = posix_spawn(&child, "/proc/self/exe", &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "restart: cannot start %s: %s\n", exe, std::strerror(rc));
        return -1;
    }
    return 0;
}

void RestartSelf() {
    LogEvent(LogLevel::Info, "restarting: a new process takes over");
    if (gWatchdogHooks.spawnSelf != nullptr)
        (void)gWatchdogHooks.spawnSelf();
    else
        (void)SpawnSelf();
    SendAppExitToMainWindow();
}

static void RestartForLoad(int sample) {
    RestartSelf();
    (void)AppendTextFile(gRebootLogPath, RebootLogLine(time(nullptr), sample));
    EndProcess(1);
}

void WatchdogTick(WatchdogState* state) {
    state->sampling = true;
    state->sampleStart = SteadyNow();
    state->sampleDue = state->sampleStart + kSampleSpan;
    state->sampleStartTicks = ReadCpuTicks();
}

void WatchdogPass(WatchdogState* state) {
    if (!state->sampling)
        return;
    Clock::time_point now = SteadyNow();
    if (now < state->sampleDue)
        return;
    state->sampling = false;
    if (now - state->sampleStart > kSampleStale)
        return;
    int sample =
        gWatchdogHooks.sample != nullptr ? gWatchdogHooks.sample(state) : SampleCpuLoad(*state);
    if (CountSample(state, sample) == 1)
        RestartForLoad(sample);
}

int WatchdogWaitMs(const WatchdogState& state) {
    if (!state.sampling)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state.sampleDue - SteadyNow())
                    .count();
    return left < 0 ? 0 : int(left);
}

long PredecessorPid(const std::vector<std::string>& args) {
    long pid = 0;
    bool requested = false;
    for (size_t i = 0; i < args.size(); i++) {
        std::string_view a = args[i];
        if (a.empty() || (a[0] != '/' && a[0] != '-') ||
            !EqualsNoCase(a.substr(1), "waitterminate"))
            continue;
        if (i + 1 >= args.size())
            break;
        long long id = LeadingDecimal(args[i + 1]);
        i++;
        if (id > INT_MAX || id < INT_MIN)
            id = 0;  // no process carries such an id
        pid = long(id);
        if (id != 0)
            requested = true;
    }
    return requested ? pid : 0;
}

int WaitForPredecessor(const std::vector<std::string>& args, int waitMs) {
    long pid = PredecessorPid(args);
    if (pid <= 0)
        return 1;
    int fd = int(syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (fd == -1) {
        int err = errno;
        if (err != ENOSYS)
            return 1;  // ended already, or never was
        // No pid descriptors on this kernel: look every 50 ms.
        for (int waited = 0; waited < waitMs; waited += 50) {
            if (kill(pid_t(pid), 0) == -1 && errno == ESRCH)
                return 1;
            poll(nullptr, 0, 50);
        }
        return kill(pid_t(pid), 0) == -1 && errno == ESRCH ? 1 : 0;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int rc;
    auto end = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        rc = poll(&p, 1, left < 0 ? 0 : int(left));
        if (rc == -1 && errno == EINTR)
            continue;
        break;
    }
    close(fd);
    return rc == 0 ? 0 : 1;
}
