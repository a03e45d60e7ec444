// Files the proxy serves itself: skin images, style sheets and scripts under
// "/skin/", and the log browser under "/wlog/".
#pragma once

#include <string_view>

#include "base/http_message.h"
#include "base/result.h"
#include "proxy/byte_stream.h"

// What a target for the proxy's own address asks for, by its first six bytes
// and its last four (or three) bytes, compared exactly; the help page by its
// whole target.
enum class LocalKind {
    None,
    Image,
    StyleSheet,
    LogTable,
    Script,
    StoredThread,
    TextView,
    HelpPage
};

// The help page, served byte for byte from the skin folder.
inline constexpr std::string_view kHelpPageTarget = "/skin/kelmor.html";

// The classification table: the first matching row decides; a target shorter
// than a piece is compared whole.
[[nodiscard]] LocalKind ClassifyLocalTarget(std::string_view target);

// Done when the target is a skin file or a log browser page (the connection
// ends, answered or not), Declined otherwise.
// `firefox` and `headInsert` only reach the stored-thread page; `clientFolder`
// fills "KELMOR_SERVER_PATH" in scripts and bounds what "/wlog/" may show.
[[nodiscard]] Handled ServeLocalFile(ByteStream& client, const HttpMessage& request, int firefox,
                                     std::string_view clientFolder, std::string_view headInsert);
