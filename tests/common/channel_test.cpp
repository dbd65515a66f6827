// The many-senders/one-receiver channel: delivery and end, release of a replaced receiver, stops
// that end waits, and the bounded form.
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestrin {
namespace {

TEST(Channel, DeliversEverySendersItemsInOrderAndEndsWithTheLastSender) {
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  constexpr int kSenders = 4, kItems = 500;
  {
    std::vector<std::jthread> threads;
    for (int s = 0; s < kSenders; ++s) {
      threads.emplace_back([s, copy = tx] {
        for (int i = 0; i < kItems; ++i) EXPECT_TRUE(copy.send({s, i}));
      });
    }
    tx.reset();
    std::vector<int> next(kSenders, 0);
    while (auto item = rx.recv()) {
      auto [s, i] = *item;
      EXPECT_EQ(i, next[s]) << "sender " << s;
      next[s] = i + 1;
    }
    EXPECT_EQ(next, std::vector<int>(kSenders, kItems));
  }
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, AReplacedOrDestroyedReceiverReleasesItsChannel) {
  auto queued = std::make_shared<int>(0);
  auto [old_tx, rx] = make_channel<std::shared_ptr<int>>();
  EXPECT_TRUE(old_tx.send(queued));
  auto [new_tx, new_rx] = make_channel<std::shared_ptr<int>>();

  rx = std::move(new_rx);
  // The old channel is read by nobody now: its queue is dropped and its senders are refused.
  EXPECT_EQ(queued.use_count(), 1);
  EXPECT_TRUE(old_tx.closed());
  EXPECT_FALSE(old_tx.send(queued));
  EXPECT_FALSE(old_tx.try_send(queued));
  EXPECT_EQ(queued.use_count(), 1);

  EXPECT_FALSE(new_tx.closed());
  EXPECT_TRUE(new_tx.send(queued));
  ASSERT_TRUE(rx.try_recv());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(new_tx.closed());
  EXPECT_FALSE(new_tx.send(queued));
}

TEST(Channel, AStoppedReceiveEndsWhileSendersLive) {
  auto [tx, rx] = make_channel<int>();
  std::stop_source stop;
  std::optional<int> got = 7;
  std::jthread waiter([&] { got = rx.recv(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(tx.closed());

  auto [tx2, rx2] = make_channel<int>();
  EXPECT_TRUE(tx2.send(1));
  // A stop ends a wait; what is queued already is still handed out.
  EXPECT_EQ(rx2.recv(stop.get_token()), 1);
  EXPECT_EQ(rx2.recv(stop.get_token()), std::nullopt);
}

TEST(Channel, BoundedSendWaitsForRoomAndEndsOnStopOrReceiverEnd) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_FALSE(tx.try_send(3)) << "full";

  // A waiting send goes through once the receiver takes an item.
  std::jthread sender([tx = tx] { EXPECT_TRUE(tx.send(3)); });
  EXPECT_EQ(rx.recv(), 1);
  sender.join();
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);

  // Full again: a stop ends the wait and the item is not queued.
  EXPECT_TRUE(tx.send(4));
  EXPECT_TRUE(tx.send(5));
  std::stop_source stop;
  bool stopped_send = true;
  std::jthread stopped([&, tx = tx] { stopped_send = tx.send(6, stop.get_token()); });
  stop.request_stop();
  stopped.join();
  EXPECT_FALSE(stopped_send);

  // The receiver going away also ends the wait.
  bool orphan_send = true;
  std::jthread orphan([&, tx = tx] { orphan_send = tx.send(7); });
  { auto gone = std::move(rx); }
  orphan.join();
  EXPECT_FALSE(orphan_send);
}

}  // namespace
}  // namespace kestrin
