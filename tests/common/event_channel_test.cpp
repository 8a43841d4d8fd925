/*
 * Posts log events from several threads and drains them with try_take until it comes back empty,
 * then counts calls of a waker to see when the consumer is called. Events of one poster must come
 * out in the order it posted them, while the mix between posters is left open. The kind names are
 * compared with literal texts, so a renamed kind fails here.
 */
#include "common/event_channel.h"

#include <thread>

#include <gtest/gtest.h>

namespace zd {
namespace {

TEST(EventChannel, FifoAcrossThreadsAndKindNames) {
  EventChannel channel;
  EXPECT_FALSE(channel.try_take().has_value());
  std::vector<std::thread> posters;
  posters.reserve(4);
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&channel, t] {
      for (int i = 0; i < 1000; ++i) channel.post(ev::Log{std::to_string(t) + ":" + std::to_string(i)});
    });
  for (auto& p : posters) p.join();
  // next[t] is the number due from poster t: the text "2:17" is right when next[2] is 17. A lost,
  // doubled or swapped event breaks that poster's count.
  std::vector<int> next(4, 0);
  int total = 0;
  while (auto event = channel.try_take()) {
    const auto& log = std::get<ev::Log>(*event);
    const auto t = static_cast<std::size_t>(log.text[0] - '0');
    EXPECT_EQ(log.text, std::to_string(t) + ":" + std::to_string(next[t]));  // each poster's order is kept
    ++next[t];
    ++total;
  }
  EXPECT_EQ(total, 4000);

  const struct {
    Event event;
    std::string_view kind;
  } kinds[] = {{ev::PairCode{"012345"}, "pair_code"},
               {ev::ExternalQuit{}, "external_quit"},
               {ev::ReceivedFile{}, "received_file"},
               {ev::PingSent{"x", 3}, "ping_sent"},
               {ev::PreflightOk{}, "preflight_ok"},
               {ev::PairCodeLocked{"012345"}, "pair_code_locked"},
               {ev::IncomingFailed{"a", "b"}, "incoming_failed"}};
  for (const auto& k : kinds) EXPECT_EQ(kind_of(k.event), k.kind);
}

TEST(EventChannel, WakesItsConsumerOnlyWhenTheEmptyChannelGetsAnEvent) {
  EventChannel channel;
  channel.post(ev::Log{"vorher"});
  int wakes = 0;
  channel.set_waker([&wakes] { ++wakes; });
  EXPECT_EQ(wakes, 1);  // an event already waits: the consumer wakes at once
  channel.post(ev::Log{"dazu"});
  EXPECT_EQ(wakes, 1);  // the consumer is awake already and takes it in the same run
  while (channel.try_take()) {
  }
  channel.post(ev::Log{"neu"});
  EXPECT_EQ(wakes, 2);
  channel.try_take();
  std::thread([&channel] { channel.post(ev::Log{"anderer Thread"}); }).join();
  EXPECT_EQ(wakes, 3);  // from any thread

  channel.try_take();
  // An empty function takes the waker away; the post below still queues its event.
  channel.set_waker({});
  channel.post(ev::Log{"ohne Verbraucher"});
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(channel.size(), 1u);
}

}  // namespace
}  // namespace zd
