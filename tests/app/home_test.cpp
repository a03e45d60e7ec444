// The home folder rules: which folder is chosen, the first-run copy of the
// installed skin, and a home without a usable skin.
#include "app/home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

struct PlanCase {
    const char* what;
    HomeInputs in;
    HomeKind kind;
    const char* home;
    const char* dataDir;
};

TEST(PlanHome, ChoosesByOptionEnvironmentCurrentFolderXdg) {
    HomeInputs base;
    base.cwd = "/w";
    base.userHome = "/u";
    base.exePath = "/opt/k/bin/kelmor";
    auto with = [&](auto change) {
        HomeInputs in = base;
        change(in);
        return in;
    };
    const PlanCase cases[] = {
        {"option wins", with([](HomeInputs& i) {
             i.optionHome = "/h";
             i.envHome = "/e";
             i.cwdHasSkin = true;
         }),
         HomeKind::Option, "/h", "/h"},
        {"relative option", with([](HomeInputs& i) { i.optionHome = "h/"; }), HomeKind::Option,
         "/w/h", "/w/h"},
        {"environment", with([](HomeInputs& i) {
             i.envHome = "/e";
             i.cwdHasSkin = true;
         }),
         HomeKind::Environment, "/e", "/e"},
        {"current folder", with([](HomeInputs& i) { i.cwdHasSkin = true; }),
         HomeKind::CurrentFolder, "/w", "/w"},
        {"xdg defaults", base, HomeKind::Xdg, "/u/.config/kelmor", "/u/.local/share/kelmor"},
        {"xdg variables", with([](HomeInputs& i) {
             i.xdgConfigHome = "/c";
             i.xdgDataHome = "/d/";
         }),
         HomeKind::Xdg, "/c/kelmor", "/d/kelmor"},
        {"relative xdg ignored", with([](HomeInputs& i) {
             i.xdgConfigHome = "c";
             i.xdgDataHome = "d";
         }),
         HomeKind::Xdg, "/u/.config/kelmor", "/u/.local/share/kelmor"},
    };
    for (const PlanCase& c : cases) {
        HomePlan plan;
        std::string error;
        ASSERT_EQ(PlanHome(c.in, &plan, &error), 0) << c.what;
        EXPECT_EQ(plan.kind, c.kind) << c.what;
        EXPECT_EQ(plan.home, c.home) << c.what;
        EXPECT_EQ(plan.dataDir, c.dataDir) << c.what;
    }
    HomePlan plan;
    std::string error;
    ASSERT_EQ(PlanHome(base, &plan, &error), 0);
    EXPECT_EQ(plan.installedSkin, "/opt/k/share/kelmor/skin");

    HomeInputs nowhere = base;
    nowhere.userHome.clear();
    EXPECT_EQ(PlanHome(nowhere, &plan, &error), -1);
    EXPECT_NE(error.find("/w"), std::string::npos) << error;
}

TEST(PlaceLogFolder, RelativeFolderGoesToTheDataFolder) {
    HomePlan xdg{HomeKind::Xdg, "/c/kelmor", "/d/kelmor", ""};
    HomePlan local{HomeKind::CurrentFolder, "/w", "/w", ""};
    EXPECT_EQ(PlaceLogFolder(xdg, "log"), "/d/kelmor/log");
    EXPECT_EQ(PlaceLogFolder(xdg, "/abs/log"), "/abs/log");
    EXPECT_EQ(PlaceLogFolder(xdg, ""), "");
    EXPECT_EQ(PlaceLogFolder(local, "log"), "log");
}

class Scratch : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelmor-home-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Write(const std::string& rel, const std::string& text) {
        fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
        std::ofstream(dir_ + "/" + rel, std::ios::binary) << text;
    }
    std::string Read(const std::string& rel) {
        std::ifstream f(dir_ + "/" + rel, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string dir_;
};

TEST_F(Scratch, FirstRunCopiesTheInstalledSkinWithoutOverwriting) {
    Write("prefix/share/kelmor/skin/kelmor.ini", "srv_mode=0\n");
    Write("prefix/share/kelmor/skin/style.css", "installed\n");
    Write("prefix/share/kelmor/skin/sub/a.js", "a\n");
    Write("config/kelmor/skin/style.css", "mine\n");  // the user's own edit
    HomeInputs in;
    in.cwd = dir_;
    in.userHome = dir_ + "/user";
    in.xdgConfigHome = dir_ + "/config";
    in.exePath = dir_ + "/prefix/bin/kelmor";
    HomePlan plan;
    std::string error;
    ASSERT_EQ(PlanHome(in, &plan, &error), 0);
    ASSERT_EQ(PrepareHome(plan, &error), 0) << error;
    EXPECT_EQ(Read("config/kelmor/skin/kelmor.ini"), "srv_mode=0\n");
    EXPECT_EQ(Read("config/kelmor/skin/sub/a.js"), "a\n");
    EXPECT_EQ(Read("config/kelmor/skin/style.css"), "mine\n");
    EXPECT_TRUE(fs::is_directory(dir_ + "/user/.local/share/kelmor"));

    // A second run copies nothing over the user's changes.
    Write("config/kelmor/skin/kelmor.ini", "srv_mode=1\n");
    ASSERT_EQ(PrepareHome(plan, &error), 0) << error;
    EXPECT_EQ(Read("config/kelmor/skin/kelmor.ini"), "srv_mode=1\n");
}

TEST_F(Scratch, HomeWithoutUsableSkinIsRefused) {
    Write("empty/readme.txt", "");
    Write("noini/skin/style.css", "");
    struct Case {
        HomeKind kind;
        std::string home;
        const char* says;
    };
    const Case cases[] = {
        {HomeKind::Option, dir_ + "/empty", "skin/kelmor.ini"},
        {HomeKind::Option, dir_ + "/noini", "skin/kelmor.ini"},
        {HomeKind::Environment, dir_ + "/missing", "is not a folder"},
        {HomeKind::Xdg, dir_ + "/xdg", "no installed copy"},
    };
    for (const Case& c : cases) {
        HomePlan plan{c.kind, c.home, c.home, dir_ + "/nothing/installed"};
        std::string error;
        EXPECT_EQ(PrepareHome(plan, &error), -1) << c.home;
        EXPECT_NE(error.find(c.home), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

}  // namespace
