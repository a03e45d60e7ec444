// Stored-thread page; see stored_thread.h.
#include "archive/stored_thread.h"

void ServeStoredThread(std::string_view serverAddress, int clientFd, const std::string& filePath,
                       const StartLine& request, const Body& requestBody, int firefox,
                       std::string_view headInsert) {
    (void)serverAddress;
    (void)clientFd;
    (void)filePath;
    (void)request;
    (void)requestBody;
    (void)firefox;
    (void)headInsert;
}
