// The record of one browser connection: its socket and address, and the kept
// upstream connection with the bytes each side delivered that no message used.
#pragma once

#include <string>

#include "proxy/reception.h"

// One browser connection, owned by its worker; with it the kept upstream
// connection and the bytes each socket delivered that no message consumed yet.
struct ConnectionRecord {
    int clientSocket = -1;
    int serial = 0; // always 0; printed in the end-of-connection line
    int upstreamSocket = -1;
    std::string connectedHost; // what upstreamSocket is connected to; "" when none
    std::string connectedPort;
    std::string clientAddress; // dotted IPv4 address of the browser's machine
    BufferedReader clientReader;
    BufferedReader upstreamReader;
};
