// The res renderer: cuts one line of a thread's dat into a ResRecord, renders
// its message into HTML (links, ID pop-ups, reply anchors) and builds the HTML
// block of one res for the thread pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// One res of a thread after parsing. An absent field is std::nullopt. The
// plain fields are views of the text given to ParseResLine (valid while it
// is); the rendered message is a view of that text too when no pass changed
// it, else of one of the record's pass buffers (valid until the record parses
// its next line).
struct ResRecord {
    std::optional<std::string_view> title;     // text after the last "<>", line end included
    std::optional<std::string_view> name;      // field 0, HTML as the BBS stores it
    std::optional<std::string_view> mail;      // field 1
    std::optional<std::string_view> date;      // field 2 before "ID"
    std::optional<std::string_view> beNumber;  // between "BE:" and the next "-"
    std::optional<std::string_view> beSuffix;  // after that "-"
    std::optional<std::string_view> id;        // after "ID:"; absent: the line is no res
    std::optional<std::string_view> body;      // field 3 rendered to HTML
    std::optional<std::string_view> line;      // the whole line, line end included
    bool httpsPage = false;                    // for a page served over https
    // False when the scan of the line saw no "://" in it (then neither the
    // line's fields nor its rendered message hold one); true otherwise.
    bool lineScheme = true;
    // Buffers of the message passes, kept from one res to the next: the res
    // of a page reuse them instead of allocating their own.
    std::string passes[2];
};

// Sets every field absent (the buffers are kept for the next res).
void ClearResRecord(ResRecord* rec);
// Frees every field and sets it absent; harmless on a cleared record.
void ReleaseResRecord(ResRecord* rec);

// Finds the LF that ends the line starting at `start` and returns its offset,
// or -1 when there is none. When resNumber is 1 or at least rangeStart the
// line is parsed into *rec (cleared first; the message rendered with `firefox`
// and `linkOut`, and the kRender options); otherwise *rec is not touched.
[[nodiscard]] long ParseResLine(std::string_view text, ResRecord* rec, long start, int resNumber,
                                int firefox, int linkOut, long rangeStart, int options = 0);

// Tests only: false makes ParseResLine find a line's end and separators by
// byte searches, as on a processor without AVX2, instead of its one-pass scan.
void UseResLineScan(bool on);

// Options of ParseResLine beyond the classic passes, or-ed together.
inline constexpr int kRenderUtf8 = 1;          // the dat is UTF-8, not Shift_JIS
inline constexpr int kRenderPlainAnchors = 2;  // pass 4: link plain-text anchors
inline constexpr int kRenderHttpsPage = 4;     // the page is served over https

// Bytes from `start` up to the first blank, "<", double quote, "[", "]" or
// Shift_JIS lead byte; -1 when the text ends first or start is past its end.
[[nodiscard]] long UrlTokenLength(std::string_view text, long start);

// Pass 1: URLs become links; images and videos get pop-ups, "sssp://" images
// become img elements. `firefox` 1 gives pop-up links the class "outLink".
// `httpsLinks` links "https://" and "ttps://" URLs the same way; without it
// they stay text. `httpsPage`: the "sssp://" images load over https.
[[nodiscard]] std::string RenderResLinks(std::string_view text, int firefox,
                                         bool httpsLinks = false, bool httpsPage = false);
// Pass 2: "ID:" and an ID of at most 9 characters become an ID pop-up span.
[[nodiscard]] std::string RenderResIds(std::string_view text);
// Pass 3: the BBS's reply anchors become res pop-up links; `linkOut` 0 points
// them into the page (at res `resNumber`), otherwise at the res's own page.
[[nodiscard]] std::string RenderResAnchors(std::string_view text, int resNumber, int linkOut);
// Pass 4: reply anchors that the BBS left as plain text, outside any tag and
// any anchor element: "&gt;&gt;" or the full-width pair (Shift_JIS, or UTF-8
// when `utf8` is 1) followed by a number of 1 to 4 digits, optionally with
// more numbers after "-" or ",". They become the pop-up links of pass 3, with
// the text kept as written; longer numbers and a single "&gt;" stay text.
[[nodiscard]] std::string RenderPlainAnchors(std::string_view text, int resNumber, int linkOut,
                                             int utf8 = 0);

// The HTML block of one res; `stem` is what the Be link carries after "d:".
// The Be link has the page's scheme (rec.httpsPage).
[[nodiscard]] std::string RenderResBlock(const ResRecord& rec, int resNumber,
                                         std::string_view stem);
// The same block appended to *out (the thread page writes it in place), its
// container's class `containerClass` ("resContainer resNew" in RenderResBlock).
void AppendResBlock(std::string* out, const ResRecord& rec, int resNumber, std::string_view stem,
                    std::string_view containerClass = "resContainer resNew");
