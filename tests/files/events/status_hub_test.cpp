// The file status hub on its own: drop-oldest queues, the per-user replay,
// several subscriptions of one user, canonical user ids and the events it
// refuses.
#include "files/events/status_hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using files::FileStatusEvent;

// Numbered events are published to one user and drained by name, so a lost, repeated or misplaced
// event shows up as a list that differs from the expected one. The id is already trimmed and in
// lower case, so it serves both for publishing and for looking up Retained and Subscriptions.
constexpr std::string_view kUser = "018f3abc-def0-7abc-9def-0123456789ab";

// Adding n to a twelve-digit base keeps the last group of the id twelve digits long: n = 7 gives
// 100000000007. event_type is left unset here, so a type seen later was filled in by the hub.
FileStatusEvent Event(int n, std::string status = "ready") {
  return {.file_uuid = "018f3abc-def0-7abc-9def-" + std::to_string(100000000000 + n),
          .status = std::move(status),
          .name = "file " + std::to_string(n) + ".txt",
          .updated_at = "2026-12-17T08:00:00Z"};
}

// Drains the queue, so a second call on the same subscription gives only what arrived in between.
std::vector<std::string> Names(files::StatusSubscription& sub) {
  std::vector<std::string> out;
  while (auto e = sub.TryReceive()) out.push_back(e->name);
  return out;
}

// Half-open, like the publishing loops: Range(6, 10) names files 6 to 9.
std::vector<std::string> Range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("file " + std::to_string(i) + ".txt");
  return out;
}

TEST(FileStatusHub, LimitsFollowTheBuffer) {
  // Zero and negative buffers fall back to 32. The replay limit is four times the queue but not
  // below 32: 64 gives 256, while 4 would give 16 and is raised to 32.
  for (auto [buffer, queue, replay] : {std::tuple{64, 64u, 256u}, {0, 32u, 128u}, {-3, 32u, 128u}, {4, 4u, 32u}}) {
    SCOPED_TRACE(buffer);
    files::Hub hub(buffer);
    EXPECT_EQ(hub.Buffer(), queue);
    EXPECT_EQ(hub.ReplayLimit(), replay);
  }
}

TEST(FileStatusHub, AFullQueueDropsItsOldestEventAndPutsNeverWait) {
  files::Hub hub(4);
  auto sub = hub.Subscribe(kUser);
  ASSERT_TRUE(sub);
  // The return value counts subscriptions reached. It stays 1 once the queue is full, because the
  // event dropped is an older one: ten events in a queue of four leave 6 to 9.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(hub.PublishToUsers({std::string(kUser)}, Event(i)), 1);
  EXPECT_EQ(Names(**sub), Range(6, 10));
}

TEST(FileStatusHub, ANewSubscriptionFindsTheNewestRetainedEventsOldestFirst) {
  files::Hub hub(files::kFileStatusHubBuffer);
  // Nobody listens yet, so the count is 0, but the events are still retained. With a limit of 256,
  // the first 44 of 300 fall out and file 44 becomes the oldest.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(hub.PublishToUsers({std::string(kUser)}, Event(i)), 0);
  auto retained = hub.Retained(kUser);
  ASSERT_EQ(retained.size(), 256u);
  EXPECT_EQ(retained.front().name, "file 44.txt");
  EXPECT_EQ(retained.front().event_type, "file_status_changed");

  auto first = hub.Subscribe(kUser);
  auto second = hub.Subscribe(kUser);
  ASSERT_TRUE(first && second);
  // The replay must fit the subscription's own queue of 64, so it starts at 300 - 64 = 236
  // although 256 events are retained.
  EXPECT_EQ(Names(**first), Range(236, 300));
  EXPECT_EQ(Names(**second), Range(236, 300));  // the replay list is not consumed
  EXPECT_EQ(hub.Retained(kUser).size(), 256u);
}

