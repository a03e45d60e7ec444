// Folders that cannot be made: the failure is told once and the caller goes on.
#include "base/folders.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

int CountOf(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

TEST(EnsureFolder, FailureSkipsAndIsToldOncePerFolder) {
    fs::path dir = fs::temp_directory_path() / ("kelmor_folders_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string base = dir.string();
    std::FILE* f = std::fopen((base + "/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    struct Case {
        std::string folder;
        int want;
    };
    const Case kCases[] = {
        {base + "/made", 0},           {base + "/made", 0},
        {base + "/file", -1},           // a file is in the way
        {base + "/file/below", -1},     // its parent is a file
        {base + "/missing/below", -1},  // its parent is missing
        {base + "/missing/below", -1},  // told once only
    };
    testing::internal::CaptureStderr();
    for (const Case& c : kCases)
        EXPECT_EQ(EnsureFolder(c.folder), c.want) << c.folder;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_directory(base + "/made"));
    EXPECT_EQ(CountOf(err, "folders: cannot create " + base + "/file:"), 1) << err;
    EXPECT_EQ(CountOf(err, "folders: cannot create " + base + "/file/below:"), 1) << err;
    EXPECT_EQ(CountOf(err, "folders: cannot create " + base + "/missing/below:"), 1) << err;
    // The message box (stderr in a program without a desktop) comes once a run.
    EXPECT_LE(CountOf(err, std::string(base + "/file]")), 1) << err;
    fs::remove_all(dir);
}

}  // namespace
