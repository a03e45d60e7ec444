// kelmor-tray on a desktop that shows AppIndicators: with a StatusNotifierWatcher
// on the session bus it registers an indicator instead of the XEmbed icon. Read
// over D-Bus as a panel reads it: the tip, the blinking icon, the menu with its
// items in order and their marks, and the menu's clicks acting on the proxy.
// Skipped where kelmor-tray, the stand-in watcher or the D-Bus tools are missing.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::BinDirFile;
using e2e::WaitFor;

// Runs kelmor-tray on a private session bus and a virtual X display, then reads and clicks its
// indicator through gdbus. SetUp brings up the bus, the watcher and the X server in that order,
// each awaited before the next step. The test fills service_ and path_ from the watcher's log and
// menu_ from the Menu property; Property, Layout and Click build their calls from these, so they
// work only after that. PacStatus checks the proxy itself, apart from what the menu claims: it
// gives the HTTP status, or -1 when there is no connection or no good reply within the limit.
int PacStatus(std::chrono::milliseconds limit) {
    e2e::RawClient c;
    if (!c.Connected() || !c.Send("GET /proxy2.pac HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n\r\n"))
        return -1;
    e2e::ClientReply r = c.ReadReply(false, limit);
    return r.ok ? r.Status() : -1;
}

// UTF-8 texts as the panel reads them.
const std::string kTip = "Kelmor.1.0.13\xEF\xBC\xA0"
                         "bbsproxy";                               // Kelmor.1.0.13＠bbsproxy
const std::string kHelp = "\xE3\x83\x98\xE3\x83\xAB\xE3\x83\x97";  // ヘルプ
const std::string kStop = "PROXY\xE5\x81\x9C\xE6\xAD\xA2";         // PROXY停止
const std::string kDat = "dat\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB"
                         "\xE3\x81\x8B\xE3\x82\x89\xE8\xAA\xAD\xE3\x81\xBF"
                         "\xE8\xBE\xBC\xE3\x82\x80";  // datファイルから読み込む
const std::string kRestart = "\xE5\x86\x8D\xE8\xB5\xB7\xE5\x8B\x95";  // 再起動
const std::string kExit = "\xE7\xB5\x82\xE4\xBA\x86";                 // 終了

