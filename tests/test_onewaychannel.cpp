// One-way channel: callbacks posted from any thread run on the loop thread in
// posting order, one wake-up at a time; posts without a loop are refused and
// the poster keeps its data; callbacks still queued at Unregister run once so
// that they free their data.
#include <gtest/gtest.h>

#include <systemd/sd-event.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/onewaychannel.hpp"
#include "tests/support/service_loop.hpp"
#include "tests/support/test_root.hpp"

namespace {

using infrautils::OneWayChannel;

// An sd-event loop on a thread of its own, bound to the channel.
class LoopThread {
public:
    explicit LoopThread(std::function<void()> onWake = {})
    {
        thread_ = std::thread([this, onWake] {
            sd_event *event = nullptr;
            if (sd_event_new(&event) >= 0) {
                event_ = event;
                loopThread_ = std::this_thread::get_id();
                registered_ = OneWayChannel::RegisterEventLoop(event, nullptr, onWake) == 0;
            }
            ready_ = true;
            if (registered_)
                sd_event_loop(event);
            OneWayChannel::Unregister();
            sd_event_unref(event);
        });
        kqltest::eventually([this] { return ready_.load(); });
    }
    ~LoopThread() { stop(); }

    bool registered() const { return registered_; }
    std::thread::id loopThread() const { return loopThread_; }
    // Posts the loop's exit and joins it.
    void stop()
    {
        if (!thread_.joinable())
            return;
        if (registered_)
            OneWayChannel_Execute(
                [](void *, void *event, uint32_t) {
                    return sd_event_exit(static_cast<sd_event *>(event), 0) < 0 ? -1 : 0;
                },
                event_, 0, 0);
        thread_.join();
    }

private:
    std::atomic<bool> ready_{false};
    std::atomic<bool> registered_{false};
    sd_event *event_ = nullptr;
    std::thread::id loopThread_;
    std::thread thread_;
};

struct Ticket {
    int poster;
    int index;
    int order;
};

struct Seen {
    std::vector<Ticket> tickets;
    std::vector<bool> onLoopThread;
};
Seen *gSeen = nullptr;

int recordTicket(void *, void *data, uint32_t size)
{
    auto *ticket = static_cast<Ticket *>(data);
    EXPECT_EQ(size, sizeof(Ticket));
    gSeen->tickets.push_back(*ticket);
    gSeen->onLoopThread.push_back(OneWayChannel::OnLoopThread());
    delete ticket;
    return 0;
}

class OneWayChannelTest : public kqltest::KqlTest {
protected:
    void TearDown() override
    {
        OneWayChannel::Unregister();
        gSeen = nullptr;
        KqlTest::TearDown();
    }
};

TEST_F(OneWayChannelTest, RunsCallbacksOnTheLoopThreadInPostingOrderAcrossThreads)
{
    Seen seen;
    gSeen = &seen;
    LoopThread loop;
    ASSERT_TRUE(loop.registered());
    EXPECT_FALSE(OneWayChannel::OnLoopThread());

    // Posters take a common lock around ticket and post, so the order of
    // acceptance is the order of the tickets.
    constexpr int kPosters = 4;
    constexpr int kEach = 500;
    std::mutex postLock;
    int nextOrder = 0;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; p++) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kEach; i++) {
                std::lock_guard<std::mutex> lock(postLock);
                auto *ticket = new Ticket{p, i, nextOrder};
                ASSERT_EQ(OneWayChannel_Execute(recordTicket, ticket, sizeof *ticket, 0), 0);
                nextOrder++;
            }
        });
    }
    for (auto &t : posters)
        t.join();
    loop.stop();

    ASSERT_EQ(seen.tickets.size(), static_cast<size_t>(kPosters * kEach));
    for (size_t i = 0; i < seen.tickets.size(); i++) {
        EXPECT_EQ(seen.tickets[i].order, static_cast<int>(i));
        EXPECT_TRUE(seen.onLoopThread[i]);
    }
}

// Posts into a queue that is not yet taken share its wake-up: every post
// still runs without a later post or the loop's end to push it through.
TEST_F(OneWayChannelTest, EveryPostRunsWithoutALaterPostToWakeTheLoop)
{
    static std::atomic<int> ran{0};
    ran = 0;
    LoopThread loop;
    ASSERT_TRUE(loop.registered());
    auto count = [](void *, void *, uint32_t) {
        ran++;
        return 0;
    };

    // One or two at a time, each round waited for before the next.
    int expected = 0;
    for (int round = 0; round < 200; round++) {
        const int posts = 1 + round % 2;
        for (int i = 0; i < posts; i++)
            ASSERT_EQ(OneWayChannel_Execute(count, nullptr, 0, 0), 0);
        expected += posts;
        ASSERT_TRUE(kqltest::eventually([&] { return ran.load() == expected; })) << "round " << round;
    }

    // Many posters racing the loop's wake-ups.
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; p++)
        posters.emplace_back([&] {
            for (int i = 0; i < 500; i++)
                ASSERT_EQ(OneWayChannel_Execute(count, nullptr, 0, 0), 0);
        });
    for (auto &t : posters)
        t.join();
    expected += 4 * 500;
    EXPECT_TRUE(kqltest::eventually([&] { return ran.load() == expected; })) << ran.load();
    loop.stop();
}

