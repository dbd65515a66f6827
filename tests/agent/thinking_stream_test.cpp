/*
 * Follows streamed reply fragments from the scan that cuts out a thinking block, through the
 * accumulator that decides per message whether there is something new to show, to the loop that
 * reads a channel and hands updates to a sink or to the preview sockets. The accumulator is also
 * held against Rescanning, a slower model that joins and scans the whole text at every chunk. The
 * loop runs until its channel is closed, so tests that call it on their own thread queue their
 * messages and reset the sender first. The others give it a consumer thread, which they join
 * before the final comparison.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/actions/thinking/stream.hpp"
#include "common/logging.hpp"
#include "preview_ws/preview_ws.hpp"

namespace kestrin::agent::actions::thinking {
namespace {

// Text that could still turn into the closing tag is withheld until more input decides, so a
// reader is not shown half a tag. A less-than sign followed by b cannot become one and is shown.
// The first closing tag ends the block, and whitespace inside it is kept.
TEST(ExtractStreamingThinking, HoldsBackPartialClosingTags) {
  struct Case {
    std::string text;
    std::optional<StreamingThinking> want;
  };
  const Case cases[] = {
      {"no tag", std::nullopt},
      {"<thinking", std::nullopt},
      {"<thinking>", StreamingThinking{"", false}},
      {"<thinking>abc</thin", StreamingThinking{"abc", false}},
      {"<thinking>abc<", StreamingThinking{"abc", false}},
      {"<thinking>abc</thinking", StreamingThinking{"abc", false}},
      {"<thinking>a<b", StreamingThinking{"a<b", false}},
      {"x<thinking> a \n</thinking> tail</thinking>", StreamingThinking{" a \n", true}},
      {"<thinking></thinking>", StreamingThinking{"", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_streaming_thinking(c.text), c.want) << c.text;
}

// One update as a test saw it, with its own copy of the text, so that it stays valid while the
// accumulator moves on.
struct Sent {
  std::string text;
  bool done;
  bool operator==(const Sent&) const = default;
};

// Applies the messages in order and keeps just the updates that came back. The accumulator is
// passed by reference and keeps its state, so a test can call this again to continue the same
// stream.
std::vector<Sent> feed(ThinkingAccumulator& acc, const std::vector<ThinkingStreamMessage>& ms) {
  std::vector<Sent> out;
  for (const auto& m : ms) {
    if (auto u = acc.apply_message(m)) out.push_back({std::string(u->text), u->done});
  }
  return out;
}

TEST(ThinkingAccumulator, SendsOnlyWhenTheTextGrowsOrCloses) {
  ThinkingAccumulator acc;
  // The bare opening tag sends nothing, as its text is still empty. The three pieces of the
  // closing tag add no text; the last of them sends abc again, now as done. After that, even a
  // second opening tag is ignored.
  EXPECT_EQ(feed(acc, {Reset{}, Chunk{"<thinking>"}, Chunk{"abc"}, Chunk{"</thi"}, Chunk{"nk"},
                       Chunk{"ing>"}, Chunk{"after"}, Chunk{"<thinking>second"}}),
            (std::vector<Sent>{{"abc", false}, {"abc", true}}));

  ThinkingAccumulator empty;
  EXPECT_EQ(feed(empty, {Chunk{"<thinking>"}}), std::vector<Sent>{});
  // Closing counts as news even when the text is empty and has not grown.
  EXPECT_EQ(feed(empty, {Chunk{"</thinking>"}}), (std::vector<Sent>{{"", true}}));

  // A retried attempt starts over: the next text may be shorter.
  ThinkingAccumulator retry;
  EXPECT_EQ(feed(retry, {Chunk{"<thinking>long text"}, Reset{}, Chunk{"<thinking>ab"}}),
            (std::vector<Sent>{{"long text", false}, {"ab", false}}));

  // A continuation keeps the committed text: the closed block shows again, as closed.
  ThinkingAccumulator cont;
  EXPECT_EQ(feed(cont, {Chunk{"<thinking>t</thinking>x"}, Commit{}, Reset{}, Chunk{"more"}}),
            (std::vector<Sent>{{"t", true}, {"t", true}}));

  // A tag cut by a Reset is forgotten; one wholly inside the committed text is kept.
  ThinkingAccumulator cut;
  // The first chunk after the commit completes the tag as pre, then the opening tag, then lost.
  // The reset drops that chunk but not the committed half tag, so the next chunk completes it
  // again and yields kept alone.
  EXPECT_EQ(
      feed(cut, {Chunk{"pre<think"}, Commit{}, Chunk{"ing>lost"}, Reset{}, Chunk{"ing>kept"}}),
      (std::vector<Sent>{{"lost", false}, {"kept", false}}));
}

// The rule as stated on the whole text: join, rescan, compare with what was sent.
class Rescanning {
 public:
  std::optional<Sent> apply(const ThinkingStreamMessage& m) {
    if (std::holds_alternative<Reset>(m)) {
      // Committed text survives a reset. The sent length must go back to zero, or a shorter retry
      // would be taken for text already shown.
      current_.clear();
      sent_len_ = 0;
      closed_ = false;
      return std::nullopt;
    }
    if (std::holds_alternative<Commit>(m)) {
      // The joined text is the same before and after a commit, so the sent length and the closed
      // flag stay as they are.
      committed_ += current_;
      current_.clear();
      return std::nullopt;
    }
    if (closed_) return std::nullopt;
    current_ += std::get<Chunk>(m).text;
    std::string joined = committed_ + current_;
    auto e = extract_streaming_thinking(joined);
    // An open block is reported only when longer than what was sent. A closed one is reported at
    // any length, and the closed flag then silences further chunks until a reset.
    if (!e || (!e->done && e->content.size() <= sent_len_)) return std::nullopt;
    sent_len_ = e->content.size();
    closed_ = e->done;
    return Sent{std::string(e->content), e->done};
  }

 private:
  std::string committed_, current_;
  std::size_t sent_len_ = 0;
  bool closed_ = false;
};

// Cuts the text into chunks of 1 to max_piece bytes, which may split a multi-byte character.
// max_piece must be at least 1. The last draw may reach past the end, where substr shortens the
// piece and the loop stops.
std::vector<ThinkingStreamMessage> split(std::string_view text, std::mt19937& rng,
                                         std::size_t max_piece) {
  std::vector<ThinkingStreamMessage> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = std::uniform_int_distribution<std::size_t>(1, max_piece)(rng);
    out.push_back(Chunk{std::string(text.substr(i, n))});
    i += n;
  }
  return out;
}

// Fragments change how many updates are sent, so only the final state and the last update are
// compared. The second reply has a false start of each tag: the broken closing tag stays in the
// text, giving abc followed by that fragment.
TEST(ThinkingAccumulator, OneByteAtATimeGivesTheSameAsWholeChunks) {
  const std::string replies[] = {
      "<thinking>Let me look at the <data> first.\nThen é and ✓.</thinking>\n<done/>",
      "intro <thin<thinking>abc</thinki</thinking>",
      "<thinking>unterminated and long </thinkin",
      "no thinking here at all",
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply);
    ThinkingAccumulator whole;
    auto w = feed(whole, {Chunk{reply}});
    ThinkingAccumulator bytes;
    std::vector<ThinkingStreamMessage> ones;
    for (char c : reply) ones.push_back(Chunk{std::string(1, c)});
    auto b = feed(bytes, ones);
    ASSERT_EQ(whole.current(), bytes.current());
    ASSERT_EQ(whole.current(), extract_streaming_thinking(reply));
    // The last thing shown is the same, whatever the fragments.
    ASSERT_EQ(w.empty(), b.empty());
    if (!w.empty()) {
      EXPECT_EQ(w.back(), b.back());
    }
  }
}

TEST(ThinkingAccumulator, MatchesTheRescanningRuleUnderRandomFragmentsResetsAndCommits) {
  // A fixed seed repeats the same sequence of messages with the same standard library, so a
  // reported round and message can be found again.
  std::mt19937 rng(12345);
  const std::string pieces[] = {"<thinking>", "</thinking>", "<thin", "king>", "</",
                                "é",          "text ",       "\n",    "<",     "</thinking"};
  for (int round = 0; round < 300; ++round) {
    std::vector<ThinkingStreamMessage> ms;
    int n = std::uniform_int_distribution<int>(1, 30)(rng);
    for (int i = 0; i < n; ++i) {
      // One draw in twenty is a reset and one a commit; the other eighteen add text made of one to
      // three pieces.
      int r = std::uniform_int_distribution<int>(0, 19)(rng);
      if (r == 0) {
        ms.emplace_back(std::in_place_type<Reset>);
      } else if (r == 1) {
        ms.emplace_back(std::in_place_type<Commit>);
      } else {
        std::string s;
        int k = std::uniform_int_distribution<int>(1, 3)(rng);
        // The upper bound 9 is the last index of pieces and must follow its size. Neighbouring
        // pieces can form a tag together, such as the two halves of the opening one.
        for (int j = 0; j < k; ++j) s += pieces[std::uniform_int_distribution<int>(0, 9)(rng)];
        for (auto& c : split(s, rng, 4)) ms.push_back(std::move(c));
      }
    }
    ThinkingAccumulator acc;
    Rescanning ref;
    for (std::size_t i = 0; i < ms.size(); ++i) {
      auto got = acc.apply_message(ms[i]);
      auto want = ref.apply(ms[i]);
      // Both sides must agree on every message, not just at the end. Once presence is equal,
      // checking got is enough to read want as well.
      ASSERT_EQ(got.has_value(), want.has_value()) << "round " << round << " message " << i;
      if (got) {
        ASSERT_EQ(std::string(got->text), want->text) << "round " << round << " message " << i;
        ASSERT_EQ(got->done, want->done);
      }
    }
  }
}

struct Recorder {
  std::vector<Sent> sent;
  std::vector<std::string> sessions;
  // The callback holds a pointer to this recorder, which must therefore outlive the stream run.
  // Nothing is locked, so the vectors are read after the run returns or its thread is joined.
  ThinkingBroadcast sink() {
    return [this](std::string_view session, std::string_view text, bool done) {
      sessions.emplace_back(session);
      sent.push_back({std::string(text), done});
    };
  }
};

TEST(RunThinkingStream, CoalescesQueuedFragmentsAndLogs) {
  log::CaptureSink logs;
  Recorder rec;
  auto [tx, rx] = thinking_channel();
  tx.send(Reset{});
  for (char c : std::string("<thinking>\xC3\xA9</thinking> rest"))
    tx.send(Chunk{std::string(1, c)});
  // Dropping the sender closes the channel. The run below is on this same thread and would
  // otherwise wait for more input without end.
  tx.reset();
  run_thinking_stream("s-1", std::move(rx), rec.sink());
  EXPECT_EQ(rec.sent, (std::vector<Sent>{{"\xC3\xA9", true}}));
  EXPECT_EQ(rec.sessions, (std::vector<std::string>{"s-1"}));
  const char* target = "kestrin::agent::actions::thinking::stream";
  EXPECT_EQ(logs.count("[host-agent] [thinking-stream] time-to-first-token: "), 0u)
      << "the first awaited message was a Reset, the chunks were taken without waiting";
  EXPECT_TRUE(logs.contains("thinking complete: ", target));
  // The length counts bytes: the one accented letter takes two in UTF-8.
  EXPECT_TRUE(logs.contains(", 2 chars (session s-1)", target));
}

TEST(RunThinkingStream, OpenBlockAtTheEndIsSentOnceMoreAsDone) {
  log::CaptureSink logs;
  Recorder rec;
  auto [tx, rx] = thinking_channel();
  // The receiver is moved into the closure, and mutable lets the body move it on into the run.
  std::thread consumer([&rec, rx = std::move(rx)]() mutable {
    run_thinking_stream("s-2", std::move(rx), rec.sink());
  });
  tx.send(Chunk{"<thinking>partial"});
  tx.reset();
  consumer.join();
  ASSERT_FALSE(rec.sent.empty());
  EXPECT_EQ(rec.sent.back(), (Sent{"partial", true}));
  EXPECT_EQ(rec.sent.front(), (Sent{"partial", false}));
  EXPECT_EQ(logs.count("time-to-first-token: "), 1u);
  EXPECT_EQ(logs.count("thinking complete"), 0u);

  Recorder none;
  auto [tx2, rx2] = thinking_channel();
  // The block opens but has no text, and the partial closing tag is held back, so the end of the
  // stream has nothing to send as done.
  tx2.send(Chunk{"before <thinking>"});
  tx2.send(Chunk{"</thin"});
  tx2.reset();
  run_thinking_stream("s-3", std::move(rx2), none.sink());
  EXPECT_TRUE(none.sent.empty());
}

TEST(RunThinkingStream, HeldBackTextGoesOutWhenItsIntervalEndsWithoutFurtherInput) {
  std::mutex mu;
  std::condition_variable seen;
  std::vector<Sent> sent;
  auto [tx, rx] = thinking_channel();
  std::thread consumer([&, rx = std::move(rx)]() mutable {
    run_thinking_stream(
        "s-4", std::move(rx),
        [&](std::string_view, std::string_view text, bool done) {
          std::lock_guard lock(mu);
          sent.push_back({std::string(text), done});
          seen.notify_all();
        },
        std::chrono::milliseconds(100));
  });
  // Waits until at least n updates have arrived, or gives up after ten seconds. The count is
  // tested under the lock before waiting, so an update that came earlier is not missed.
  auto wait_for = [&](size_t n) {
    std::unique_lock lock(mu);
    return seen.wait_for(lock, std::chrono::seconds(10), [&] { return sent.size() >= n; });
  };
  tx.send(Chunk{"<thinking>a"});
  ASSERT_TRUE(wait_for(1));
  // Within the interval: joined, and sent once it is over while the sender is still open.
  tx.send(Chunk{"b"});
  tx.send(Chunk{"c</thinking>"});
  // The sender stays open during this wait, so the second update cannot come from the end of the
  // stream. The result is checked after the join, once the thread has finished.
  const bool second = wait_for(2);
  tx.reset();
  consumer.join();
  ASSERT_TRUE(second);
  EXPECT_EQ(sent, (std::vector<Sent>{{"a", false}, {"abc", true}}));
}

class RecordingSocket : public preview_ws::PreviewSocket {
 public:
  explicit RecordingSocket(uint64_t id) : id_(id) {}
  uint64_t id() const override { return id_; }
  // Reports success for each text and stores it. The list has no lock; the test reads it after the
  // run has returned.
  std::expected<void, std::string> send_text(std::string text) override {
    texts.push_back(std::move(text));
    return {};
  }
  void close() override {}
  std::vector<std::string> texts;

 private:
  uint64_t id_;
};

TEST(RunThinkingStream, ReachesPreviewSocketsAsThinkingDelta) {
  // The running backend's socket list, stood in for by a private one.
  auto sockets = std::make_shared<preview_ws::PreviewSocketList>();
  auto installed = preview_ws::install_preview_sockets(sockets);
  ASSERT_TRUE(installed);
  auto socket = std::make_shared<RecordingSocket>(987654);
  sockets->add(socket);
  auto [tx, rx] = thinking_channel();
  tx.send(Chunk{"<thinking>say \"hi\"\n</thinking>"});
  tx.reset();
  // With no sink given, updates go to the installed socket list, so the list and its socket must
  // be in place before this call.
  run_thinking_stream("sess", std::move(rx));
  // The message is compared as exact text: keys in alphabetical order, quotes and the newline
  // escaped. The input was all queued beforehand, so one message carries it.
  EXPECT_EQ(
      socket->texts,
      (std::vector<std::string>{
          R"({"done":true,"event":"thinking/delta","session_id":"sess","text":"say \"hi\"\n"})"}));
}

// The receiver is moved into a variable whose block ends at once, which destroys it while the
// sender lives on. A copied sender must cope as well. Reaching the end is the whole result.
TEST(ThinkingChannel, SendAfterReceiverIsGoneIsDropped) {
  auto [tx, rx] = thinking_channel();
  { auto gone = std::move(rx); }
  tx.send(Chunk{"x"});  // must neither block nor crash
  auto copy = tx;
  copy.send(Commit{});
  SUCCEED();
}

}  // namespace
}  // namespace kestrin::agent::actions::thinking
