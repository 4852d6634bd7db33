/*
 * Checks two incremental readers, one for a length-prefixed message and one for a reply line ended
 * by a line feed, without any network. Table-driven cases go through for_every_split, which feeds
 * a fresh copy of the reader in different piece sizes and then hands it, with the count of bytes
 * it took, to the case's check. That count matters as much as the state, since bytes beyond the
 * message or line must stay with the caller. A separate test follows wanted() step by step.
 */
#include "ladderline/quic_framing.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ladderline::quic_framing {
namespace {

// Most significant byte first, so be32(20) is 00 00 00 14. The braces build the string from a list
// of characters, which keeps zero bytes and makes the result four bytes long for every n.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// Every case is read whole, byte by byte, and split in two at every position: the outcome and
// the number of bytes taken never depend on how the stream's bytes arrive.
template <typename Reader, typename Check>
void for_every_split(const std::string& bytes, const Reader& fresh, const Check& check) {
  // A 7-byte input gives 8 runs: one whole, one of seven single bytes and six two-part splits.
  // Empty input still gives one run with a single piece of size 0, so feed() is called once and
  // pieces.front() exists.
  std::vector<std::vector<std::size_t>> splits;
  splits.push_back({bytes.size()});
  if (bytes.size() > 1) splits.push_back(std::vector<std::size_t>(bytes.size(), 1));
  for (std::size_t at = 1; at < bytes.size(); ++at) splits.push_back({at, bytes.size() - at});
  for (const auto& pieces : splits) {
    SCOPED_TRACE(::testing::Message() << pieces.size() << " pieces, first " << pieces.front());
    // The copy keeps state from one split out of the next.
    Reader reader = fresh;
    std::size_t offered = 0;
    std::size_t taken = 0;
    for (const auto size : pieces) {
      // Offer what has not been taken yet, as a transport's buffer would.
      offered += size;
      // Bytes the reader refused are offered again along with the new ones. With a 7-byte message
      // in 10 bytes split 8 and 2, the first call takes 7 and the second is offered 3 and must
      // take 0. The subtraction relies on feed() returning no more than it was given.
      taken += reader.feed(std::string_view(bytes).substr(taken, offered - taken));
    }
    check(reader, taken);
  }
}

TEST(StreamMessageReader, ReadsOneLengthPrefixedMessageAndNothingAfterIt) {
  constexpr std::uint32_t kMax = 10;
  struct Case {
    std::string name;
    std::string bytes;
    StreamMessageReader::State state;
    std::size_t taken;
    std::string payload;  // when Complete
  };
  using State = StreamMessageReader::State;
  // The expected count is the 4 prefix bytes plus the payload bytes consumed: 4 + 3 = 7 for "abc",
  // and 4 + 2 = 6 for the short payload, whose partial bytes are taken before the message is
  // complete. A length above the maximum ends reading at 4, before any payload. The two zero bytes
  // need an explicit size, because a plain literal would end at the first one.
  const std::vector<Case> cases = {
      {"a message", be32(3) + "abc", State::Complete, 7, "abc"},
      {"what follows stays unread", be32(3) + "abcdef", State::Complete, 7, "abc"},
      {"empty message", be32(0) + "x", State::Complete, 4, ""},
      {"the largest", be32(kMax) + std::string(kMax, 'm'), State::Complete, 4 + kMax,
       std::string(kMax, 'm')},
      {"one above the largest", be32(kMax + 1) + "abc", State::TooLarge, 4, ""},
      {"no length can be too large to read", be32(0xffffffff), State::TooLarge, 4, ""},
      {"short length", std::string("\0\0", 2), State::Length, 2, ""},
      {"short payload", be32(5) + "ab", State::Payload, 6, ""},
      {"nothing", "", State::Length, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for_every_split(c.bytes, StreamMessageReader(kMax),
                    [&](StreamMessageReader& reader, std::size_t taken) {
                      EXPECT_EQ(reader.state(), c.state);
                      EXPECT_EQ(taken, c.taken);
                      if (c.state == State::Complete) {
                        EXPECT_EQ(reader.payload(), c.payload);
                      }
                      // Both are final states, so the reader must ask for nothing more, even when
                      // a refused length announced a payload.
                      if (c.state == State::Complete || c.state == State::TooLarge) {
                        EXPECT_EQ(reader.wanted(), 0u);
                      }
                    });
  }
}

// Follows one prefix cut after its first byte: wanted() goes from 4 to 3, then jumps to 20 once
// the length is known.
TEST(StreamMessageReader, WantsTheLengthThenThePayloadWhole) {
  StreamMessageReader reader(100);
  EXPECT_EQ(reader.wanted(), 4u);
  EXPECT_EQ(reader.feed(be32(20).substr(0, 1)), 1u);
  EXPECT_EQ(reader.wanted(), 3u);
  EXPECT_EQ(reader.feed(be32(20).substr(1)), 3u);
  EXPECT_EQ(reader.length(), 20u);
  EXPECT_EQ(reader.wanted(), 20u);
}

// The bound counts the line without its line feed: 8 characters plus the feed are accepted and 9
// bytes taken. With 9 characters the reader gives up at the ninth, also 9 bytes, and leaves the
// line feed unread.
TEST(ReplyLineReader, TakesTheFirstLineWithinItsBound) {
  constexpr std::size_t kMax = 8;
  struct Case {
    std::string name;
    std::string bytes;
    ReplyLineReader::State state;
    std::size_t taken;
    std::optional<std::string> line;  // the result once not Reading; empty: its error
    std::string error;
  };
  using State = ReplyLineReader::State;
  // Lines with bad UTF-8 still end as Complete; only result() reports the error, with the
  // zero-based index where the bad sequence starts. In the cut case that is index 1, the lead byte
  // c3, since a line feed cannot continue it.
  const std::vector<Case> cases = {
      {"a line", "\"ok\"\nrest", State::Complete, 5, "\"ok\"", ""},
      {"carriage return kept", "ok\r\n", State::Complete, 4, "ok\r", ""},
      {"empty line", "\n", State::Complete, 1, "", ""},
      {"exactly the bound", std::string(kMax, 'a') + "\n", State::Complete, kMax + 1,
       std::string(kMax, 'a'), ""},
      {"one above the bound", std::string(kMax + 1, 'a') + "\n", State::TooLarge, kMax + 1,
       std::nullopt, "Response too large"},
      {"not utf-8", "ab\xff\n", State::Complete, 4, std::nullopt,
       "invalid utf-8 sequence from index 2"},
      {"cut utf-8", "a\xc3\n", State::Complete, 3, std::nullopt,
       "invalid utf-8 sequence from index 1"},
      {"no line feed yet", "\"ok\"", State::Reading, 4, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for_every_split(c.bytes, ReplyLineReader(kMax),
                    [&](ReplyLineReader& reader, std::size_t taken) {
                      EXPECT_EQ(reader.state(), c.state);
                      EXPECT_EQ(taken, c.taken);
                      if (c.state == State::Reading) return;
                      const auto result = reader.result();
                      if (c.line) {
                        // A failed assertion leaves only this lambda, which prevents reading a
                        // missing value while the remaining splits still run.
                        ASSERT_TRUE(result.has_value()) << result.error();
                        EXPECT_EQ(*result, *c.line);
                      } else {
                        ASSERT_FALSE(result.has_value());
                        EXPECT_EQ(result.error(), c.error);
                      }
                    });
  }
}

}  // namespace
}  // namespace ladderline::quic_framing
