// kelmor-tray on a real X server (Xvfb) with a real tray host (trayer): the
// icon is embedded and blinks, the menu opens with its items and marks, Stop
// proxy and Load from dat file act on the proxy, a tray host that comes back
// gets the icon again, and Exit ends the program. Screenshots are kept in the
// artifact folder. Skipped where kelmor-tray or the X tools are missing.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness/harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::WaitFor;

// Without a session bus of its own, kelmor-tray takes the XEmbed tray.
std::string TrayBin() { return e2e::BinDirFile("kelmor-tray"); }

bool HaveTool(const std::string& name) {
    return e2e::RunCommand("command -v " + name + " >/dev/null 2>&1") == 0;
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

class TrayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(TrayBin().c_str(), X_OK) != 0)
            GTEST_SKIP() << "kelmor-tray was not built (GTK 3 missing): " << TrayBin();
        for (const char* tool :
             {"Xvfb", "trayer", "xdotool", "xwininfo", "import", "compare", "convert"})
            if (!HaveTool(tool))
                GTEST_SKIP() << tool << " is not installed";
        for (int n = 40 + getpid() % 50;; n++) {
            if (access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) != 0 &&
                access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) != 0) {
                display_ = ":" + std::to_string(n);
                break;
            }
        }
        art_ = e2e::ArtifactDir() + "/shell_tray";
        e2e::RunCommand("mkdir -p '" + art_ + "'");
        xvfb_.Start({"Xvfb", display_, "-screen", "0", "640x480x24", "-nolisten", "tcp"}, "", {},
                    home_.Path("xvfb.log"));
        ASSERT_TRUE(
            WaitFor([&] { return X("xwininfo -root >/dev/null 2>&1; echo $?") == "0"; }, 15s))
            << "Xvfb did not come up";
        StartTrayer();
    }

    void StartTrayer() {
        trayer_.Start({"trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel",
                       "--width", "240", "--heighttype", "pixel", "--height", "32", "--tint",
                       "0x303030", "--transparent", "false"},
                      "", {"DISPLAY=" + display_}, home_.Path("trayer.log"));
        ASSERT_TRUE(WaitFor([&] { return !X("xdotool search --name '^panel$'").empty(); }, 15s))
            << "trayer did not come up\n"
            << home_.ReadFile("trayer.log");
    }

    // Runs a command against our display and returns its output.
    std::string X(const std::string& cmd) {
        std::string out;
        // A UTF-8 locale so that the tools read the window titles as they are.
        e2e::RunCommand("DISPLAY=" + display_ + " LC_ALL=C.UTF-8 " + cmd, &out);
        return Trim(out);
    }

    // The icon's window, once a tray host has embedded it; "" otherwise.
    std::string EmbeddedIcon() {
        std::string id = X("xdotool search --name '^Kelmor$' 2>/dev/null | head -1");
        if (id.empty())
            return "";
        std::string info = X("xwininfo -tree -id " + id + " 2>/dev/null");
        std::string root = X("xwininfo -root | sed -n 's/.*Window id: \\(0x[0-9a-f]*\\).*/\\1/p'");
        size_t at = info.find("Parent window id: ");
        if (at == std::string::npos || info.compare(at + 18, root.size(), root) == 0)
            return "";
        return id;
    }

    // A visible window of ours taller than the icon: the open menu.
    std::string OpenMenu() {
        std::istringstream ids(X("xdotool search --onlyvisible --class Kelmor-tray 2>/dev/null"));
        std::string id;
        while (ids >> id) {
            std::string info = X("xwininfo -id " + id + " 2>/dev/null");
            size_t h = info.find("Height: ");
            if (h != std::string::npos && std::atoi(info.c_str() + h + 8) > 100)
                return id;
        }
        return "";
    }

    // The About box: a visible window of ours titled "Kelmor..." beyond the icon's
    // "Kelmor". Its title may exist only as the UTF-8 property, so it is read
    // window by window.
    std::string AboutBox() {
        std::istringstream ids(X("xdotool search --onlyvisible --class Kelmor-tray 2>/dev/null"));
        std::string id;
        while (ids >> id) {
            std::string name = X("xdotool getwindowname " + id + " 2>/dev/null");
            if (name.size() > 6 && name.compare(0, 6, "Kelmor") == 0)
                return id;
        }
        return "";
    }

    std::string PopUpMenu(const std::string& icon) {
        X("xdotool mousemove --window " + icon + " 12 12 click 3");
        std::string menu;
        WaitFor([&] { return !(menu = OpenMenu()).empty(); }, 5s);
        std::this_thread::sleep_for(300ms);  // drawn
        return menu;
    }

    void Shot(const std::string& window, const std::string& name) {
        X("import -window " + window + " '" + art_ + "/" + name + "'");
    }

    // Pixels that differ between two screenshots in the artifact folder.
    long Differ(const std::string& a, const std::string& b) {
        std::string out;
        e2e::RunCommand("compare -metric AE '" + art_ + "/" + a + "' '" + art_ + "/" + b +
                            "' null: 2>&1",
                        &out);
        return std::atol(out.c_str());
    }

    // The menu's left column, where the check marks are drawn and nothing else
    // (labels start further right; keyboard use underlines their mnemonics).
    std::string Marks(const std::string& shot) {
        std::string name = shot.substr(0, shot.size() - 4) + "_marks.png";
        e2e::RunCommand("convert '" + art_ + "/" + shot + "' -crop 28x10000+0+0 +repage '" + art_ +
                        "/" + name + "'");
        return name;
    }

    static int PacStatus(std::chrono::milliseconds limit) {
        e2e::RawClient c;
        if (!c.Connected() || !c.Send("GET /proxy2.pac HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n\r\n"))
            return -1;
        e2e::ClientReply r = c.ReadReply(false, limit);
        return r.ok ? r.Status() : -1;
    }

    e2e::ProxyHome home_{e2e::MakeIni()};
    std::string display_, art_;
    e2e::ChildProcess xvfb_, trayer_, tray_;
};

