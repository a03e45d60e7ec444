// The page of a stored thread: a thread file of the archive shown through the
// log browser with the same renderer as a live thread page.
#pragma once

#include <string>
#include <string_view>

#include "engine/http_message.h"

// Builds and sends the whole answer for `filePath` (a stored thread file) on
// clientFd. A target without ".dat" sends nothing.
void ServeStoredThread(std::string_view serverAddress, int clientFd, const std::string& filePath,
                       const StartLine& request, const Body& requestBody, int firefox,
                       std::string_view headInsert);
