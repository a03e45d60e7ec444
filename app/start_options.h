// What the command line and the home folder decided, handed from main to the
// start-up of the proxy. Written once by main before the proxy starts.
#pragma once

#include "app/home.h"

struct StartOptions {
    int port = 0;   // --port N; 0: the ini key "listen", else 1121
    HomePlan home;  // where the process runs and its data goes
};

inline StartOptions gStartOptions;
