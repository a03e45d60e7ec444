// Start-up of the proxy; see start_proxy.h.
#include "app/start_proxy.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/wiring.h"
#include "base/config.h"
#include "base/folders.h"
#include "proxy/listener.h"
#include "shell/loop_hooks.h"

int StartProxy(ProxyController* controller, Shell* shell) {
    gConfig.srvMode.clear();
    gConfig.srvFamilyMode.clear();
    gConfig.headerFirefox.clear();
    gConfig.headerIe.clear();
    gConfig.headerOther.clear();
    (void)GetIniValue("srv_mode", &gConfig.srvMode);
    (void)GetIniValue("header_firefox", &gConfig.headerFirefox);
    (void)GetIniValue("header_ie", &gConfig.headerIe);
    (void)GetIniValue("header_other", &gConfig.headerOther);
    if (gConfig.srvMode.empty())
        gConfig.srvMode.assign(1, '0');  // not = "0": GCC 12 -O2 warns falsely (-Wrestrict)
    if (gConfig.srvMode[0] == '1') {
        (void)GetIniValue("srv_familymode", &gConfig.srvFamilyMode);
    } else {
        gConfig.serverAddress = "127.0.0.1";
        gConfig.srvFamilyMode = "127.0.0.1";
    }
    if (SetUpListener(kProxyPort) == -1)
        std::exit(1);
    // The hand-off semaphore and the request lock exist from the start.
    ReadUpstreamProxy();
    gConfig.logPath.clear();
    gConfig.threadCount.clear();
    (void)GetIniValue("logpath", &gConfig.logPath);
    (void)GetIniValue("threadcnt", &gConfig.threadCount);
    (void)EnsureFolder(gConfig.logPath);
    (void)EnsureFolder(gConfig.logPath, "127.0.0.1");
    gConfig.urlLog1.clear();
    (void)GetIniValue("urllog1", &gConfig.urlLog1);
    ReadSiteSettings();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    gConfig.headInsert[0] = DefaultHeadInsert(gConfig.serverAddress);
    const char* files[] = {"skin/header_firefox.txt", "skin/header_ie.txt", "skin/header_other.txt"};
    for (int i = 1; i <= 3; i++)
        if (LoadHeadInsert(files[i - 1], i) == -1)
            gConfig.headInsert[size_t(i)] = gConfig.headInsert[0];
    WireFeatures();
    (void)AcceptLoop(controller, ShellLoopHooks(shell));
    CloseListener();
    return 0;
}
