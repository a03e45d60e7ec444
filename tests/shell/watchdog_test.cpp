// The watchdog's rule, its sample arithmetic, the reboot-log line and the
// command-line rules of the wait for a predecessor.
#include "shell/watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text_file.h"
#include "proxy/listener.h"
#include "tests/support/fake_clock.h"

namespace {

TEST(Watchdog, SixtyHighSamplesDoNotRestartTheSixtyFirstDoes) {
    WatchdogState s;
    for (int i = 1; i <= 60; i++)
        EXPECT_EQ(CountSample(&s, 31), 0) << i;
    EXPECT_EQ(s.highLoad, 60);
    EXPECT_EQ(CountSample(&s, 77), 1);
    EXPECT_EQ(s.lastSample, 77);
}

TEST(Watchdog, ThirtyOrLessResetsTheCount) {
    struct Case {
        std::vector<int> samples;
        int wantCount;
        int restarts;
    };
    std::vector<int> fiftyNine(59, 90);
    std::vector<int> resetLate = fiftyNine;
    resetLate.push_back(30);  // exactly the limit is not high
    resetLate.insert(resetLate.end(), 60, 31);
    std::vector<int> zeroInMiddle = fiftyNine;
    zeroInMiddle.push_back(0);
    zeroInMiddle.insert(zeroInMiddle.end(), 61, 200);
    const Case kCases[] = {
        {{31, 30, 31}, 1, 0},
        {{30, 30, 30}, 0, 0},
        {resetLate, 60, 0},
        {zeroInMiddle, 61, 1},
    };
    for (const Case& c : kCases) {
        WatchdogState s;
        int restarts = 0;
        for (int sample : c.samples)
            restarts += CountSample(&s, sample);
        EXPECT_EQ(s.highLoad, c.wantCount) << c.samples.size();
        EXPECT_EQ(restarts, c.restarts) << c.samples.size();
    }
}

TEST(Watchdog, TimerDueInWholeSecondsUnsigned) {
    struct Case {
        time_t last, now;
        bool due;
    };
    const Case kCases[] = {
        {100, 100, false}, {100, 102, false}, {100, 103, true},
        {100, 250, true},  {100, 99, true},  // a clock set back makes it due
    };
    for (const Case& c : kCases)
        EXPECT_EQ(TimerDue(c.last, c.now, 3), c.due) << c.last << " " << c.now;
}

TEST(Watchdog, ParsesCpuTicksFromStat) {
    struct Case {
        std::string_view stat;
        long long want;
    };
    const Case kCases[] = {
        {"42 (kelmor) S 1 42 42 0 -1 4194560 100 0 0 0 17 5 0 0 20 0 3 0 10 0 0\n", 22},
        // A command name with blanks and parentheses of its own.
        {"7 (a b) (c)) R 1 7 7 0 -1 0 0 0 0 0 1000 2345 0 0 20 0 1 0 5\n", 3345},
        {"7 (x) R 1 7 7 0 -1 0 0 0 0 0 12", -1},  // stime missing
        {"7 (x) R 1 7 7 0 -1 0 0 0 0 0 1a 2 0", -1},
        {"no parenthesis here", -1},
        {"", -1},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(ParseStatCpuTicks(c.stat), c.want) << c.stat;
}

TEST(Watchdog, CpuPercentOfOneProcessor) {
    struct Case {
        long long ticks, ms;
        long hz;
        int want;
    };
    const Case kCases[] = {
        {100, 1000, 100, 100}, {30, 1000, 100, 30}, {31, 1000, 100, 31}, {250, 1000, 100, 250},
        {0, 1000, 100, 0},     {50, 2000, 100, 25}, {10, 0, 100, 0},     {10, 1000, 0, 0},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(CpuPercent(c.ticks, c.ms, c.hz), c.want) << c.ticks << "/" << c.ms;
}

// The processor ticks this process has used, from /proc/self/stat.
long long OwnCpuTicks() {
    std::string stat;
    if (ReadBinaryFile("/proc/self/stat", &stat) != 0)
        return -1;
    return ParseStatCpuTicks(stat);
}

TEST(Watchdog, RealSampleSeesOwnBusyThread) {
    FakeClock clock;  // the sample's span is the test's clock
    WatchdogState s;
    WatchdogTick(&s);
    EXPECT_TRUE(s.sampling);
    EXPECT_GE(WatchdogWaitMs(s), 0);
    EXPECT_LE(WatchdogWaitMs(s), 1000);
    // Spins until the process has used ten ticks of processor (a tenth of a
    // second at 100 Hz), then moves the clock on by the real time it took.
    long long startTicks = OwnCpuTicks();
    ASSERT_GE(startTicks, 0);
    auto start = std::chrono::steady_clock::now();
    auto limit = start + std::chrono::seconds(5);
    volatile unsigned long spin = 0;
    while (OwnCpuTicks() < startTicks + 10 && std::chrono::steady_clock::now() < limit)
        for (int i = 0; i < 100000; i++)
            spin = spin + 1;
    clock.Advance(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start) +
                  std::chrono::milliseconds(1));
    int sample = SampleCpuLoad(s);
    // One thread spinning for the whole sample is well above the limit.
    EXPECT_GT(sample, kLoadLimit);
}

TEST(Watchdog, RebootLogLineFormat) {
    const char* oldTz = getenv("TZ");
    std::string keep = oldTz != nullptr ? oldTz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        time_t when;
        int sample;
        std::string want;
    };
    const Case kCases[] = {
        {0, 45, "[1970/01/01 AM 12:00:00 (Thursday)] cpu=[45]\n"},
        {1766077205, 31, "[2025/12/18 PM 05:00:05 (Thursday)] cpu=[31]\n"},
        {1767225599, 100, "[2025/12/31 PM 11:59:59 (Wednesday)] cpu=[100]\n"},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(RebootLogLine(c.when, c.sample), c.want);
    if (oldTz != nullptr)
        setenv("TZ", keep.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

std::vector<int> gSamples;
size_t gNextSample = 0;
std::vector<std::string> gEvents;

// Drives WatchdogTick/WatchdogPass with chosen samples and no real restart.
class WatchdogRestart : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelmor-watchdog-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd_ = cwd;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        gEvents.clear();
        gNextSample = 0;
        gWatchdogHooks.sample = [](WatchdogState*) {
            return gNextSample < gSamples.size() ? gSamples[gNextSample++] : 0;
        };
        gWatchdogHooks.spawnSelf = [] {
            gEvents.push_back("spawn");
            return 0;
        };
        gWatchdogHooks.endProcess = [](int status) {
            std::string log;
            (void)ReadBinaryFile("reboot.log", &log);
            gEvents.push_back("end " + std::to_string(status) + " log=" + log);
        };
    }
    void TearDown() override {
        gWatchdogHooks = WatchdogHooks{};
        (void)chdir(oldCwd_.c_str());
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }
    // One tick: start the sample, then pass until it is taken.
    static void Tick(WatchdogState* s) {
        WatchdogTick(s);
        s->sampleDue = std::chrono::steady_clock::now();  // no need to wait the second here
        WatchdogPass(s);
        EXPECT_FALSE(s->sampling);
    }
    std::string dir_, oldCwd_;
};

TEST_F(WatchdogRestart, SixtyFirstHighSampleRestartsAndLogsIt) {
    gSamples.assign(60, 50);
    gSamples.push_back(87);
    WatchdogState s;
    for (int i = 0; i < 60; i++)
        Tick(&s);
    EXPECT_TRUE(gEvents.empty());
    std::ifstream none("reboot.log");
    EXPECT_FALSE(none.good());
    Tick(&s);
    ASSERT_EQ(gEvents.size(), 2u);
    EXPECT_EQ(gEvents[0], "spawn");
    // One line, written before the process ends, with CR LF on disk.
    std::string want = RebootLogLine(time(nullptr), 87);
    want.insert(want.size() - 1, "\r");
    EXPECT_EQ(gEvents[1].substr(0, 11), "end 1 log=[");
    EXPECT_NE(gEvents[1].find(" cpu=[87]\r\n"), std::string::npos);
    EXPECT_EQ(gEvents[1].size(), std::string("end 1 log=").size() + want.size());
}

TEST_F(WatchdogRestart, PassBeforeTheSecondTakesNoSample) {
    gSamples.assign(100, 99);
    WatchdogState s;
    WatchdogTick(&s);
    WatchdogPass(&s);  // the second has not passed yet
    EXPECT_TRUE(s.sampling);
    EXPECT_EQ(gNextSample, 0u);
    EXPECT_EQ(s.highLoad, 0);
}

TEST_F(WatchdogRestart, SampleSpanningAPauseIsDropped) {
    gSamples.assign(100, 99);
    WatchdogState s;
    WatchdogTick(&s);
    s.sampleStart -= std::chrono::seconds(10);  // the loop was paused meanwhile
    s.sampleDue -= std::chrono::seconds(9);
    WatchdogPass(&s);
    EXPECT_FALSE(s.sampling);
    EXPECT_EQ(gNextSample, 0u);
    EXPECT_EQ(s.highLoad, 0);
}

TEST(Predecessor, CommandLineRules) {
    struct Case {
        std::vector<std::string> args;
        long want;
    };
    const Case kCases[] = {
        {{}, 0},
        {{"/waitterminate", "1234"}, 1234},
        {{"-waitterminate", "1234"}, 1234},
        {{"/WAITTERMINATE", "77"}, 77},
        {{"-WaitTerminate", "77"}, 77},
        {{"waitterminate", "1234"}, 0},  // no leading "/" or "-"
        {{"/waitterminate"}, 0},         // the last argument
        {{"/waitterminate", "abc"}, 0},  // no digits
        {{"/waitterminate", "  12x"}, 12},
        {{"/waitterminatex", "12"}, 0},
        {{"/wait", "12"}, 0},
        {{"other", "/waitterminate", "55"}, 55},
        {{"/waitterminate", "5", "/waitterminate", "9"}, 9},  // the later pair wins
        {{"/waitterminate", "5", "/waitterminate", "x"}, 0},  // ... even with no id
        {{"/waitterminate", "/waitterminate", "8"}, 0},       // the switch took the next argument
        {{"/waitterminate", "99999999999999"}, 0},
    };
    for (const Case& c : kCases) {
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        EXPECT_EQ(PredecessorPid(c.args), c.want) << line;
    }
}

TEST(Predecessor, StartsAtOnceWhenNothingToWaitFor) {
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0)
        _exit(0);
    int st;
    ASSERT_EQ(waitpid(child, &st, 0), child);  // ended and reaped: the id is free
    const std::vector<std::vector<std::string>> kLines = {
        {},
        {"/waitterminate", std::to_string(child)},
        {"/waitterminate", "0"},
        {"/waitterminate", "-5"},
        {"waitterminate", std::to_string(getpid())},
    };
    for (const auto& args : kLines)
        EXPECT_EQ(WaitForPredecessor(args, 5000), 1) << (args.empty() ? "" : args.back());
}

TEST(Predecessor, LivePredecessorStopsTheStartAndEndedOneLetsItGo) {
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        pause();
        _exit(0);
    }
    std::vector<std::string> args = {"-WAITTERMINATE", std::to_string(child)};
    EXPECT_EQ(WaitForPredecessor(args, 300), 0);
    std::thread killer([child] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(child, SIGTERM);
    });
    // Ends (as a zombie, not yet reaped) well within the wait.
    EXPECT_EQ(WaitForPredecessor(args, 10000), 1);
    killer.join();
    int st;
    waitpid(child, &st, 0);
}

}  // namespace
