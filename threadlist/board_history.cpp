// Board pictures for the sorted thread list; see board_history.h.
#include "threadlist/board_history.h"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Boards whose picture is kept; each costs one inotify watch.
constexpr size_t kMaxBoards = 32;
// Everything that changes what a list shows: files made, removed, renamed,
// written or made unreadable, and the folder itself going away.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

}  // namespace

struct BoardHistory {
    struct Slot {
        unsigned files = 0;
        std::atomic<bool> ready{false};
        ThreadHistory history;
    };
    std::string folder;
    // Filled by the directory read and never changed after it, so lookups
    // need no lock; a slot's history is read once, under `fill`.
    std::unordered_map<std::string, Slot, KeyHash, std::equal_to<>> slots;
    std::mutex fill;
    ThreadHistory none;
    // The last sorted list built with this picture; the lock covers only
    // the pointer, so a lookup compares and sends the page outside it.
    std::mutex pageLock;
    std::shared_ptr<const KeptListPage> page;
};

namespace {

struct Board {
    int wd = -1;
    bool dirty = true;
    dev_t dev = 0;
    ino_t ino = 0;
    unsigned long long lastUse = 0;
    std::shared_ptr<BoardHistory> picture;
};

std::mutex gLock;
int gInotify = -1;
bool gInotifyTried = false;
std::unordered_map<std::string, Board> gBoards;
std::unordered_map<int, std::string> gFolderOfWatch;
unsigned long long gUses = 0;

void Forget(const std::string& folder) {
    auto it = gBoards.find(folder);
    if (it == gBoards.end())
        return;
    if (it->second.wd != -1) {
        gFolderOfWatch.erase(it->second.wd);
        (void)inotify_rm_watch(gInotify, it->second.wd);
    }
    gBoards.erase(it);
}

// Takes the events that have come since the last look: every folder they
// name must be read again.
void DrainEvents() {
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
        ssize_t n = read(gInotify, buf, sizeof buf);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<struct inotify_event*>(p);
            p += sizeof(struct inotify_event) + ev->len;
            if ((ev->mask & IN_Q_OVERFLOW) != 0) {
                for (auto& [folder, board] : gBoards)
                    board.dirty = true;
                continue;
            }
            auto it = gFolderOfWatch.find(ev->wd);
            if (it == gFolderOfWatch.end())
                continue;
            auto board = gBoards.find(it->second);
            if (board == gBoards.end())
                continue;
            board->second.dirty = true;
            if ((ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
                // The watch follows the folder, not its path: a folder moved
                // away or removed is watched no more.
                std::string folder = it->second;
                if ((ev->mask & IN_IGNORED) != 0) {
                    gFolderOfWatch.erase(it);
                    board->second.wd = -1;
                }
                Forget(folder);
            }
        }
    }
}

// One directory read: which of each thread's files exist, as a stat of each
// would say (a link counts when what it names exists).
std::shared_ptr<BoardHistory> ReadListing(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return nullptr;
    auto picture = std::make_shared<BoardHistory>();
    picture->folder = folder;
    while (struct dirent* d = readdir(dir)) {
        std::string_view name = d->d_name;
        if (name.size() < 4)
            continue;
        std::string_view ext = name.substr(name.size() - 4);
        unsigned bit = ext == ".red"   ? kHasReadCount
                       : ext == ".dat" ? kHasStored
                       : ext == ".txt" ? kHasPostLog
                                       : 0u;
        if (bit == 0)
            continue;
        if (d->d_type != DT_REG && d->d_type != DT_DIR) {
            struct stat st;
            if (fstatat(dirfd(dir), d->d_name, &st, 0) == -1)
                continue;
        }
        picture->slots[std::string(name.substr(0, name.size() - 4))].files |= bit;
    }
    closedir(dir);
    return picture;
}

}  // namespace

std::shared_ptr<BoardHistory> LoadBoardHistory(const std::string& boardFolder) {
    std::lock_guard<std::mutex> lock(gLock);
    if (!gInotifyTried) {
        gInotifyTried = true;
        gInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    if (gInotify == -1)
        return nullptr;
    DrainEvents();
    // A folder put in the place of the watched one (a parent renamed and
    // made anew) sends no event to the old watch.
    struct stat st;
    if (stat(boardFolder.c_str(), &st) == -1 || !S_ISDIR(st.st_mode)) {
        Forget(boardFolder);
        return nullptr;
    }
    auto it = gBoards.find(boardFolder);
    if (it != gBoards.end() && (it->second.dev != st.st_dev || it->second.ino != st.st_ino)) {
        Forget(boardFolder);
        it = gBoards.end();
    }
    if (it == gBoards.end()) {
        if (gBoards.size() >= kMaxBoards) {
            auto oldest = gBoards.begin();
            for (auto b = gBoards.begin(); b != gBoards.end(); ++b)
                if (b->second.lastUse < oldest->second.lastUse)
                    oldest = b;
            Forget(std::string(oldest->first));
        }
        int wd = inotify_add_watch(gInotify, boardFolder.c_str(), kWatchMask);
        if (wd == -1)
            return nullptr;
        if (gFolderOfWatch.count(wd) != 0)
            return nullptr;  // the same folder by another path: not kept twice
        gFolderOfWatch[wd] = boardFolder;
        it = gBoards.emplace(boardFolder, Board{}).first;
        it->second.wd = wd;
        it->second.dev = st.st_dev;
        it->second.ino = st.st_ino;
    }
    Board& board = it->second;
    board.lastUse = ++gUses;
    if (!board.dirty && board.picture)
        return board.picture;
    // Cleared before the read: a change while it runs marks it again.
    board.dirty = false;
    board.picture = ReadListing(boardFolder);
    if (!board.picture) {
        Forget(boardFolder);
        return nullptr;
    }
    return board.picture;
}

const ThreadHistory& FindThreadHistory(BoardHistory& history, std::string_view key,
                                       const ThreadHistoryReader& reader) {
    auto it = history.slots.find(key);
    if (it == history.slots.end())
        return history.none;
    BoardHistory::Slot& slot = it->second;
    if (slot.ready.load(std::memory_order_acquire))
        return slot.history;
    std::lock_guard<std::mutex> lock(history.fill);
    if (!slot.ready.load(std::memory_order_relaxed)) {
        slot.history = reader(history.folder + "/" + it->first, slot.files);
        slot.ready.store(true, std::memory_order_release);
    }
    return slot.history;
}

std::shared_ptr<const KeptListPage> FindKeptPage(BoardHistory& history, std::string_view key,
                                                 std::string_view input) {
    std::shared_ptr<const KeptListPage> kept;
    {
        std::lock_guard<std::mutex> lock(history.pageLock);
        kept = history.page;
    }
    if (!kept || kept->key != key || kept->input != input)
        return nullptr;
    return kept;
}

void KeepPage(BoardHistory& history, std::shared_ptr<const KeptListPage> page) {
    std::lock_guard<std::mutex> lock(history.pageLock);
    history.page.swap(page);
    // The page put aside (in `page` now) is freed after the lock, or later by
    // the last answer still sending it.
}
