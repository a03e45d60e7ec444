// Home folders and the kelmor process for end-to-end tests.
#include "tests/e2e/harness/harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace e2e {

// Creates throwaway home folders, runs the proxy in them as a child process, and holds small
// helpers for other programs, files and text. A start forks, changes into the home and sends
// output to log files there, which the parent then polls for the start-up line. ProxyProcess::Wait
// collects the exit status and remembers it; Signal and Running go through it, so they can be
// called in any order. The home must outlive its process, whose destructor still reads the log.
ProxyHome::ProxyHome(std::string_view ini, bool copySkin) {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/kelmor-e2e-XXXXXX";
    char* d = mkdtemp(tmpl);
    if (!d) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        // dir_ stays empty, which tells the destructor there is nothing to remove.
        return;
    }
    dir_ = d;
    std::error_code ec;
    if (copySkin)
        fs::copy(fs::path(KELMOR_SOURCE_DIR) / "skin", fs::path(dir_) / "skin",
                 fs::copy_options::recursive, ec);
    // Needed when the skin was not copied; an existing folder is left as it is.
    fs::create_directories(fs::path(dir_) / "skin", ec);
    if (!ini.empty())
        WriteFile("skin/kelmor.ini", ini);
}

ProxyHome::~ProxyHome() {
    if (dir_.empty() || std::getenv("KELMOR_KEEP_HOME"))
        return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void ProxyHome::WriteFile(std::string_view rel, std::string_view bytes) const {
    fs::path p = fs::path(dir_) / std::string(rel);
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string ProxyHome::ReadFile(std::string_view rel, bool* ok) const {
    std::ifstream f(fs::path(dir_) / std::string(rel), std::ios::binary);
    // An empty file and a missing one both return ""; only *ok tells them apart.
    if (ok)
        *ok = bool(f);
    if (!f)
        return "";
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool ProxyHome::Exists(std::string_view rel) const {
    return fs::exists(fs::path(dir_) / std::string(rel));
}

std::vector<std::string> ProxyHome::ListFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        if (it->is_regular_file())
            out.push_back(fs::relative(it->path(), dir_).string());
    }
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}

// True when something listens on TCP port 1121 in this network namespace.
static bool PortListening() {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream f(table);
        std::string line;
        std::getline(f, line);  // column names
        while (std::getline(f, line)) {
            std::istringstream ss(line);
            std::string slot, local, remote, st;
            ss >> slot >> local >> remote >> st;
            // State 0A is LISTEN, and ports are in hexadecimal: 0461 is 1024 + 96 + 1 = 1121. A
            // local field looks like "0100007F:0461".
            if (st == "0A" && local.size() > 5 && local.substr(local.size() - 5) == ":0461")
                return true;
        }
    }
    return false;
}

ProxyProcess::~ProxyProcess() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int st;
        // Reaps the child so no zombie stays, and makes sure it has written its last before stderr
        // is read.
        waitpid(pid_, &st, 0);
    }
    // Also done for a process that ended earlier, so a sanitizer report fails the test however the
    // run finished.
    if (pid_ > 0) {
        std::string err = Stderr();
        if (!SanitizerReport(err).empty())
            ADD_FAILURE() << "sanitizer report in the proxy's stderr:\n" << err;
    }
}