TEST_F(OneWayChannelTest, RefusesPostsWithoutALoopAndThePosterKeepsItsData)
{
    ASSERT_FALSE(OneWayChannel::IsRegistered());
    bool ran = false;
    auto mark = [](void *, void *data, uint32_t) {
        *static_cast<bool *>(data) = true;
        return 0;
    };
    EXPECT_NE(OneWayChannel_Execute(mark, &ran, sizeof ran, 0), 0);

    LoopThread loop;
    ASSERT_TRUE(loop.registered());
    // Bad arguments are refused even with a loop.
    EXPECT_NE(OneWayChannel_Execute(nullptr, &ran, 0, 0), 0);
    EXPECT_NE(OneWayChannel_Execute(mark, &ran, sizeof ran, 1), 0);
    loop.stop();

    EXPECT_FALSE(OneWayChannel::IsRegistered());
    EXPECT_NE(OneWayChannel_Execute(mark, &ran, sizeof ran, 0), 0);
    EXPECT_FALSE(ran);
}

// Each wake-up runs what was queued when it began: a callback that posts
// again runs in the next wake-up, after the loop has served its other sources.
TEST_F(OneWayChannelTest, ARepostedCallbackWaitsForTheNextWakeUp)
{
    static std::atomic<int> wakeUps{0};
    static std::vector<int> runs;  // wake-up count seen by each run
    wakeUps = 0;
    runs.clear();
    LoopThread loop([] { wakeUps++; });
    ASSERT_TRUE(loop.registered());

    static OneWayCallback again = [](void *, void *data, uint32_t) {
        runs.push_back(wakeUps.load());
        auto *left = static_cast<int *>(data);
        if (--*left > 0 && OneWayChannel_Execute(again, left, sizeof *left, 0) == 0)
            return 0;
        delete left;
        return 0;
    };
    ASSERT_EQ(OneWayChannel_Execute(again, new int(4), sizeof(int), 0), 0);
    ASSERT_TRUE(kqltest::eventually([] { return wakeUps.load() >= 4; }));
    loop.stop();

    ASSERT_EQ(runs.size(), 4u);
    for (size_t i = 1; i < runs.size(); i++)
        EXPECT_EQ(runs[i], runs[i - 1] + 1) << "run " << i << " shared a wake-up";
}

// Callbacks queued when the loop goes run once at Unregister, in order, so
// their data is freed (the sanitizer build reports a leak otherwise); a
// callback that tries to post again there is refused.
TEST_F(OneWayChannelTest, UnregisterRunsQueuedCallbacksOnceSoTheyFreeTheirData)
{
    Seen seen;
    gSeen = &seen;
    sd_event *event = nullptr;
    ASSERT_GE(sd_event_new(&event), 0);
    ASSERT_EQ(OneWayChannel::RegisterEventLoop(event, nullptr, {}), 0);
    EXPECT_TRUE(OneWayChannel::OnLoopThread());
    EXPECT_NE(OneWayChannel::RegisterEventLoop(event, nullptr, {}), 0) << "registered twice";

    for (int i = 0; i < 3; i++)
        ASSERT_EQ(OneWayChannel_Execute(recordTicket, new Ticket{0, i, i}, sizeof(Ticket), 0), 0);
    static int refusedReposts = 0;
    refusedReposts = 0;
    ASSERT_EQ(OneWayChannel_Execute(
                  [](void *, void *data, uint32_t) {
                      if (OneWayChannel_Execute(recordTicket, data, sizeof(Ticket), 0) != 0) {
                          refusedReposts++;
                          delete static_cast<Ticket *>(data);
                      }
                      return 0;
                  },
                  new Ticket{1, 0, 3}, sizeof(Ticket), 0),
              0);
    // A callback that throws does not keep the others from running.
    ASSERT_EQ(OneWayChannel_Execute(
                  [](void *, void *, uint32_t) -> int { throw std::runtime_error("thrown"); },
                  nullptr, 0, 0),
              0);
    ASSERT_EQ(OneWayChannel_Execute(recordTicket, new Ticket{0, 3, 4}, sizeof(Ticket), 0), 0);

    OneWayChannel::Unregister();
    sd_event_unref(event);

    ASSERT_EQ(seen.tickets.size(), 4u);
    for (size_t i = 0; i < seen.tickets.size(); i++)
        EXPECT_EQ(seen.tickets[i].index, static_cast<int>(i));
    EXPECT_EQ(refusedReposts, 1);
    EXPECT_FALSE(OneWayChannel::IsRegistered());
    EXPECT_TRUE(logContains("OneWayChannel: callback raised: thrown"));
    EXPECT_TRUE(logContains(" m300 "));
}

}  // namespace