TEST_F(TrayTest, IconBlinksAndMenuDrivesTheProxy) {
    // The desktop's viewer for HTML is ours: it notes what it was asked to open.
    home_.WriteFile("xdg/viewer.sh",
                    "#!/bin/sh\nprintf '%s' \"$1\" > '" + home_.Path("help_opened") + "'\n");
    ASSERT_EQ(chmod(home_.Path("xdg/viewer.sh").c_str(), 0755), 0);
    home_.WriteFile("xdg/data/applications/kelmor-test-viewer.desktop",
                    "[Desktop Entry]\nType=Application\nName=viewer\nMimeType=text/html;\nExec=" +
                        home_.Path("xdg/viewer.sh") + " %u\n");
    home_.WriteFile("xdg/config/mimeapps.list",
                    "[Default Applications]\ntext/html=kelmor-test-viewer.desktop\n");
    tray_.Start({TrayBin()}, home_.Dir(),
                {"DISPLAY=" + display_, "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory",
                 "XDG_CONFIG_HOME=" + home_.Path("xdg/config"),
                 "XDG_DATA_HOME=" + home_.Path("xdg/data"), "XDG_DATA_DIRS=/usr/share"},
                home_.Path("stderr.log"));
    std::string icon;
    ASSERT_TRUE(WaitFor([&] { return !(icon = EmbeddedIcon()).empty(); }, 20s))
        << "no icon in the tray\n"
        << home_.ReadFile("stderr.log");
    ASSERT_TRUE(WaitFor([] { return PacStatus(2s) == 200; }, 15s));
    Shot("root", "start.png");

    // Blink: the icon changes within a few ticks, between two images.
    Shot(icon, "icon_0.png");
    bool changed = false;
    for (int i = 1; i <= 12 && !changed; i++) {
        std::this_thread::sleep_for(1s);
        Shot(icon, "icon_" + std::to_string(i) + ".png");
        changed = Differ("icon_0.png", "icon_" + std::to_string(i) + ".png") > 0;
    }
    EXPECT_TRUE(changed) << "the icon did not blink";

    // The menu while running.
    std::string menu = PopUpMenu(icon);
    ASSERT_FALSE(menu.empty()) << "no menu on a right click";
    Shot(menu, "menu_running.png");
    Shot("root", "screen_menu_running.png");
    X("xdotool key Down Down Return");  // Help, then Stop proxy
    std::this_thread::sleep_for(1500ms);
    {
        e2e::RawClient waiting;  // stays in the backlog while paused
        ASSERT_TRUE(waiting.Connected());
        ASSERT_TRUE(waiting.Send("GET /proxy2.pac HTTP/1.1\r\nHost: 127.0.0.1:1121\r\n\r\n"));
        EXPECT_FALSE(waiting.ReadReply(false, 2s).ok) << "served while paused";

        menu = PopUpMenu(icon);
        ASSERT_FALSE(menu.empty());
        Shot(menu, "menu_paused.png");
        EXPECT_GT(Differ(Marks("menu_running.png"), Marks("menu_paused.png")), 0)
            << "Stop proxy is not checked while paused";
        X("xdotool key Down Down Return");  // Stop proxy again: running
        e2e::ClientReply r = waiting.ReadReply(false, 10s);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.Status(), 200);
    }
    menu = PopUpMenu(icon);
    ASSERT_FALSE(menu.empty());
    Shot(menu, "menu_resumed.png");
    EXPECT_EQ(Differ(Marks("menu_running.png"), Marks("menu_resumed.png")), 0);
    X("xdotool key Down Down Down Return");  // Load from dat file: off
    std::this_thread::sleep_for(500ms);
    menu = PopUpMenu(icon);
    ASSERT_FALSE(menu.empty());
    Shot(menu, "menu_dat_off.png");
    EXPECT_GT(Differ(Marks("menu_running.png"), Marks("menu_dat_off.png")), 0)
        << "Load from dat file still checked";
    EXPECT_GT(Differ(Marks("menu_paused.png"), Marks("menu_dat_off.png")), 0);
    X("xdotool key Escape");

    // A tray host that comes back gets the icon again.
    trayer_.Stop();
    // The X server lets go of the old panel (and its tray selection) on its own
    // time; a new panel started before that would find the tray taken.
    ASSERT_TRUE(
        WaitFor([&] { return X("xdotool search --name '^panel$' 2>/dev/null").empty(); }, 10s));
    ASSERT_TRUE(WaitFor([&] { return EmbeddedIcon().empty(); }, 10s));
    StartTrayer();
    ASSERT_TRUE(WaitFor([&] { return !(icon = EmbeddedIcon()).empty(); }, 15s))
        << "the icon did not come back to the new tray host";
    Shot("root", "screen_tray_back.png");

    // Help, the first item: our page in the desktop's viewer.
    menu = PopUpMenu(icon);
    ASSERT_FALSE(menu.empty());
    X("xdotool key Down Return");
    ASSERT_TRUE(WaitFor([&] { return home_.Exists("help_opened"); }, 10s))
        << "the viewer was not started\n"
        << home_.ReadFile("stderr.log");
    std::this_thread::sleep_for(200ms);
    // The viewer gets the page as a path or as a file URL, as the desktop likes.
    std::string opened = home_.ReadFile("help_opened");
    std::string page = home_.Dir() + "/skin/kelmor.html";
    EXPECT_TRUE(opened == page || opened == "file://" + page) << opened;
    EXPECT_TRUE(home_.Exists("skin/kelmor.html"));

    // About, below Exit: the box shows while the proxy goes on serving.
    menu = PopUpMenu(icon);
    ASSERT_FALSE(menu.empty());
    X("xdotool key Down Down Down Down Down Down Return");
    std::string about;
    ASSERT_TRUE(WaitFor([&] { return !(about = AboutBox()).empty(); }, 10s)) << "no About box";
    std::this_thread::sleep_for(300ms);
    Shot(about, "about.png");
    // "Kelmorのﾊﾞｰｼﾞｮﾝ情報"
    EXPECT_EQ(X("xdotool getwindowname " + about),
              "Kelmor\xE3\x81\xAE\xEF\xBE\x8A\xEF\xBE\x9E\xEF\xBD\xB0\xEF\xBD\xBC\xEF\xBE\x9E"
              "\xEF\xBD\xAE\xEF\xBE\x9D\xE6\x83\x85\xE5\xA0\xB1");
    EXPECT_EQ(PacStatus(5s), 200) << "the About box holds the proxy";
    // No window manager places it, so it covers the panel: move it, then OK
    // (the button at its lower right) closes it.
    X("xdotool windowmove " + about + " 300 200");
    std::this_thread::sleep_for(300ms);
    std::string geo = X("xwininfo -id " + about + " 2>/dev/null");
    size_t wAt = geo.find("Width: "), hAt = geo.find("Height: ");
    ASSERT_NE(wAt, std::string::npos);
    ASSERT_NE(hAt, std::string::npos);
    int w = std::atoi(geo.c_str() + wAt + 7), h = std::atoi(geo.c_str() + hAt + 8);
    X("xdotool mousemove --window " + about + " " + std::to_string(w - 25) + " " +
      std::to_string(h - 18) + " click 1");
    EXPECT_TRUE(WaitFor([&] { return AboutBox().empty(); }, 5s))
        << "OK did not close the About box";

    // Exit, the fifth item.
    menu = PopUpMenu(icon);
    ASSERT_FALSE(menu.empty());
    X("xdotool key Down Down Down Down Down Return");
    int st = tray_.Wait(10s);
    ASSERT_NE(st, -1) << "Exit did not end kelmor-tray";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(PacStatus(1s), -1);
    std::string err = home_.ReadFile("stderr.log");
    EXPECT_EQ(SanitizerReport(err), "") << err;
    e2e::RunCommand("cp '" + home_.Path("stderr.log") + "' '" + art_ + "/stderr.log'");
}

}  // namespace
