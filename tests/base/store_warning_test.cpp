// A store that fails says so in one line with its level word.
#include <gtest/gtest.h>

#include "base/text_file.h"

namespace {

TEST(StoreWarning, FailedWritesNameTheFile) {
    const std::string path = "/nonexistent-kelmor-folder/x.txt";
    struct Case {
        const char* what;
        int (*store)(const std::string&, std::string_view);
    };
    const Case cases[] = {{"append", AppendTextFile}, {"whole", WriteTextFileWhole}};
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.store(path, "a\n"), -1) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "kelmor: warning: store: cannot write " + path + ": No such file or directory\n")
            << c.what;
    }
}

}  // namespace
