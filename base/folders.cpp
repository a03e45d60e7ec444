// Folder helpers; see folders.h.
#include "base/folders.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "base/message_box.h"
#include "base/sjis_text.h"
#include "base/text_file.h"

static std::mutex gFolderLock;
// Folders whose creation failed and was reported (under gFolderLock). Bounded,
// so a stream of hostile names cannot grow it without end.
static std::set<std::string> gReportedFolders;
static constexpr size_t kMaxReportedFolders = 4096;
static bool gMessageBoxShown = false;

// One stderr line per folder, one message box per run; under gFolderLock.
static void ReportFolderFailure(const std::string& full, int err) {
    if (gReportedFolders.size() < kMaxReportedFolders && gReportedFolders.insert(full).second)
        std::fprintf(stderr, "folders: cannot create %s: %s\n", full.c_str(), std::strerror(err));
    if (gMessageBoxShown)
        return;
    gMessageBoxShown = true;
    std::string text;
    text.append(kFolderCreateFailedHead).append(full).append(kFolderCreateFailedTail);
    ShowMessageBox(text, kErrorCaption);
}

int EnsureFolder(std::string_view folder, std::string_view sub) {
    if (folder.empty())
        return -1;
    std::string full(folder);
    if (!sub.empty())
        full.append("/").append(sub);
    if (IsFolder(full))
        return 0;
    std::lock_guard<std::mutex> lock(gFolderLock);
    if (IsFolder(full))
        return 0;
    if (mkdir(full.c_str(), 0755) == -1) {
        int err = errno;
        if (!IsFolder(full)) {
            ReportFolderFailure(full, err);
            return -1;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
}

bool PathPartFits(std::string_view path, std::string_view name) {
    return path.size() + 1 + name.size() <= kMaxPathChars;
}

Status AppendPathPart(std::string* path, std::string_view name) {
    std::string result(*path);
    result.append("/").append(name);
    if (result.size() > kMaxPathChars) {
        std::string text;
        text.append(kPathTooLongHead).append(result).append(kPathTooLongTail);
        ShowMessageBox(text, kErrorCaption);
        return Status::Failed;
    }
    *path = std::move(result);
    return Status::Ok;
}
