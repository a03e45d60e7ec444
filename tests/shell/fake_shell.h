// A shell that records what the main-window logic asks of the window system,
// with a real thread-safe queue that dispatches to a MainWindow.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/main_window.h"
#include "shell/shell.h"

// Stands in for the window system: posted messages wait in a queue until PumpOneMessage hands them
// to the attached MainWindow, and whatever the handlers ask of the shell is recorded. One mutex
// guards queue and records, so one thread can post and look while another pumps. Tests that read
// the public vectors directly must not do so while another thread is using the shell.
class FakeShell : public Shell {
  public:
    // Must be set before pumping: with null a message is taken off the queue, reported as handled
    // and reaches nobody.
    MainWindow* window = nullptr;
    // Set this and modifyResult beforehand to play a tray that fails or times out.
    int addResult = kTrayAdded;
    int modifyResult = 0;

    void PostMessage(int message) override { PostMessageParam(message, 0); }
    void PostMessageParam(int message, long param) override {
        std::lock_guard<std::mutex> g(lock);
        queue.emplace_back(message, param);
        // A history that pumping doesn't shorten, unlike queue, so a test can still see messages
        // that were already handled.
        posted.push_back(message);
    }
    int PumpOneMessage() override {
        std::pair<int, long> m;
        {
            std::lock_guard<std::mutex> g(lock);
            if (queue.empty())
                return 0;
            m = queue.front();
            queue.pop_front();
        }
        if (window != nullptr)
            HandleWindowMessage(window, m.first, m.second);
        return 1;
    }
    int WakeFd() const override { return -1; }
    int AddTrayIcon(const TrayIconRecord& r) override {
        std::lock_guard<std::mutex> g(lock);
        added.push_back(r);
        return addResult;
    }
    int ModifyTrayIcon(const TrayIconRecord& r) override {
        std::lock_guard<std::mutex> g(lock);
        modified.push_back(r);
        return modifyResult;
    }
    void DeleteTrayIcon() override {
        std::lock_guard<std::mutex> g(lock);
        deletes++;
    }
    void ShowTrayMenu(const TrayMenuMarks& marks) override {
        std::lock_guard<std::mutex> g(lock);
        menus.push_back(marks);
    }
    void ShowMessage(std::string_view text, std::string_view caption) override {
        std::lock_guard<std::mutex> g(lock);
        // Copied into strings, since a view may outlive the text it points to.
        messages.emplace_back(std::string(text), std::string(caption));
    }
    void OpenHelp(const std::string& path) override {
        std::lock_guard<std::mutex> g(lock);
        helps.push_back(path);
    }
    void ShowAbout() override {
        std::lock_guard<std::mutex> g(lock);
        abouts++;
    }

    // Copies taken under the lock, for a test thread watching the loop thread.
    std::vector<int> Posted() {
        std::lock_guard<std::mutex> g(lock);
        return posted;
    }
    std::vector<TrayIconRecord> Modified() {
        std::lock_guard<std::mutex> g(lock);
        return modified;
    }
    std::vector<TrayMenuMarks> Menus() {
        std::lock_guard<std::mutex> g(lock);
        return menus;
    }
    int Deletes() {
        std::lock_guard<std::mutex> g(lock);
        return deletes;
    }

    std::mutex lock;
    std::deque<std::pair<int, long>> queue;
    std::vector<int> posted;
    std::vector<TrayIconRecord> added;
    std::vector<TrayIconRecord> modified;
    std::vector<TrayMenuMarks> menus;
    std::vector<std::pair<std::string, std::string>> messages;
    std::vector<std::string> helps;
    int deletes = 0;
    int abouts = 0;
};
