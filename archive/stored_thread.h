// The page of a stored thread: a thread file of the archive shown through the
// log browser with the same renderer as a live thread page.
#pragma once

#include <string>
#include <string_view>

#include "base/http_message.h"
#include "proxy/byte_stream.h"

struct ReadingSettings;  // archive/reading_marks.h

// Builds the page of the stored thread file `filePath` for a request whose
// target is `target` (the Be links carry the target before its first ".dat").
// A file that does not open gives the red failure line in place of the res.
// A file in UTF-8 (bytes above 0x7F, UTF-8 and no Shift_JIS) gives a page
// labelled UTF-8, and *utf8 (when given) becomes 1; otherwise 0.
// plainAnchors 1 links plain-text reply anchors as well.
// With `reading`, the res get their reading marks (the read count and post log
// beside the file: the same name ending in ".red" and ".txt") and NG filters,
// and the page its styled opening; every res of the file stays on the page.
[[nodiscard]] std::string BuildStoredThreadPage(std::string_view target,
                                                const std::string& filePath, int firefox,
                                                std::string_view headInsert, int* utf8 = nullptr,
                                                int plainAnchors = 0,
                                                const ReadingSettings* reading = nullptr);

// Builds and sends the whole answer for `filePath` (a stored thread file) on
// client: status 200, its length and "text/html" ("text/html;
// charset=UTF-8" for a UTF-8 thread). A target without ".dat"
// sends nothing. serverAddress and requestBody are not used.
void ServeStoredThread(std::string_view serverAddress, ByteStream& client,
                       const std::string& filePath, const StartLine& request,
                       const Body& requestBody, int firefox, std::string_view headInsert,
                       int plainAnchors = 0, const ReadingSettings* reading = nullptr);
