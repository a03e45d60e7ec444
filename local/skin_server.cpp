// Skin file server; see skin_server.h.
#include "local/skin_server.h"

int ServeLocalFile(int clientFd, const HttpMessage& request, int firefox,
                   std::string_view clientFolder, std::string_view headInsert) {
    (void)clientFd;
    (void)request;
    (void)firefox;
    (void)clientFolder;
    (void)headInsert;
    return 1;
}
