// CPU watchdog: samples the process's processor load at each tick of the accept
// loop and restarts the program when the load stays high. Also the restart
// itself and the start-up wait for the instance that restarted us.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

struct WatchdogState {
    int highLoad = 0;  // consecutive samples above the limit
    bool sampling = false;
    std::chrono::steady_clock::time_point sampleDue{};
    long long sampleStartTicks = 0;
    std::chrono::steady_clock::time_point sampleStart{};
    int lastSample = 0;
};

inline constexpr int kLoadLimit = 30;        // percent; a sample above it counts
inline constexpr int kHighLoadSamples = 60;  // the count may reach this without a restart
inline constexpr int kPredecessorWaitMs = 10000;

// Called by the accept loop at each 3-second tick, after the blink message and
// the timer reset. Starts a one-second sample; it does not block.
void WatchdogTick(WatchdogState* state);
// Called on every pass of the accept loop; finishes a sample that began one
// second earlier and restarts the program when the load stayed high.
void WatchdogPass(WatchdogState* state);
// Milliseconds until WatchdogPass has work, or -1 when no sample is running.
[[nodiscard]] int WatchdogWaitMs(const WatchdogState& state);

// Counts one finished sample: resets the count for `sample` <= 30, adds 1
// otherwise. Returns 1 when the count passed 60 (restart now), else 0.
[[nodiscard]] int CountSample(WatchdogState* state, int sample);
// The processor ticks (utime + stime) in the text of /proc/<pid>/stat, or -1.
[[nodiscard]] long long ParseStatCpuTicks(std::string_view stat);
// Percentage of one processor used: `ticks` clock ticks over `elapsedMs`.
[[nodiscard]] int CpuPercent(long long ticks, long long elapsedMs, long ticksPerSecond);
// Ends the running sample: the load since WatchdogTick started it, from
// /proc/self/stat. 0 when anything cannot be read.
[[nodiscard]] int SampleCpuLoad(const WatchdogState& state);
// "[%Y/%m/%d %p %I:%M:%S (%A)] cpu=[N]\n" for `when` in local time, "C" locale.
[[nodiscard]] std::string RebootLogLine(time_t when, int sample);

// Starts a new instance of this program ("/proc/self/exe", the options of
// SetRestartContext, "/waitterminate PID", in its folder) and sends the
// application-exit command to the main window. The caller ends the process
// right after. A program that cannot be started is reported on stderr only.
void RestartSelf();
// What a restarted instance gets: the options this one was started with (no
// "/waitterminate") and the folder it was started in, so that it finds the
// same home. Until set: no options and the current folder.
void SetRestartContext(std::vector<std::string> options, std::string folder);
// Where a restart for load writes its line ("reboot.log" until set).
void SetRebootLogPath(std::string path);
// Ends the process at once with `status`, without running exit handlers: the
// workers may still be using what those would destroy.
void EndProcess(int status);

// The process id the command line asks to wait for ("/waitterminate PID",
// "-" for "/", any case), or 0 when no wait is requested. args excludes the
// program name.
[[nodiscard]] long PredecessorPid(const std::vector<std::string>& args);
// 1 to go on starting, 0 not to start: 0 only when the predecessor named on
// the command line still runs after `waitMs`.
[[nodiscard]] int WaitForPredecessor(const std::vector<std::string>& args,
                                     int waitMs = kPredecessorWaitMs);

// Test seams. The program never sets them: unit tests and the load-test build
// do, so that samples can be chosen and a restart neither starts a program
// nor ends the test. nullptr means the real operation.
struct WatchdogHooks {
    int (*sample)(WatchdogState* state) = nullptr;  // instead of SampleCpuLoad
    int (*spawnSelf)() = nullptr;                   // instead of starting the new instance
    void (*endProcess)(int status) = nullptr;       // instead of ending; returns in tests
};
extern WatchdogHooks gWatchdogHooks;
