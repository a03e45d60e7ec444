// The post recorder: the user's confirmed posts go into the thread's post log,
// the name and mail into the board's name/mail file, and read counts are kept.
#pragma once

#include <string>
#include <string_view>

#include "base/http_message.h"
#include "threadlist/board_context.h"

// Called after the reply went to the browser, under the request lock. Does
// nothing unless enabled is 1. For a dat request (datRequest nonzero) the
// thread comes from the dat URL in request.word2 and only the read count that
// the thread page hands on (newReadCount) is written. Otherwise a POST whose reply
// confirms the post is recorded for the thread named by its "Referer", or by
// the "bbs=" and "key=" fields of the form when the Referer is the BBS's
// confirmation page or an index page. Host, board and key must pass the name
// checks, else nothing is written. Creates the client, host and board folders
// and leaves the board folder in context->boardFolder.
void RecordPost(BoardContext* context, const StartLine& request, const HeaderList& requestHeaders,
                const Body& requestBody, const Body& replyBody, std::string_view logPath,
                std::string_view clientAddress, std::string_view srvFamilyMode,
                std::string_view host, int enabled, int datRequest, int newReadCount = 0);

// Offset of the BBS's post confirmation ("書きこみました") in `page`, in
// Shift_JIS or, from a board that serves UTF-8, in UTF-8; npos when neither
// is there.
[[nodiscard]] size_t FindPostedText(std::string_view page);

// Writes the three files of one thread. A POST (request.word1 contains
// "POST") whose reply confirms the post appends its record (time stamp, then
// the "FROM=", "mail=" and "MESSAGE=" fields, URL-decoded) to postLogPath and
// replaces nameMailPath with the name, a line feed and the mail. Then the
// read-count file gets newReadCount when it is above 0, or "1" after
// a post when it does not exist yet. A post log that does not open stops
// everything; a name/mail file that does not open skips the read count.
void WritePostLog(const std::string& postLogPath, const std::string& readCountPath,
                  const std::string& nameMailPath, std::string_view key, const StartLine& request,
                  const Body& requestBody, const Body& replyBody, int newReadCount = 0);

// Decodes a form text: "%" and two hexadecimal digits become that byte, a "%"
// without them is dropped with the character after it, "+" becomes a blank.
[[nodiscard]] std::string UrlDecode(std::string_view text);
// The byte that two hexadecimal digits (either case) give.
[[nodiscard]] unsigned char HexPairValue(char high, char low);
