// The skin under a BBS page's own origin: an https page that Kelmor builds
// loads its style sheet, scripts and images from the reserved path
// "/.kelmor/skin/" of the BBS host itself, which Kelmor answers and never
// sends on, so that no mixed-content or local-network rule of a browser can
// block them.
#pragma once

#include <string>
#include <string_view>

inline constexpr std::string_view kOriginSkinPrefix = "/.kelmor/skin/";

// True when `target` (a path) lies under the reserved prefix.
[[nodiscard]] bool IsOriginSkinTarget(std::string_view target);

// The answer for `target`: the skin file named after the prefix (letters,
// digits, "_", "-" and "." only, never ".."), read from skin/; style sheets
// and scripts with their skin links made origin-relative, then
// "KELMOR_SERVER_IP" and (scripts) "KELMOR_SERVER_PATH" filled in. A missing
// or refused name gets a 404. The answer keeps the connection open.
[[nodiscard]] std::string OriginSkinAnswer(std::string_view target, std::string_view serverAddress,
                                           std::string_view clientFolder);

// A page (or head insert) served over https: its links into the proxy's own
// skin ("http://<serverAddress>:<listen port>/skin/") point at the reserved path.
[[nodiscard]] std::string OriginHeadInsert(std::string_view headInsert,
                                           std::string_view serverAddress);
