// A scratch folder for tests, removed with everything in it.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>

// Gives a test its own folder under /tmp for as long as the object lives: the constructor makes
// it, and the destructor removes it with its contents. Names given to Write, Read and Exists are
// relative and go through Path, and bytes pass unchanged in both directions.
class TempFolder {
  public:
    TempFolder() {
        char name[] = "/tmp/kelmor-test-XXXXXX";
        char* made = mkdtemp(name);
        dir_ = made ? made : "";
    }
    ~TempFolder() {
        // The error code keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& Dir() const { return dir_; }
    std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
    void Write(const std::string& rel, const std::string& bytes) const {
        std::filesystem::path p(Path(rel));
        std::filesystem::create_directories(p.parent_path());
        std::ofstream f(p, std::ios::binary);
        f << bytes;
    }
    std::string Read(const std::string& rel, bool* ok = nullptr) const {
        std::ifstream f(Path(rel), std::ios::binary);
        // Taken right after opening, so an empty file gives true and "", while a missing one gives
        // false and "".
        if (ok)
            *ok = bool(f);
        std::ostringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    bool Exists(const std::string& rel) const { return std::filesystem::exists(Path(rel)); }
    // Every regular file below the folder, relative, sorted.
    std::vector<std::string> Files() const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::recursive_directory_iterator(dir_))
            if (e.is_regular_file())
                out.push_back(std::filesystem::relative(e.path(), dir_).string());
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    std::string dir_;
};
