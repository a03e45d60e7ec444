// The headless front end; see headless_shell.h.
#include "shell/headless_shell.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "base/message_box.h"

// The pipe the signal handler writes to; set by the shell that owns the signals.
static volatile sig_atomic_t gSignalWakeFd = -1;

static void OnSignal(int sig) {
    int saved = errno;
    unsigned char b = (unsigned char)sig;
    if (gSignalWakeFd != -1)
        (void)!write(gSignalWakeFd, &b, 1);  // async-signal-safe; a full pipe drops it
    errno = saved;
}

HeadlessShell::HeadlessShell() {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == -1) {
        std::perror("pipe2");
        return;
    }
    wakeRead_ = p[0];
    wakeWrite_ = p[1];
}

HeadlessShell::~HeadlessShell() {
    if (gSignalWakeFd == wakeWrite_)
        gSignalWakeFd = -1;
    if (wakeRead_ != -1)
        close(wakeRead_);
    if (wakeWrite_ != -1)
        close(wakeWrite_);
}

void HeadlessShell::InstallSignalHandlers() {
    gSignalWakeFd = wakeWrite_;
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2})
        sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void HeadlessShell::PostMessageParam(int message, long param) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.emplace_back(message, param);
    }
    unsigned char b = 0;
    if (wakeWrite_ != -1)
        (void)!write(wakeWrite_, &b, 1);  // a full pipe already wakes the reader
}

static int CommandForSignal(int sig) {
    switch (sig) {
    case SIGINT:
    case SIGTERM:
        return kCmdExitNow;
    case SIGHUP:
        return kCmdRestart;
    case SIGUSR1:
        return kCmdStopProxy;
    case SIGUSR2:
        return kCmdLoadFromDat;
    default:
        return 0;
    }
}

// Empties the pipe, queueing the command of every signal found in it.
void HeadlessShell::DrainWakeUps() {
    unsigned char buf[256];
    for (;;) {
        ssize_t n = wakeRead_ == -1 ? -1 : read(wakeRead_, buf, sizeof buf);
        if (n <= 0)
            return;
        std::lock_guard<std::mutex> guard(lock_);
        for (ssize_t i = 0; i < n; i++) {
            int command = CommandForSignal(buf[i]);
            if (command != 0)
                queue_.emplace_back(command, 0);
        }
    }
}

int HeadlessShell::PumpOneMessage() {
    DrainWakeUps();
    std::pair<int, long> msg;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (queue_.empty())
            return 0;
        msg = queue_.front();
        queue_.pop_front();
        if (!queue_.empty() && wakeWrite_ != -1) {
            // More wait: keep the pipe readable so the loop does not sleep on them.
            unsigned char b = 0;
            (void)!write(wakeWrite_, &b, 1);
        }
    }
    if (window_ != nullptr)
        HandleWindowMessage(window_, msg.first, msg.second);
    return 1;
}

void HeadlessShell::ShowMessage(std::string_view text, std::string_view caption) {
    ShowMessageBox(text, caption);
}

void HeadlessShell::OpenHelp(const std::string& path) {
    std::fprintf(stderr, "help: %s\n", path.c_str());
}

void HeadlessShell::ShowAbout() { std::fprintf(stderr, "Kelmor Version 1.0\n"); }
