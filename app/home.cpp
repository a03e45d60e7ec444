// The home folder rules; see home.h.
#include "app/home.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

static constexpr const char* kSkinIni = "skin/kelmor.ini";

static std::string Absolute(const std::string& dir, const std::string& cwd) {
    if (!dir.empty() && dir[0] == '/')
        return fs::path(dir).lexically_normal().string();
    return (fs::path(cwd) / dir).lexically_normal().string();
}

static std::string WithoutTrailingSlash(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// An XDG base folder from its variable: the value when absolute, else the
// default below HOME; "" when neither can be had.
static std::string XdgBase(const std::string& value, const std::string& userHome,
                           const char* fallback) {
    if (!value.empty() && value[0] == '/')
        return value;
    if (userHome.empty() || userHome[0] != '/')
        return {};
    return userHome + "/" + fallback;
}

std::string InstalledSkinFor(const std::string& exePath) {
    fs::path bin = fs::path(exePath).parent_path();
    return (bin.parent_path() / "share" / "kelmor" / "skin").lexically_normal().string();
}

int PlanHome(const HomeInputs& in, HomePlan* plan, std::string* error) {
    *plan = HomePlan{};
    if (!in.optionHome.empty() || !in.envHome.empty()) {
        plan->kind = in.optionHome.empty() ? HomeKind::Environment : HomeKind::Option;
        const std::string& dir = in.optionHome.empty() ? in.envHome : in.optionHome;
        plan->home = WithoutTrailingSlash(Absolute(dir, in.cwd));
        plan->dataDir = plan->home;
        return 0;
    }
    if (in.cwdHasSkin) {
        plan->kind = HomeKind::CurrentFolder;
        plan->home = WithoutTrailingSlash(in.cwd);
        plan->dataDir = plan->home;
        return 0;
    }
    std::string config = XdgBase(in.xdgConfigHome, in.userHome, ".config");
    std::string data = XdgBase(in.xdgDataHome, in.userHome, ".local/share");
    if (config.empty() || data.empty()) {
        *error = "no home folder: " + in.cwd +
                 " has no skin/kelmor.ini and HOME is not set (use --home DIR)";
        return -1;
    }
    plan->kind = HomeKind::Xdg;
    plan->home = WithoutTrailingSlash(fs::path(config + "/kelmor").lexically_normal().string());
    plan->dataDir = WithoutTrailingSlash(fs::path(data + "/kelmor").lexically_normal().string());
    plan->installedSkin = InstalledSkinFor(in.exePath);
    return 0;
}

// Copies the files of `from` that `to` lacks, folders included; never
// replaces a file. Returns 0, or -1 with *error.
static int CopyMissing(const fs::path& from, const fs::path& to, std::string* error) {
    std::error_code ec;
    fs::recursive_directory_iterator it(from, ec), end;
    if (ec) {
        *error = "cannot read the installed skin " + from.string() + ": " + ec.message();
        return -1;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            *error = "cannot read the installed skin " + from.string() + ": " + ec.message();
            return -1;
        }
        fs::path dest = to / fs::relative(it->path(), from, ec);
        if (it->is_directory(ec)) {
            fs::create_directories(dest, ec);
        } else if (!fs::exists(fs::symlink_status(dest, ec))) {
            fs::copy_file(it->path(), dest, fs::copy_options::skip_existing, ec);
        }
        if (ec) {
            *error = "cannot copy the skin into " + dest.string() + ": " + ec.message();
            return -1;
        }
    }
    return 0;
}

int PrepareHome(const HomePlan& plan, std::string* error) {
    std::error_code ec;
    if (plan.kind == HomeKind::Xdg) {
        for (const std::string& dir : {plan.home + "/skin", plan.dataDir}) {
            fs::create_directories(dir, ec);
            if (ec) {
                *error = "cannot create " + dir + ": " + ec.message();
                return -1;
            }
        }
        if (fs::is_directory(plan.installedSkin, ec) &&
            CopyMissing(plan.installedSkin, plan.home + "/skin", error) == -1)
            return -1;
    }
    if (!fs::is_directory(plan.home, ec)) {
        *error = "home " + plan.home + " is not a folder";
        return -1;
    }
    const std::string ini = plan.home + "/" + kSkinIni;
    if (access(ini.c_str(), R_OK) == -1) {
        int err = errno;
        *error =
            "home " + plan.home + " has no usable skin: " + kSkinIni + ": " + std::strerror(err);
        if (plan.kind == HomeKind::Xdg)
            *error += " (no installed copy in " + plan.installedSkin + ")";
        return -1;
    }
    return 0;
}

static std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

HomeInputs CurrentHomeInputs(const std::string& optionHome) {
    HomeInputs in;
    in.optionHome = optionHome;
    in.envHome = Env("KELMOR_HOME");
    std::error_code ec;
    in.cwd = fs::current_path(ec).string();
    in.cwdHasSkin = access(kSkinIni, F_OK) == 0;
    in.xdgConfigHome = Env("XDG_CONFIG_HOME");
    in.xdgDataHome = Env("XDG_DATA_HOME");
    in.userHome = Env("HOME");
    in.exePath = fs::read_symlink("/proc/self/exe", ec).string();
    return in;
}

std::string PlaceLogFolder(const HomePlan& plan, const std::string& logPath) {
    if (logPath.empty() || logPath[0] == '/' || plan.dataDir == plan.home)
        return logPath;
    return plan.dataDir + "/" + logPath;
}
