// The home folder: where the skin and the configuration are, and where the
// archive and reboot.log go. Chosen at start from the command line, the
// environment and the current folder; on first use the XDG home is filled
// from the installed copy of the skin.
#pragma once

#include <string>

// What the choice depends on, gathered by the caller (so the choice itself is
// a pure function of it).
struct HomeInputs {
    std::string optionHome;     // --home DIR; "" when not given
    std::string envHome;        // KELMOR_HOME; "" when unset
    std::string cwd;            // the current folder, absolute
    bool cwdHasSkin = false;    // cwd holds skin/kelmor.ini
    std::string xdgConfigHome;  // XDG_CONFIG_HOME; "" when unset
    std::string xdgDataHome;    // XDG_DATA_HOME; "" when unset
    std::string userHome;       // HOME; "" when unset
    std::string exePath;        // the running program, absolute (/proc/self/exe)
};

enum class HomeKind { Option, Environment, CurrentFolder, Xdg };

struct HomePlan {
    HomeKind kind = HomeKind::CurrentFolder;
    std::string home;           // absolute; holds skin/; the process runs in it
    std::string dataDir;        // absolute; a relative log folder and reboot.log go here
    std::string installedSkin;  // Xdg only: the installed skin to copy from
};

// Chooses the home: --home, else KELMOR_HOME, else the current folder when it
// holds skin/kelmor.ini, else $XDG_CONFIG_HOME/kelmor with the data in
// $XDG_DATA_HOME/kelmor (~/.config and ~/.local/share when unset or not
// absolute). A relative --home or KELMOR_HOME is taken from cwd. Returns 0,
// or -1 with *error set when there is nowhere to go (no HOME for the XDG
// defaults).
[[nodiscard]] int PlanHome(const HomeInputs& in, HomePlan* plan, std::string* error);

// The installed skin for a program at exePath: <exe>/../../share/kelmor/skin.
[[nodiscard]] std::string InstalledSkinFor(const std::string& exePath);

// Makes the plan's folders (Xdg only: the home, its skin/ and the data
// folder) and copies every file of the installed skin that the home lacks;
// a file already there is never replaced. Then checks that the home has a
// usable skin. Returns 0, or -1 with *error naming the folder and what is
// missing or failed.
[[nodiscard]] int PrepareHome(const HomePlan& plan, std::string* error);

// The inputs of the running process: environment, current folder and program.
[[nodiscard]] HomeInputs CurrentHomeInputs(const std::string& optionHome);

// The log folder as the configuration names it, placed for the plan: a
// relative folder goes into the data folder (for the XDG home), an absolute
// or empty one stays as it is.
[[nodiscard]] std::string PlaceLogFolder(const HomePlan& plan, const std::string& logPath);