bool ProxyProcess::Start(const ProxyHome& home, const std::vector<std::string>& args,
                         bool waitForPort) {
    home_ = home.Dir();
    std::string errPath = home_ + "/stderr.log";
    std::string outPath = home_ + "/stdout.log";
    // No start-up second: Start waits for the start-up line instead (a test
    // that sets the variable itself keeps its value). Made before the fork.
    std::vector<std::string> envText;
    bool waitSet = false;
    for (char** e = environ; *e != nullptr; e++) {
        envText.emplace_back(*e);
        waitSet = waitSet || envText.back().starts_with("KELMOR_START_WAIT_MS=");
    }
    if (!waitSet)
        envText.emplace_back("KELMOR_START_WAIT_MS=0");
    // A home may have served an earlier run: its start-up line is not this one's.
    const size_t errBefore = Stderr().size();
    // These point into envText, which must not change from here on.
    std::vector<char*> envp;
    for (std::string& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == -1)
        return false;
    if (pid_ == 0) {
        // Relative paths, such as logpath=log from MakeIni, then resolve inside the home.
        if (chdir(home_.c_str()) == -1)
            _exit(127);
        // Appending keeps the output of earlier runs in place, which the errBefore offset relies
        // on.
        int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (e != -1)
            dup2(e, 2);
        if (o != -1)
            dup2(o, 1);
        std::vector<char*> argv;
        std::string bin = KELMOR_BIN;
        argv.push_back(bin.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execve(bin.c_str(), argv.data(), envp.data());
        // _exit skips the exit handlers and buffered output copied from the test process.
        _exit(127);
    }
    reaped_ = false;
    if (!waitForPort)
        return true;
    // Ready when port 1121 listens and the start-up line is out: the
    // configuration is in place and the accept loop starts.
    for (int i = 0; i < 1500; i++) {
        // The port alone could belong to another process; the line, searched from errBefore on,
        // can only come from this run.
        if (PortListening() &&
            Stderr().find(": info: listening on ", errBefore) != std::string::npos)
            return true;
        // Gives up at once when the child has exited; its status stays available through Wait.
        if (!Running())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int ProxyProcess::Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0)
        return -1;
    // A reaped pid must not be waited for again, so the stored status answers every later call.
    if (reaped_)
        return status_;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = st;
            return st;
        }
        // Checked after waitpid, so even a limit of 0 looks once; Running depends on that.
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int ProxyProcess::Signal(int sig, std::chrono::milliseconds limit) {
    // After reaping, the number may belong to an unrelated process, so no signal is sent.
    if (pid_ <= 0 || reaped_)
        return reaped_ ? status_ : -1;
    kill(pid_, sig);
    return Wait(limit);
}

bool ProxyProcess::Running() {
    if (pid_ <= 0 || reaped_)
        return false;
    return Wait(std::chrono::milliseconds(0)) == -1;
}

std::string ProxyProcess::Stderr() const {
    std::ifstream f(home_ + "/stderr.log", std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

long ProxyProcess::RssKiB() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    // The line reads like "VmRSS:   12345 kB": 6 skips the label, and atol skips the blanks and
    // stops at the unit. A process that has exited has no such line, which gives -1.
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

std::unique_ptr<StartedProxy> StartProxy(const std::string& ini) {
    auto p = std::make_unique<StartedProxy>(ini);
    // On failure the whole StartedProxy goes. Its process is declared after its home and so is
    // destroyed first: the proxy is killed and its stderr checked before the folder is removed.
    if (!p->process.Start(p->home))
        return nullptr;
    return p;
}

void ChildProcess::Start(const std::vector<std::string>& argv, const std::string& dir,
                         const std::vector<std::string>& env, const std::string& log) {
    pid = fork();
    // Taken by the parent, and also when fork failed: pid is then -1, so Wait returns -1 and Stop
    // does nothing. A program that cannot be run shows up later as exit status 127.
    if (pid != 0)
        return;
    if (!dir.empty() && chdir(dir.c_str()) == -1)
        _exit(127);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd != -1) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    // Before `env` is applied, so that a bus address given there survives.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // putenv keeps the pointer and makes no copy; the strings live until the exec.
    for (const std::string& e : env)
        putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (pid > 0) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            // Forgetting the pid keeps Stop from signalling a number that may have been reused. A
            // second Wait therefore returns -1, not the status again.
            pid = -1;
            return st;
        }
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

void ChildProcess::Stop() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
        pid = -1;
    }
}

std::string BinDirFile(const std::string& name) {
    std::string bin = KELMOR_BIN;
    // "/b/kelmor" gives "/b/" plus the name. Without a slash, npos + 1 wraps to 0 and the name
    // stands alone.
    return bin.substr(0, bin.rfind('/') + 1) + name;
}

// Only stdout is captured. Returns -1 when the shell could not be started, leaving *out untouched,
// or when it was ended by a signal.
int RunCommand(const std::string& cmd, std::string* out) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int st = pclose(p);
    if (out)
        *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string ArtifactDir() {
    std::string dir = KELMOR_ARTIFACT_DIR;
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

std::string MakeIni(int upstreamPort, std::string_view extraLines) {
    std::string ini = "srv_mode=0\nlogpath=log\n";
    if (upstreamPort > 0)
        ini += "host=127.0.0.1\nport=" + std::to_string(upstreamPort) + "\n";
    ini += extraLines;
    return ini;
}

// A file that cannot be opened gives "", with no test failure reported here.
std::string ReadSourceFile(std::string_view rel) {
    std::ifstream f(fs::path(KELMOR_SOURCE_DIR) / std::string(rel), std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Expects bare LF: a CR LF already in the text would become CR CR LF.
std::string WithCrLf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::string Hex(unsigned long long n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", n);
    return buf;
}

unsigned long long Fnv1a(std::string_view bytes, unsigned long long h) {
    // Unsigned, so bytes from 0x80 up are not sign-extended into the high bits. The product wraps
    // modulo 2^64, and passing the result back as `h` gives the same sum as one call over the
    // joined bytes.
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace e2e