class Indicator : public ::testing::Test {
  protected:
    // GTEST_SKIP and ASSERT_TRUE both return from here, so the first missing tool or failed start
    // ends the set-up and the test body does not run.
    void SetUp() override {
        for (const std::string& f : {BinDirFile("kelmor-tray"), BinDirFile("kelmor-sni-watcher")})
            if (access(f.c_str(), X_OK) != 0)
                GTEST_SKIP() << f << " was not built (GTK 3 or AppIndicator missing)";
        for (const char* tool : {"dbus-daemon", "gdbus", "Xvfb"})
            if (e2e::RunCommand(std::string("command -v ") + tool + " >/dev/null 2>&1") != 0)
                GTEST_SKIP() << tool << " is not installed";
        bus_ = "unix:path=" + home_.Path("bus");
        dbus_.Start({"dbus-daemon", "--session", "--nofork", "--address=" + bus_}, "", {},
                    home_.Path("dbus.log"));
        // The daemon creates the socket file when it starts to listen; a client started before
        // that would have nothing to connect to.
        ASSERT_TRUE(WaitFor([&] { return home_.Exists("bus"); }, 10s))
            << home_.ReadFile("dbus.log");
        std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + bus_};
        watcher_.Start({BinDirFile("kelmor-sni-watcher")}, "", env, home_.Path("watcher.log"));
        // The watcher must own its bus name before the tray starts, or the tray would find no
        // indicator host.
        ASSERT_TRUE(WaitFor(
            [&] { return home_.ReadFile("watcher.log").find("owned") != std::string::npos; }, 10s));
        // Starts between 140 and 189 by process id, so that parallel runs seldom meet, and goes up
        // past displays with a lock file. Process 12345 starts at 140 + 45 = 185 and takes 186 if
        // /tmp/.X185-lock exists.
        for (int n = 140 + getpid() % 50;; n++) {
            if (access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) != 0) {
                display_ = ":" + std::to_string(n);
                break;
            }
        }
        xvfb_.Start({"Xvfb", display_, "-screen", "0", "320x240x24", "-nolisten", "tcp"}, "", {},
                    home_.Path("xvfb.log"));
        // substr(1) drops the colon: display ":185" has the socket /tmp/.X11-unix/X185.
        ASSERT_TRUE(WaitFor(
            [&] { return access(("/tmp/.X11-unix/X" + display_.substr(1)).c_str(), F_OK) == 0; },
            15s));
    }

    // The arguments pass through a shell, so callers quote whatever it would expand. The exit
    // status is dropped, but stderr is folded into the result, so a failed call shows as its error
    // text in the caller's message.
    std::string Bus(const std::string& args) {
        std::string out;
        e2e::RunCommand(
            "DBUS_SESSION_BUS_ADDRESS=" + bus_ + " gdbus call --session " + args + " 2>&1", &out);
        return out;
    }
    std::string Property(const std::string& name) {
        return Bus("--dest " + service_ + " --object-path " + path_ +
                   " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem " +
                   name);
    }
    // Asks from the root item 0, to any depth (-1), for all properties (empty list). The "--"
    // keeps gdbus from taking -1 as an option.
    std::string Layout() {
        return Bus("--dest " + service_ + " --object-path " + menu_ +
                   " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
    }
    // The item's id and its check mark (-1 when it has none) in the layout.
    static std::pair<int, int> Item(const std::string& layout, const std::string& label) {
        std::smatch m;
        // [^}]* keeps the match inside one item's properties. Group 2 holds only what is printed
        // before the label, so a mark is seen only there: (5, {'toggle-state': <1>, 'label': <'X'>
        // gives {5, 1}. The label goes in unescaped and must hold no regex characters.
        std::regex item(R"(\((\d+), \{([^}]*)'label': <')" + label + "'>");
        if (!std::regex_search(layout, m, item))
            return {-1, -1};
        std::smatch t;
        // A named copy, because the match results keep iterators into the searched string.
        std::string props = m[2];
        std::regex toggle(R"('toggle-state': <(\d+)>)");
        int mark = std::regex_search(props, t, toggle) ? std::stoi(t[1]) : -1;
        return {std::stoi(m[1]), mark};
    }
    // The reply is not looked at; a click shows its effect only in a later Layout or PacStatus.
    void Click(int id) {
        Bus("--dest " + service_ + " --object-path " + menu_ +
            " --method com.canonical.dbusmenu.Event -- " + std::to_string(id) + " clicked '<0>' 0");
    }

    // Declared first and so destroyed last, after the child processes whose logs and bus socket
    // lie in this directory.
    e2e::ProxyHome home_{e2e::MakeIni()};
    std::string bus_, display_, service_, path_, menu_;
    e2e::ChildProcess dbus_, watcher_, xvfb_, tray_;
};

