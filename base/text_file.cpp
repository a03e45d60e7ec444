// Text-file module; see text_file.h.
#include "base/text_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/diagnostics.h"
#include "base/unique_fd.h"

// The rest of an open file from where it stands; `size` is what fstat gave.
static int ReadOpenFile(int fd, off_t size, std::string* out) {
    // Read straight into the string, sized for the file as it is now (and
    // grown if it grows meanwhile); one more byte sees the end in one read.
    out->clear();
    out->resize(size > 0 ? size_t(size) + 1 : 65536);
    size_t done = 0;
    for (;;) {
        if (done == out->size())
            out->resize(out->size() * 2);
        ssize_t n = read(fd, out->data() + done, out->size() - done);
        if (n == -1) {
            if (errno == EINTR)
                continue;
            out->clear();
            return -1;
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    out->resize(done);
    return 0;
}

int ReadBinaryFile(const std::string& path, std::string* out) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() == -1)
        return -1;
    struct stat st;
    if (fstat(fd.Get(), &st) == -1 || !S_ISREG(st.st_mode))
        return -1;
    return ReadOpenFile(fd.Get(), st.st_size, out);
}

static size_t DropCrBeforeLf(char* p, size_t n) {
    size_t w = 0, r = 0;
    while (r < n) {
        const void* cr = std::memchr(p + r, '\r', n - r);
        size_t end = cr == nullptr ? n : size_t(static_cast<const char*>(cr) - p);
        if (w != r)
            std::memmove(p + w, p + r, end - r);
        w += end - r;
        r = end;
        if (r == n)
            break;
        // p[r] is a CR: dropped when an LF follows, else kept.
        if (r + 1 < n && p[r + 1] == '\n') {
            r++;
        } else {
            p[w++] = '\r';
            r++;
        }
    }
    return w;
}

std::string ToMemoryText(std::string_view disk) {
    std::string out(disk);
    out.resize(DropCrBeforeLf(out.data(), out.size()));
    return out;
}

std::string ToDiskText(std::string_view memory) {
    std::string out;
    out.reserve(memory.size() + memory.size() / 32);
    size_t pos = 0;
    while (pos < memory.size()) {
        size_t lf = memory.find('\n', pos);
        if (lf == std::string_view::npos) {
            out.append(memory.substr(pos));
            break;
        }
        out.append(memory.substr(pos, lf - pos)).append("\r\n");
        pos = lf + 1;
    }
    return out;
}

int ReadTextFile(const std::string& path, std::string* out) {
    std::string raw;
    if (ReadBinaryFile(path, &raw) == -1)
        return -1;
    raw.resize(DropCrBeforeLf(raw.data(), raw.size()));
    *out = std::move(raw);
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

// `text` as text over the start of the open file `path`, of `size` bytes,
// and the file cut to it.
static int OverwriteOpenFile(int fd, off_t size, const std::string& path, std::string_view text) {
    const std::string disk = ToDiskText(text);
    size_t done = 0;
    while (done < disk.size()) {
        ssize_t n = pwrite(fd, disk.data() + done, disk.size() - done, off_t(done));
        if (n == -1) {
            if (errno == EINTR)
                continue;
            return StoreFailed(path, errno);
        }
        done += size_t(n);
    }
    if (off_t(disk.size()) < size && ftruncate(fd, off_t(disk.size())) == -1)
        return StoreFailed(path, errno);
    return 0;
}

bool TextFileInPlace::Open(const std::string& path, std::string* text) {
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st;
    if (fd.Get() == -1 || fstat(fd.Get(), &st) == -1 || !S_ISREG(st.st_mode))
        return false;
    std::string raw;
    if (ReadOpenFile(fd.Get(), st.st_size, &raw) == -1)
        return false;
    raw.resize(DropCrBeforeLf(raw.data(), raw.size()));
    *text = std::move(raw);
    fd_ = std::move(fd);
    size_ = st.st_size;
    path_ = path;
    return true;
}

int TextFileInPlace::Overwrite(std::string_view text) {
    return OverwriteOpenFile(fd_.Get(), size_, path_, text);
}

int AppendTextFile(const std::string& path, std::string_view text) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd.Get() == -1)
        return StoreFailed(path, errno);
    // Appenders hold the request lock, so the end found here stays the end
    // until the record is written.
    off_t before = lseek(fd.Get(), 0, SEEK_END);
    if (before == -1)
        return StoreFailed(path, errno);
    if (WriteAll(fd.Get(), ToDiskText(text)) == 0)
        return 0;
    int err = errno;
    // A short write (a full disk) would leave half a record, which every
    // reader would take for a whole one: cut the file back to where it was.
    if (ftruncate(fd.Get(), before) == -1)
        std::fprintf(stderr, "text_file: cannot cut %s back after a failed append\n", path.c_str());
    return StoreFailed(path, err);
}

// True when `name` is a temporary file of WriteTextFileWhole: ".tmp" and the
// six characters that mkstemp puts in place of "XXXXXX".
static bool IsReplaceTemp(std::string_view name) {
    if (name.size() < 10)
        return false;
    std::string_view tail = name.substr(name.size() - 10);
    if (tail.substr(0, 4) != ".tmp")
        return false;
    for (char c : tail.substr(4))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

static int RemoveTempsIn(const std::string& folder, std::time_t before, int depth) {
    int removed = 0;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return 0;
    while (struct dirent* e = readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = folder + "/" + std::string(name);
        struct stat st;
        if (lstat(path.c_str(), &st) == -1)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth > 0)
                removed += RemoveTempsIn(path, before, depth - 1);
        } else if (S_ISREG(st.st_mode) && IsReplaceTemp(name) && st.st_mtime < before &&
                   unlink(path.c_str()) == 0) {
            removed++;
        }
    }
    closedir(dir);
    return removed;
}

int RemoveReplaceTemps(const std::string& folder, std::time_t before) {
    if (folder.empty())
        return 0;
    return RemoveTempsIn(folder, before, 8);
}

int ReadTextFileBeneath(const std::string& root, std::string_view rel, std::string* out) {
    UniqueFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() == -1)
        return -1;
    // One part at a time, none of them a symbolic link: the file found lies
    // inside `root` whatever links the folders below it hold.
    size_t pos = 0;
    while (pos <= rel.size()) {
        size_t slash = rel.find('/', pos);
        bool last = slash == std::string_view::npos;
        std::string part(rel.substr(pos, last ? std::string_view::npos : slash - pos));
        pos = last ? rel.size() + 1 : slash + 1;
        if (part.empty() && !last)
            continue;
        if (part.empty() || part == "." || part == "..")
            return -1;
        int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
        UniqueFd next(openat(dir.Get(), part.c_str(), flags));
        if (next.Get() == -1)
            return -1;
        dir = std::move(next);
    }
    struct stat st;
    if (fstat(dir.Get(), &st) == -1 || !S_ISREG(st.st_mode))
        return -1;
    std::string raw;
    char buf[65536];
    for (;;) {
        ssize_t n = read(dir.Get(), buf, sizeof buf);
        if (n == -1) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        raw.append(buf, size_t(n));
    }
    *out = ToMemoryText(raw);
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
