// The idle parker over real sockets: a parked connection goes back when its
// browser speaks or hangs up, and ends when its wait passes on the clock of
// base/clock.h.
#include "proxy/idle_parker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "base/unique_fd.h"
#include "tests/support/fake_clock.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;

std::mutex gSeenLock;
std::vector<std::pair<std::string, int>> gSeen;  // ("resume" or "expire", serial)

void Note(const char* what, std::unique_ptr<ConnectionRecord> rec) {
    std::lock_guard<std::mutex> lock(gSeenLock);
    gSeen.emplace_back(what, rec->serial);
}

std::vector<std::pair<std::string, int>> Seen() {
    std::lock_guard<std::mutex> lock(gSeenLock);
    return gSeen;
}

// A record over one end of a socket pair, *peer the browser's end.
std::unique_ptr<ConnectionRecord> Record(int serial, UniqueFd* own, UniqueFd* peer) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    own->Reset(sv[0]);
    peer->Reset(sv[1]);
    auto rec = std::make_unique<ConnectionRecord>();
    rec->serial = serial;
    rec->clientSocket = sv[0];
    (void)ClientStream(rec.get());
    return rec;
}

TEST(IdleParker, HandsBackOnBytesOrHangUpAndEndsAtItsTime) {
    FakeClock clock;
    {
        std::lock_guard<std::mutex> lock(gSeenLock);
        gSeen.clear();
    }
    IdleParkerHooks hooks;
    hooks.resume = [](std::unique_ptr<ConnectionRecord> rec) { Note("resume", std::move(rec)); };
    hooks.expire = [](std::unique_ptr<ConnectionRecord> rec) { Note("expire", std::move(rec)); };
    ASSERT_TRUE(StartIdleParker(hooks));

    const long long now = clock.NowMs();
    struct Case {
        int serial;
        long long waitMs;
        const char* act;  // what the browser does: "speak", "hang up", "nothing"
        const char* want;
    };
    const Case kCases[] = {
        {1, 60000, "speak", "resume"},
        {2, 60000, "hang up", "resume"},
        {3, 5000, "nothing", "expire"},
        {4, 30000, "nothing", "expire"},
    };
    std::vector<UniqueFd> own(std::size(kCases)), peer(std::size(kCases));
    for (size_t i = 0; i < std::size(kCases); i++) {
        auto rec = Record(kCases[i].serial, &own[i], &peer[i]);
        ASSERT_TRUE(ParkConnection(&rec, now + kCases[i].waitMs));
        EXPECT_EQ(rec, nullptr);
    }
    EXPECT_EQ(ParkedConnectionCount(), 4);
    // Nothing comes back while nothing happens and no wait has passed.
    clock.Advance(1000ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(Seen().empty());

    ASSERT_EQ(send(peer[0].Get(), "G", 1, 0), 1);
    peer[1].Reset();
    ASSERT_TRUE(WaitFor([] { return Seen().size() == 2; }, 10s));
    clock.Advance(5000ms);  // past the third's wait, not the fourth's
    ASSERT_TRUE(WaitFor([] { return Seen().size() == 3; }, 10s));
    clock.Advance(30000ms);
    ASSERT_TRUE(WaitFor([] { return Seen().size() == 4; }, 10s));
    EXPECT_EQ(ParkedConnectionCount(), 0);
    for (const Case& c : kCases) {
        bool found = false;
        for (const auto& [what, serial] : Seen())
            found = found || (serial == c.serial && what == c.want);
        EXPECT_TRUE(found) << c.serial << " " << c.act;
    }
    // The order of the waits: the sooner one ended first.
    std::vector<std::pair<std::string, int>> seen = Seen();
    EXPECT_EQ(seen[2].second, 3);
    EXPECT_EQ(seen[3].second, 4);

    // A record without a descriptor is not parked and stays the caller's.
    auto none = std::make_unique<ConnectionRecord>();
    EXPECT_FALSE(ParkConnection(&none, now));
    EXPECT_NE(none, nullptr);
}

}  // namespace
