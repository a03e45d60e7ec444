// A restart by the CPU watchdog: the old instance starts its successor, appends
// one "reboot.log" line and ends with status 1; the successor serves the port.
// Runs kelmor-loadtest, the headless program built with a sampler that reads
// every sample as high, so the restart comes after a few ticks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <regex>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace std::chrono_literals;

std::string LoadTestBin() {
    std::string bin = KELMOR_BIN;
    return bin.substr(0, bin.rfind('/') + 1) + "kelmor-loadtest";
}

bool PortOpen() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1121);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

pid_t StartIn(const std::string& dir, const std::string& bin) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) == -1)
            _exit(127);
        int e = open((dir + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (e != -1)
            dup2(e, 2);
        execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// The child of ours (the successor comes back to us once its parent ended)
// started as "/waitterminate <old>".
pid_t SuccessorOf(pid_t old) {
    std::string want = "/waitterminate" + std::string(1, '\0') + std::to_string(old);
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return -1;
    pid_t found = -1;
    while (dirent* e = readdir(d)) {
        char* end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::ifstream f("/proc/" + std::string(e->d_name) + "/cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (cmd.find(want) != std::string::npos && getpgid(pid_t(pid)) != -1) {
            found = pid_t(pid);
            break;
        }
    }
    closedir(d);
    return found;
}

TEST(ShellWatchdog, HighLoadRestartAppendsOneRebootLogLine) {
    std::string bin = LoadTestBin();
    ASSERT_EQ(access(bin.c_str(), X_OK), 0) << bin << " was not built";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    e2e::ProxyHome home(e2e::MakeIni());
    pid_t old = StartIn(home.Dir(), bin);
    ASSERT_GT(old, 0);

    int st = 0;
    pid_t ended = -1;
    // Start-up, then four ticks of 3 seconds; a minute is a generous bound.
    auto end = std::chrono::steady_clock::now() + 60s;
    while (ended != old && std::chrono::steady_clock::now() < end) {
        ended = waitpid(old, &st, WNOHANG);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(ended, old) << "no restart within a minute\n" << home.ReadFile("stderr.log");
    EXPECT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 1);

    bool ok = false;
    std::string log = home.ReadFile("reboot.log", &ok);
    ASSERT_TRUE(ok);
    // One line, local time in the "C" locale, CR LF on disk like every text file.
    static const std::regex kLine(
        R"(\[\d{4}/\d{2}/\d{2} (AM|PM) (0[1-9]|1[0-2]):[0-5]\d:[0-5]\d )"
        R"(\((Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday)\)\] cpu=\[99\]\r\n)");
    EXPECT_TRUE(std::regex_match(log, kLine)) << log;

    // The successor waited for us and now serves.
    end = std::chrono::steady_clock::now() + 15s;
    while (!PortOpen() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(PortOpen());
    e2e::RawClient c;
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send("GET /proxy2.pac HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n\r\n"));
    EXPECT_EQ(c.ReadReply(false, 5s).Status(), 200);

    // It would restart in turn; end it before it does and reap it.
    pid_t successor = SuccessorOf(old);
    ASSERT_GT(successor, 0);
    kill(successor, SIGKILL);
    EXPECT_EQ(waitpid(successor, &st, 0), successor);
    std::string err = home.ReadFile("stderr.log");
    EXPECT_EQ(SanitizerReport(err), "") << err;
}

}  // namespace
