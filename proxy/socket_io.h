// Small socket helpers shared by every subsystem: whole sends that never raise
// SIGPIPE, the shut-down-then-close of every socket, and the writer that puts a
// message on a socket. The closing holder UniqueFd lives in base/unique_fd.h.
#pragma once

#include <string_view>

#include "base/http_message.h"
#include "base/unique_fd.h"
#include "proxy/byte_stream.h"

// Sends every byte, retrying short writes and EINTR. Returns 0, or -1 when the
// peer went away or the send failed (errno kept).
[[nodiscard]] int SendAll(int fd, std::string_view bytes);
// Writes `head`, then `body`, on `to`: on a socket in one system call
// (sendmsg of both), else as one write when they are small together. Returns
// 0, 1 when the head went whole but not all of the body, -1 when the head did
// not (errno kept).
[[nodiscard]] int WriteHeadAndBody(ByteStream& to, std::string_view head, std::string_view body);
// Shuts down both directions, then closes. Ignores -1.
void CloseSocket(int fd);
// Closes with a reset instead of an orderly end (SO_LINGER 0, no shutdown),
// so the peer sees that what it got is not the whole answer. Ignores -1.
void AbortSocket(int fd);
// A send that blocks longer than `ms` fails (SO_SNDTIMEO); 0 for no limit.
void SetSendTimeout(int fd, int ms);
// Writes head and body on `fd`. Returns 0, or -1 when the first write failed
// ("send" and the error text go to stderr).
[[nodiscard]] int WriteMessage(int fd, const HttpMessage& msg);
// The same on a byte stream.
[[nodiscard]] int WriteMessage(ByteStream& to, const HttpMessage& msg);
