// Text-file module; see text_file.h.
#include "base/text_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "base/unique_fd.h"

int ReadBinaryFile(const std::string& path, std::string* out) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() == -1)
        return -1;
    struct stat st;
    if (fstat(fd.Get(), &st) == -1 || !S_ISREG(st.st_mode))
        return -1;
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.Get(), buf, sizeof buf);
        if (n == -1) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        out->append(buf, size_t(n));
    }
    return 0;
}

std::string ToMemoryText(std::string_view disk) {
    std::string out;
    out.reserve(disk.size());
    for (size_t i = 0; i < disk.size(); i++) {
        if (disk[i] == '\r' && i + 1 < disk.size() && disk[i + 1] == '\n')
            continue;
        out.push_back(disk[i]);
    }
    return out;
}

std::string ToDiskText(std::string_view memory) {
    std::string out;
    out.reserve(memory.size() + memory.size() / 32);
    for (char c : memory) {
        if (c == '\n')
            out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

int ReadTextFile(const std::string& path, std::string* out) {
    std::string raw;
    if (ReadBinaryFile(path, &raw) == -1)
        return -1;
    *out = ToMemoryText(raw);
    return 0;
}

static int WriteAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n == -1) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += size_t(n);
    }
    return 0;
}

// A store that failed is worth one line: the archive or a setting is not
// what the user thinks it is.
static int StoreFailed(const std::string& path, int err) {
    LogEvent(LogLevel::Warning, "store: cannot write %s: %s", path.c_str(), std::strerror(err));
    return -1;
}

int WriteTextFileWhole(const std::string& path, std::string_view text) {
    std::string tmp = path + ".tmpXXXXXX";
    int raw = mkstemp(tmp.data());
    if (raw == -1)
        return StoreFailed(path, errno);
    UniqueFd fd(raw);
    // Removes the temporary file on every early return.
    struct TempGuard {
        std::string* name;
        bool keep = false;
        ~TempGuard() {
            if (!keep)
                unlink(name->c_str());
        }
    } guard{&tmp};
    fchmod(fd.Get(), 0644);
    if (WriteAll(fd.Get(), ToDiskText(text)) == -1)
        return StoreFailed(path, errno);
    if (close(fd.Release()) == -1)
        return StoreFailed(path, errno);
    if (rename(tmp.c_str(), path.c_str()) == -1)
        return StoreFailed(path, errno);
    guard.keep = true;
    return 0;
}

int AppendTextFile(const std::string& path, std::string_view text) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd.Get() == -1)
        return StoreFailed(path, errno);
    if (WriteAll(fd.Get(), ToDiskText(text)) == -1)
        return StoreFailed(path, errno);
    return 0;
}

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