TEST(FileStatusHub, EverySubscriptionOfAUserGetsEveryEventUntilItCloses) {
  files::Hub hub(64);
  auto a = hub.Subscribe(kUser);
  auto b = hub.Subscribe(kUser);
  auto other = hub.Subscribe("018f3abc-def0-7abc-9def-ffffffffffff");
  ASSERT_TRUE(a && b && other);
  std::atomic<int> notified{0};
  (*a)->SetNotify([&] { ++notified; });
  EXPECT_EQ(hub.Subscriptions(kUser), 2u);
  EXPECT_EQ(hub.PublishToUsers({std::string(kUser)}, Event(1)), 2);
  // Checked right after publishing, so the callback must have run before PublishToUsers returns.
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(Names(**a), Range(1, 2));
  EXPECT_EQ(Names(**b), Range(1, 2));
  EXPECT_TRUE(Names(**other).empty());

  (*a)->Close();
  (*a)->Close();  // no further effect
  EXPECT_TRUE((*a)->Done());
  EXPECT_FALSE((*b)->Done());
  EXPECT_EQ(hub.Subscriptions(kUser), 1u);
  // Only b is left to count. The closed subscription neither queues the event nor calls its
  // callback again.
  EXPECT_EQ(hub.PublishToUsers({std::string(kUser)}, Event(2)), 1);
  EXPECT_TRUE(Names(**a).empty());
  EXPECT_EQ(notified, 1);
  (*b)->Close();
  EXPECT_EQ(hub.Subscriptions(kUser), 0u);
  EXPECT_EQ(hub.Retained(kUser).size(), 2u);  // replay lists stay
}

TEST(FileStatusHub, UserIdsAreTrimmedAndLowerCasedAndRepeatsCollapse) {
  files::Hub hub(64);
  auto sub = hub.Subscribe("  018F3ABC-DEF0-7ABC-9DEF-0123456789AB\t");
  ASSERT_TRUE(sub);
  // Two spellings of one id and an empty entry make a single recipient, so the event is queued and
  // retained once.
  EXPECT_EQ(hub.PublishToUsers({" 018F3ABC-DEF0-7ABC-9DEF-0123456789AB ", std::string(kUser), ""}, Event(1)), 1);
  EXPECT_EQ(Names(**sub), Range(1, 2));
  EXPECT_EQ(hub.Retained(kUser).size(), 1u);
  EXPECT_EQ(hub.PublishToUsers({" ", ""}, Event(2)), 0);

  auto blank = hub.Subscribe(" \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "user uuid is required");
}

TEST(FileStatusHub, AnEventWithoutFileOrStatusIsNeitherRetainedNorDelivered) {
  files::Hub hub(64);
  auto sub = hub.Subscribe(kUser);
  ASSERT_TRUE(sub);
  auto no_status = Event(1, "  ");
  auto no_file = Event(2);
  no_file.file_uuid = " ";
  // A subscription is open, so 0 here means the event was refused, not that nobody was listening.
  EXPECT_EQ(hub.PublishToUsers({std::string(kUser)}, no_status), 0);
  EXPECT_EQ(hub.PublishToUsers({std::string(kUser)}, no_file), 0);
  EXPECT_TRUE(Names(**sub).empty());
  EXPECT_TRUE(hub.Retained(kUser).empty());

  auto typed = Event(3);
  typed.event_type = "custom";
  EXPECT_EQ(hub.PublishToUsers({std::string(kUser)}, typed), 1);
  // A type set by the publisher is kept; the default fills in only a missing one.
  EXPECT_EQ((*sub)->TryReceive()->event_type, "custom");
}

TEST(FileStatusHub, ConcurrentPublishersSubscribersAndClosersKeepEachQueueInOrder) {
  files::Hub hub(8);
  std::atomic<bool> stop{false};
  // Subscribing and closing in a loop changes the user's set of subscriptions while the main
  // thread publishes to it.
  std::thread churn([&] {
    while (!stop) {
      auto s = hub.Subscribe(kUser);
      if (s) (*s)->Close();
    }
  });
  auto sub = hub.Subscribe(kUser);
  ASSERT_TRUE(sub);
  int last = -1;
  bool ordered = true;
  for (int i = 0; i < 2000; ++i) {
    hub.PublishToUsers({std::string(kUser)}, Event(i));
    // Draining after each publish keeps the queue of 8 from overflowing, so the last event must
    // arrive as well. The strict comparison with last also catches repeats.
    while (auto e = (*sub)->TryReceive()) {
      // Skips the five characters of "file "; stoi then stops at the dot, so "file 12.txt" gives
      // 12.
      const int n = std::stoi(e->name.substr(5));
      ordered = ordered && n > last;
      last = n;
    }
  }
  stop = true;
  churn.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(last, 1999);
  EXPECT_EQ(hub.Subscriptions(kUser), 1u);
}

}  // namespace
