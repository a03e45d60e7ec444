// Fuzz harness for the form decoder the post recorder runs on every posted field.
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_input.h"
#include "threadlist/post_recorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = AsView(data, size);
    std::string out = UrlDecode(in);
    // Decoding only ever shortens or keeps a text.
    if (out.size() > in.size())
        __builtin_trap();
    if (in.size() >= 2)
        (void)HexPairValue(in[0], in[1]);
    return 0;
}
