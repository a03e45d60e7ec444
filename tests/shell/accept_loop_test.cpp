// The main window's commands acting on the real accept loop, through a fake
// shell: blink messages from 0x464, pause and resume, the dat-mode copy the
// dispatcher reads, no watchdog ticks while paused, and Exit ending the loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fake_shell.h"
#include "proxy/listener.h"
#include "shell/loop_hooks.h"
#include "shell/main_window.h"
#include "shell/watchdog.h"
#include "tests/support/loop_clock.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> gSampleCount{0};

int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A connection that sends nothing: an accepted one is closed by its worker
// after an idle second; one left in the backlog stays open.
int ConnectIdle(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, int(limit.count())) <= 0)
        return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

size_t CountBlinks(FakeShell& shell) {
    size_t n = 0;
    for (int m : shell.Posted())
        if (m == kMsgBlinkOn || m == kMsgBlinkOff)
            n++;
    return n;
}

TEST(AcceptLoop, MenuCommandsDriveTheLoop) {
    gWatchdogHooks.sample = [](WatchdogState*) {
        gSampleCount++;
        return 5;
    };
    FakeShell shell;
    MainWindow window;
    InitMainWindow(&window, &shell);
    shell.window = &window;
    AddTrayIcon(&window);

    int port = FreePort();
    ASSERT_NE(SetUpListener(port), -1);
    AcceptLoopHooks hooks = ShellLoopHooks(&shell);
    // The loop's clock (ticks, the watchdog's second, the workers' idle
    // second, the commands' waits) is the test's: the test moves it.
    LoopClock clock(&hooks);
    std::future<int> loop =
        std::async(std::launch::async, [&] { return AcceptLoop(&window.controller, hooks); });
    // Moves the clock on until fd is closed, within `limit` of real time.
    auto closedWhileTimeMoves = [&](int fd, std::chrono::milliseconds limit) {
        return WaitFor([&] { return clock.Step() && ClosedWithin(fd, 0ms); }, limit, 0ms);
    };

    // Two ticks: the blink messages start with 0x464 and alternate, and each
    // tick takes a sample.
    ASSERT_TRUE(clock.StepUntil([&] { return CountBlinks(shell) >= 2 && gSampleCount >= 2; }, 10s));
    std::vector<int> blinks;
    for (int m : shell.Posted())
        if (m == kMsgBlinkOn || m == kMsgBlinkOff)
            blinks.push_back(m);
    EXPECT_EQ(blinks[0], kMsgBlinkOn);
    EXPECT_EQ(blinks[1], kMsgBlinkOff);
    ASSERT_TRUE(WaitFor([&] { return shell.Modified().size() >= 2; }, 2s));
    EXPECT_EQ(shell.Modified()[0].icon, kIconBlinkOn);
    EXPECT_EQ(shell.Modified()[1].icon, kIconBlinkOff);

    int running = ConnectIdle(port);
    ASSERT_NE(running, -1);
    EXPECT_TRUE(closedWhileTimeMoves(running, 5s));
    close(running);

    // Stop proxy: nothing is accepted, no tick, no sample, no blink.
    shell.PostMessage(kCmdStopProxy);
    ASSERT_TRUE(WaitFor([&] { return window.controller.state.load() == 2; }, 3s));
    // The command's own wait (moves the clock a second), then a quiet loop.
    for (int i = 0; i < 12; i++)
        ASSERT_TRUE(clock.Step());
    int samplesAtPause = gSampleCount.load();
    size_t blinksAtPause = CountBlinks(shell);
    shell.PostMessageParam(kMsgTrayCallback, kMouseRightDown);
    ASSERT_TRUE(WaitFor([&] { return !shell.Menus().empty(); }, 2s));
    EXPECT_TRUE(shell.Menus().back().stopProxy);
    EXPECT_TRUE(shell.Menus().back().loadFromDat);
    int waiting = ConnectIdle(port);  // lands in the backlog
    ASSERT_NE(waiting, -1);
    // Four seconds of the clock: more than a tick, and an accepted
    // connection's idle second would have closed it.
    for (int i = 0; i < 40; i++)
        ASSERT_TRUE(clock.Step());
    EXPECT_FALSE(ClosedWithin(waiting, 100ms));
    EXPECT_EQ(gSampleCount.load(), samplesAtPause);
    EXPECT_EQ(CountBlinks(shell), blinksAtPause);

    // Stop proxy again: running, the waiting connection is taken.
    shell.PostMessage(kCmdStopProxy);
    EXPECT_TRUE(closedWhileTimeMoves(waiting, 6s));
    close(waiting);
    EXPECT_EQ(window.controller.state.load(), 0);
    EXPECT_TRUE(clock.StepUntil([&] { return CountBlinks(shell) > blinksAtPause; }, 5s));

    // Load from dat file: the copy that the dispatcher reads follows.
    EXPECT_EQ(gDatModeCopy.load(), 1);
    shell.PostMessage(kCmdLoadFromDat);
    EXPECT_TRUE(WaitFor([] { return gDatModeCopy.load() == 0; }, 2s));
    shell.PostMessage(kCmdLoadFromDat);
    EXPECT_TRUE(WaitFor([] { return gDatModeCopy.load() == 1; }, 2s));

    // Exit: the loop returns, the icon is gone, the close request waits.
    shell.PostMessage(kCmdExit);
    ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(loop.get(), 0);
    CloseListener();
    EXPECT_EQ(window.controller.state.load(), 1);
    EXPECT_GE(shell.Deletes(), 1);
    RunUntilClosed(&window);
    EXPECT_TRUE(window.closeRequested);
    DestroyMainWindow(&window);
    gWatchdogHooks = WatchdogHooks{};
}

}  // namespace