TEST_F(Indicator, PanelSeesIconMenuAndMarks) {
    tray_.Start({BinDirFile("kelmor-tray")}, home_.Dir(),
                {"DBUS_SESSION_BUS_ADDRESS=" + bus_, "DISPLAY=" + display_, "NO_AT_BRIDGE=1",
                 "GSETTINGS_BACKEND=memory", "XDG_RUNTIME_DIR=" + home_.Path("run"),
                 "XDG_CACHE_HOME=" + home_.Path("cache")},
                home_.Path("stderr.log"));
    std::smatch m;
    // Lives outside the lambda because m points into it; service_ and path_ are copied out before
    // the log is read again.
    std::string log;
    static const std::regex kRegistered(R"(registered (\S+) (\S+))");
    ASSERT_TRUE(WaitFor(
        [&] {
            log = home_.ReadFile("watcher.log");
            return std::regex_search(log, m, kRegistered);
        },
        20s))
        << "no indicator registered\n"
        << home_.ReadFile("stderr.log");
    service_ = m[1];
    path_ = m[2];
    ASSERT_TRUE(WaitFor([] { return PacStatus(2s) == 200; }, 15s));

    EXPECT_NE(Property("Title").find("'" + kTip + "'"), std::string::npos) << Property("Title");
    EXPECT_NE(Property("Status").find("'Active'"), std::string::npos);
    // The icon blinks: both images show within a few ticks.
    bool on = false, off = false;
    // One read shows one image, so the flags add up over the polls until both were seen. The
    // result is checked below.
    WaitFor(
        [&] {
            std::string icon = Property("IconName");
            on = on || icon.find("'kelmor_130'") != std::string::npos;
            off = off || icon.find("'kelmor_132'") != std::string::npos;
            return on && off;
        },
        15s);
    EXPECT_TRUE(on && off) << Property("IconName");

    std::smatch mm;
    std::string menuProp = Property("Menu");
    ASSERT_TRUE(std::regex_search(menuProp, mm, std::regex(R"(objectpath '([^']+)')"))) << menuProp;
    menu_ = mm[1];
    std::string layout = Layout();
    // The items in their order, separators where the menu has them.
    const std::vector<std::string> kOrder = {kHelp,    "separator", kStop, kDat,
                                             kRestart, "separator", kExit};
    size_t at = 0;
    // Each search starts behind the previous hit, which proves the order and makes the two
    // separators two different places in the text.
    for (const std::string& part : kOrder) {
        size_t next = layout.find(part, at);
        ASSERT_NE(next, std::string::npos) << part << " missing or out of order in\n" << layout;
        at = next + part.size();
    }
    // The marks at start: 0 is an unchecked item, 1 a checked one, -1 an item without a mark.
    EXPECT_EQ(Item(layout, kStop).second, 0);
    EXPECT_EQ(Item(layout, kDat).second, 1);
    EXPECT_EQ(Item(layout, kHelp).second, -1);

    // Stop proxy from the panel: paused, and the mark follows.
    int stop = Item(layout, kStop).first;
    // Rules out both -1, the item not found, and 0, the menu's root.
    ASSERT_GT(stop, 0);
    Click(stop);
    EXPECT_TRUE(WaitFor([&] { return Item(Layout(), kStop).second == 1; }, 5s)) << Layout();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(PacStatus(2s), -1) << "served while paused";
    Click(stop);
    EXPECT_TRUE(WaitFor([&] { return Item(Layout(), kStop).second == 0; }, 5s));
    EXPECT_TRUE(WaitFor([] { return PacStatus(2s) == 200; }, 10s));

    Click(Item(layout, kDat).first);
    EXPECT_TRUE(WaitFor([&] { return Item(Layout(), kDat).second == 0; }, 5s)) << Layout();

    // The panel restarts: the indicator registers with the new watcher.
    kill(watcher_.pid, SIGKILL);
    // Reaps the old watcher, so it is surely gone from the bus before the next one asks for the
    // same name.
    ASSERT_NE(watcher_.Wait(5s), -1);
    e2e::ChildProcess again;
    again.Start({BinDirFile("kelmor-sni-watcher")}, "", {"DBUS_SESSION_BUS_ADDRESS=" + bus_},
                home_.Path("watcher2.log"));
    // The new watcher has a log of its own, so the first registration cannot match here.
    ASSERT_TRUE(WaitFor(
        [&] {
            log = home_.ReadFile("watcher2.log");
            return std::regex_search(log, m, kRegistered);
        },
        20s))
        << "the indicator did not come back\n"
        << home_.ReadFile("stderr.log");
    service_ = m[1];
    path_ = m[2];
    // The shared prefix fits either image of the blinking icon.
    EXPECT_NE(Property("IconName").find("'kelmor_1"), std::string::npos) << Property("IconName");
    EXPECT_NE(Property("Title").find("'" + kTip + "'"), std::string::npos);

    // The id and menu_ date from before the watcher's restart; the tray process has run on, and
    // the click counts on it keeping both.
    Click(Item(layout, kExit).first);
    int st = tray_.Wait(10s);
    ASSERT_NE(st, -1) << "Exit did not end kelmor-tray";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // Read after the tray has ended, so the log is complete.
    std::string err = home_.ReadFile("stderr.log");
    EXPECT_EQ(SanitizerReport(err), "") << err;
}

}  // namespace
