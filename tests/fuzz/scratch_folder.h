// A scratch folder for the harnesses that read or write the archive: made on
// first use below /tmp and removed with everything in it at exit.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>

// The folder's path, or "" when it cannot be made. `tag` names the harness in
// the folder's name, so a leftover one says whose it was. The name lives in a
// plain array: the exit handler runs after static strings are destroyed.
inline std::string ScratchFolder(const char* tag) {
    static char dir[256];
    static bool made = [tag] {
        std::snprintf(dir, sizeof dir, "/tmp/kelmor-fuzz-%s-XXXXXX", tag);
        if (mkdtemp(dir) == nullptr)
            return false;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        return true;
    }();
    return made ? std::string(dir) : std::string();
}

// Removes every file below `folder` and keeps the folders: the archive makes a
// new folder with a 10 ms pause, which would slow each input down tenfold, and
// an empty folder changes nothing the next input sees in any file.
inline void RemoveFilesBelow(const std::string& folder) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (!it->is_directory(ec))
            files.push_back(it->path());
    for (const auto& f : files)
        std::filesystem::remove(f, ec);
}
