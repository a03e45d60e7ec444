// The sanitizers' reports in a program's stderr.
#pragma once

#include <string_view>

// The first mark of a sanitizer report (AddressSanitizer, LeakSanitizer,
// ThreadSanitizer, or UBSan's "runtime error") in `text`, or "" when none.
inline std::string_view SanitizerReport(std::string_view text) {
    for (std::string_view mark :
         {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error"})
        if (text.find(mark) != std::string_view::npos)
            return mark;
    return {};
}
