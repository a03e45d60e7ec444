// Fuzz harness for the ini readers: the input becomes skin/kelmor.ini in a
// scratch folder that is the working directory, then every reader runs on it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/config.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

char gScratch[] = "/tmp/kelmor-fuzz-config-XXXXXX";

// The scratch folder holds only what the harness made, so it goes at exit.
void RemoveScratchFolder() {
    std::string folder = gScratch;
    std::remove((folder + "/" + kIniPath).c_str());
    rmdir((folder + "/skin").c_str());
    rmdir(folder.c_str());
}

// Makes the scratch folder with its skin/ on the first call.
bool EnterScratchFolder() {
    static bool entered = [] {
        if (mkdtemp(gScratch) == nullptr)
            return false;
        if (mkdir((std::string(gScratch) + "/skin").c_str(), 0700) == -1)
            return false;
        std::atexit(RemoveScratchFolder);
        return true;
    }();
    return entered;
}

void RunReaders(std::string_view in);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!EnterScratchFolder())
        return 0;
    // The readers open the ini file relative to the working directory; the
    // fuzzer's own corpus paths are relative too, so the old one comes back.
    int back = open(".", O_RDONLY | O_DIRECTORY);
    if (back == -1)
        return 0;
    if (chdir(gScratch) == 0)
        RunReaders(AsView(data, size));
    if (fchdir(back) == -1)
        std::abort();
    close(back);
    return 0;
}

namespace {

void RunReaders(std::string_view in) {
    FILE* f = std::fopen(kIniPath, "wb");
    if (f == nullptr)
        return;
    std::fwrite(in.data(), 1, in.size(), f);
    std::fclose(f);

    std::string value;
    (void)GetIniValue("logpath", &value);
    (void)GetIniValue("srvmode", &value);
    (void)GetIniValue("", &value);
    Config config;
    ReadUpstreamProxy(&config);
    ReadSiteSettings(&config);
    (void)LoadConfig(in);
    (void)TrimLineEnd(in);
    (void)ReplaceAll(in, "KELMOR_SERVER_IP", config.serverAddress);
    (void)LoadHeadInsert(kIniPath, 1 + int(in.size() % 3), &config);
}

}  // namespace
