#include "ladderline/udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/udp_pair.hpp"

namespace ladderline::udp_batch {
namespace {

std::string text(Datagram d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// --- GRO trains ---

TEST(QuicUdpSegments, SplitsAtTheSegmentSizeAndKeepsAShortLastOne) {
  struct Case {
    std::size_t size;
    std::size_t segment;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {3'500, 1'000, {1'000, 1'000, 1'000, 500}},  // short last segment
      {3'000, 1'000, {1'000, 1'000, 1'000}},       // exact multiple: no empty tail
      {1'001, 1'000, {1'000, 1}},
      {1'000, 1'000, {1'000}},  // one segment
      {700, 1'000, {700}},      // shorter than a segment
      {1'200, 0, {1'200}},      // not coalesced
      {0, 0, {0}},              // an empty datagram is still one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, segment " << c.segment);
    std::vector<std::uint8_t> buffer(c.size);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i % 251);
    std::vector<std::size_t> sizes;
    const std::uint8_t* next = buffer.data();
    for_each_segment(Datagram(buffer), c.segment, [&](Datagram d) {
      EXPECT_EQ(d.data(), next);  // in order, back to back, nothing skipped or repeated
      next = d.data() + d.size();
      sizes.push_back(d.size());
    });
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(next, buffer.data() + buffer.size());
  }
}

// --- the drain ---

// A socket that plays a script: each step brings datagrams or fails with an errno.
struct Scripted {
  struct Step {
    std::vector<std::string> datagrams;
    int error = 0;
  };
  std::deque<Step> steps;
  std::vector<std::string> delivered;

  std::expected<std::size_t, std::error_code> read_batch() {
    if (steps.empty()) return std::unexpected(std::error_code(EAGAIN, std::system_category()));
    auto step = std::move(steps.front());
    steps.pop_front();
    if (step.error != 0)
      return std::unexpected(std::error_code(step.error, std::system_category()));
    for (auto& d : step.datagrams) delivered.push_back(std::move(d));
    return step.datagrams.size();
  }
};

TEST(QuicUdpDrain, EndsOnEmptyErrorOrBudgetAndKeepsWhatCameBefore) {
  using Step = Scripted::Step;
  struct Case {
    std::string name;
    std::vector<Step> script;
    std::size_t max_calls;
    std::vector<std::string> delivered;
    bool emptied;
    int error;
  };
  const Case cases[] = {
      {"an error ends the drain after the batches before it",
       {{{"a", "b", "c"}}, {{}, EBADF}, {{"d"}}},
       8,
       {"a", "b", "c"},
       false,
       EBADF},
      {"a refused echo is skipped",
       {{{"a"}}, {{}, ECONNREFUSED}, {{"b", "c"}}},
       8,
       {"a", "b", "c"},
       true,
       0},
      {"an interrupted call is tried again", {{{}, EINTR}, {{"a"}}}, 8, {"a"}, true, 0},
      {"the budget ends a socket that never empties",
       {{{"a"}}, {{"b"}}, {{"c"}}, {{"d"}}},
       3,
       {"a", "b", "c"},
       false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted socket{{c.script.begin(), c.script.end()}, {}};
    const auto drained = drain([&] { return socket.read_batch(); }, c.max_calls);
    EXPECT_EQ(socket.delivered, c.delivered);
    EXPECT_EQ(drained.emptied, c.emptied);
    EXPECT_EQ(drained.error.value(), c.error);
  }
}

// --- a real socket on loopback ---

// Everything the socket holds, read through `reader`; also how many datagrams the first call
// brought.
std::vector<std::string> read_all(Reader& reader, std::size_t* first_batch = nullptr) {
  std::vector<std::string> out;
  bool first = true;
  const auto drained = drain(
      [&] {
        auto got = reader.read_batch([&](Datagram d) { out.push_back(text(d)); });
        if (first && first_batch != nullptr) *first_batch = out.size();
        first = false;
        return got;
      },
      1'000);
  EXPECT_TRUE(drained.emptied);
  EXPECT_FALSE(drained.error) << drained.error.message();
  return out;
}

const Reader::Gro kGroModes[] = {Reader::Gro::Try, Reader::Gro::Off};

TEST(QuicUdpReader, DatagramsArriveWholeAndInOrderManyPerCall) {
  // More than one call's worth, of mixed sizes, an empty one among them.
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < Reader::kSlots + 9; ++i)
    sent.push_back(std::to_string(i) + std::string((i * 97) % 1'400, 'a' + i % 26));
  sent[5].clear();
  for (const auto gro : kGroModes) {
    SCOPED_TRACE(gro == Reader::Gro::Try ? "GRO asked for" : "GRO off");
    test_support::UdpPair pair;
    Reader reader(pair.receiver(), gro);
    for (const auto& d : sent)
      ASSERT_EQ(::send(pair.sender(), d.data(), d.size(), 0), ssize_t(d.size()));
    std::size_t first_batch = 0;
    EXPECT_EQ(read_all(reader, &first_batch), sent);
    EXPECT_EQ(first_batch, Reader::kSlots);
  }
}

// A refused echo pending beside queued datagrams: the kernel reports it first, and the drain
// goes on to the datagrams rather than losing the connection or them.
TEST(QuicUdpReader, RefusedEchoBesideQueuedDatagramsLosesNothing) {
  test_support::UdpPair pair;
  Reader reader(pair.receiver());
  const std::vector<std::string> sent = {"one", "two"};
  for (const auto& d : sent)
    ASSERT_EQ(::send(pair.sender(), d.data(), d.size(), 0), ssize_t(d.size()));
  pair.close_sender();
  ASSERT_EQ(::send(pair.receiver(), "x", 1, 0), 1);
  pollfd p{pair.receiver(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1'000), 1);
  if ((p.revents & POLLERR) == 0) GTEST_SKIP() << "no ICMP echo came back";
  EXPECT_EQ(read_all(reader), sent);
}

// A sender with UDP GSO hands loopback one train: a GRO reader gets it whole with the segment
// size, a plain reader gets it cut up by the kernel; both must see the same datagrams.
TEST(QuicUdpReader, GsoTrainReadsAsItsDatagramsWithOrWithoutGro) {
  constexpr int kSegment = 1'000;
  std::string train;
  for (int i = 0; i < 3; ++i) train += std::string(kSegment, static_cast<char>('a' + i));
  train += std::string(kSegment / 2, 'z');
  const std::vector<std::string> expected = {train.substr(0, 1'000), train.substr(1'000, 1'000),
                                             train.substr(2'000, 1'000), train.substr(3'000)};
  for (const auto gro : kGroModes) {
    SCOPED_TRACE(gro == Reader::Gro::Try ? "GRO asked for" : "GRO off");
    test_support::UdpPair pair;
    if (::setsockopt(pair.sender(), IPPROTO_UDP, UDP_SEGMENT, &kSegment, sizeof kSegment) != 0)
      GTEST_SKIP() << "no UDP GSO here: " << std::strerror(errno);
    Reader reader(pair.receiver(), gro);
    if (gro == Reader::Gro::Try && !reader.gro()) GTEST_SKIP() << "no UDP GRO here";
    ASSERT_EQ(::send(pair.sender(), train.data(), train.size(), 0), ssize_t(train.size()));
    EXPECT_EQ(read_all(reader), expected);
  }
}

}  // namespace
}  // namespace ladderline::udp_batch
