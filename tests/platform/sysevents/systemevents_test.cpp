/*
 * Tests TSystemEvents, which watches event sources on a thread of its own, hands each ready source
 * the broadcast sink, and drops sources that finish. TPipeSource gives a source the test drives
 * byte by byte, and TRecorder collects what reached the sink. The power tests start a private
 * D-Bus daemon so OpenPowerEvents sees sleep and battery signals the test sends.
 */
#include "platform/sysevents/systemevents.h"

#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rtl/threads.h"
#include "platform/sysevents/powerevents.h"
#include "platform/ws/broadcast.h"
#include "platform/rtl/rtl_temp_dir.h"
#include "tests/support/eventually.h"
#include "tests/support/private_bus.h"
#include "tests/support/scoped_env.h"

namespace {

// What reached the windows, in order.
class TRecorder {
 public:
  // The sink runs on the watcher thread, so the list is locked on both sides.
  TBroadcastSink Sink() {
    return [this](UINT msg, WPARAM w, LPARAM) {
      std::lock_guard<std::mutex> g(m_);
      seen_.emplace_back(msg, w);
      return true;
    };
  }
  std::vector<std::pair<UINT, WPARAM>> Seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }
  // True once at least n messages have arrived.
  bool WaitFor(size_t n) {
    return Eventually([&] { return Seen().size() >= n; },
                      [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
  }

 private:
  std::mutex m_;
  std::vector<std::pair<UINT, WPARAM>> seen_;
};

// A source fed through a pipe: each byte written is one broadcast of that
// number; a 0 byte finishes the source.
class TPipeSource : public TSystemEventSource {
 public:
  TPipeSource() {
    if (::pipe(fds_) != 0) std::abort();
  }
  ~TPipeSource() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int Fd() const override { return fds_[0]; }
  bool Ready(const TBroadcastSink& send) override {
    unsigned char b = 0;
    // A read failure or a 0 byte returns false, which finishes the source.
    if (::read(fds_[0], &b, 1) != 1 || b == 0) return false;
    send(WM_USER + b, 0, 0);
    return true;
  }
  int WriteEnd() const { return fds_[1]; }

 private:
  int fds_[2];
};

// ASSERT inside a void helper ends only the helper, not the test.
void Write(int fd, unsigned char b) { ASSERT_EQ(::write(fd, &b, 1), 1); }

TEST(SystemEvents, NoSourcesIsNoWatcherAndNoError) {
  std::vector<std::unique_ptr<TSystemEventSource>> none;
  // A null entry is skipped, which leaves nothing to watch.
  none.push_back(nullptr);
  TSystemEvents events(std::move(none));
  EXPECT_EQ(events.SourceCount(), 0u);
}

TEST(SystemEvents, ASourceThatIsFinishedIsDroppedAndTheOthersGoOn) {
  TRecorder rec;
  auto a = std::make_unique<TPipeSource>();
  auto b = std::make_unique<TPipeSource>();
  int fa = a->WriteEnd(), fb = b->WriteEnd();
  std::vector<std::unique_ptr<TSystemEventSource>> sources;
  sources.push_back(std::move(a));
  sources.push_back(std::move(b));
  TSystemEvents events(std::move(sources), rec.Sink());
  EXPECT_EQ(events.SourceCount(), 2u);
  // A 0 byte finishes a only; b keeps delivering.
  Write(fa, 0);
  ASSERT_TRUE(Eventually([&] { return events.SourceCount() == 1; },
                         [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }));
  Write(fb, 7);
  ASSERT_TRUE(rec.WaitFor(1));
  EXPECT_EQ(rec.Seen()[0].first, WM_USER + 7);
}

// The default sink waits for the main thread; stopping from the main thread
// while a broadcast waits there must not hang.
TEST(SystemEvents, StopsWhileABroadcastWaitsForTheMainThread) {
  ASSERT_TRUE(IsMainThread());
  auto src = std::make_unique<TPipeSource>();
  int fd = src->WriteEnd();
  std::vector<std::unique_ptr<TSystemEventSource>> sources;
  sources.push_back(std::move(src));
  // Without a sink the default one is used, which waits for the main thread to take each
  // broadcast.
  auto events = std::make_unique<TSystemEvents>(std::move(sources));
  Write(fd, 1);
  // Gives the watcher time to block in that broadcast before the reset.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  events.reset();  // returns: the test would time out otherwise
  SUCCEED();
}

class PowerEvents : public ::testing::Test {
 protected:
  // Skips when the daemon cannot start. Members are destroyed in reverse order, so the environment
  // variable goes first and the bus goes before its directory.
  void SetUp() override {
    bus_ = std::make_unique<TPrivateBus>(dir_.Path());
    if (!bus_->Ok()) GTEST_SKIP() << "dbus-daemon did not start";
    env_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", bus_->Address());
  }
  TTempDir dir_;
  std::unique_ptr<TPrivateBus> bus_;
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(PowerEvents, SleepWakeAndALowBatteryAreBroadcast) {
  TRecorder rec;
  std::vector<std::unique_ptr<TSystemEventSource>> sources;
  sources.push_back(OpenPowerEvents());
  ASSERT_NE(sources[0], nullptr);
  TSystemEvents events(std::move(sources), rec.Sink());
  bus_->PrepareForSleep(true);
  bus_->PrepareForSleep(false);
  bus_->WarningLevel(3);
  bus_->WarningLevel(4, "/org/freedesktop/UPower/devices/battery_BAT1");  // not the machine's
  // Levels 3, 4 and 5 count as low here and 1 clears it. A repeat while still low and a warning
  // for another device add nothing.
  bus_->WarningLevel(4);  // still low: said once
  bus_->WarningLevel(1);
  bus_->WarningLevel(5);  // low again after it cleared
  ASSERT_TRUE(rec.WaitFor(5));
  // Leaves time for any message beyond the five expected, which the exact comparison would then
  // catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  using P = std::pair<UINT, WPARAM>;
  // Waking yields two broadcasts, automatic resume followed by resume from suspend.
  EXPECT_EQ(rec.Seen(), (std::vector<P>{{WM_POWERBROADCAST, PBT_APMSUSPEND},
                                        {WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC},
                                        {WM_POWERBROADCAST, PBT_APMRESUMESUSPEND},
                                        {WM_POWERBROADCAST, PBT_APMBATTERYLOW},
                                        {WM_POWERBROADCAST, PBT_APMBATTERYLOW}}));
}

TEST_F(PowerEvents, TheBusGoingAwayEndsOnlyTheSource) {
  TRecorder rec;
  std::vector<std::unique_ptr<TSystemEventSource>> sources;
  sources.push_back(OpenPowerEvents());
  ASSERT_NE(sources[0], nullptr);
  TSystemEvents events(std::move(sources), rec.Sink());
  bus_.reset();  // the daemon ends; the process must not
  EXPECT_TRUE(Eventually([&] { return events.SourceCount() == 0; },
                         [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }));
}

TEST(PowerEventsWithoutBus, NoSystemBusIsNoSource) {
  TTempDir dir;
  // A socket path with no daemon behind it makes the source fail to open.
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir / "nobody_listens");
  EXPECT_EQ(OpenPowerEvents(), nullptr);
}

}  // namespace
