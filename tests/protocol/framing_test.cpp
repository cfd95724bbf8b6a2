/*
 * Tests for the line and datagram framing of packets. CutIntoLines and FrameLines put each chunk
 * of a packet after its 38-character id and finish with a line that holds only the id;
 * NextChunkLength picks each chunk's size so that no line holds "EOL". LineReader cuts a byte
 * stream back into lines at "EOL" and fails on overlong lines. SplitPacketLine separates the id
 * from the chunk, and PacketJoiner gathers the chunks by id until the empty end chunk returns the
 * whole packet, within limits on open packets, buffered bytes and idle time. The random round trip
 * runs a packet through every step in the order a link uses them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "protocol/datagram_framing.h"
#include "protocol/line_framing.h"
#include "protocol/unique_id.h"

namespace tavrel {
namespace {

// Two ids of the strict 38-character form, with braces. They differ, so the joiner keeps separate
// buffers for them.
const Bytes kId = "{0123ABCD-4567-89EF-0123-456789ABCDEF}";
const Bytes kOtherId = "{FEDCBA98-7654-3210-FEDC-BA9876543210}";

// 'x' is none of "E", "O" or "L", so filler never forms an "EOL" and only the window size decides
// the cuts.
Bytes Filler(std::size_t n) { return Bytes(n, 'x'); }

// Every line of FrameLines, cut back at "EOL".
std::vector<Bytes> LinesOf(ByteView framed) {
  std::vector<Bytes> lines;
  // The limit is the whole framed size, so no line can trip it. The check that nothing stays
  // buffered shows the framed text ends with "EOL".
  LineReader reader(framed.size());
  EXPECT_TRUE(reader.Feed(framed, [&](ByteView line) { lines.emplace_back(line); }));
  EXPECT_EQ(reader.buffered(), 0u);
  return lines;
}

// A window that holds a whole "EOL" is cut one byte past the "E", so the "OL" starts the next
// line. For example, "abEOLcdEOL" with 20 gives 3 ("abE"). In "abcdEOL" with 6 the window "abcdEO"
// holds no whole "EOL", so the full 6 is taken.
TEST(NextChunkLength, CutsOneByteAfterTheFirstContainedEol) {
  struct Case {
    Bytes rest;
    std::size_t chunk;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"", 8, 0},
      {"abc", 8, 3},
      {"abcdefghij", 4, 4},
      {"EOL", 8, 1},
      {"OLxx", 8, 4},       // the tail of a cut "EOL" is plain data
      {"abEOLcdEOL", 20, 3},  // the first "EOL" decides
      {"abcEOL", 6, 4},     // "EOL" ends exactly at the window end: contained
      {"abcdEOL", 6, 6},    // straddles the window end: not contained
      {"abcdeEOL", 6, 6},
      {"EEOL", 8, 2},
      {"EOEOL", 8, 3},
      {"xyz", 1, 1},
      {"EOL", 1, 1},
      {"xyz", 0, 1},        // a zero size still makes progress
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextChunkLength(c.rest, c.chunk), c.expected) << "rest=" << c.rest << " chunk=" << c.chunk;
  }
}

TEST(FrameLines, ClientChunkSizeBoundaries) {
  // With kDefaultPacketSize as the chunk, a line carries up to 8192 data bytes: 8192 fill one
  // line, and 8193 spill one 'x' onto a second.
  const auto lines_8192 = CutIntoLines(Filler(8192), kId, kDefaultPacketSize);
  ASSERT_EQ(lines_8192.size(), 2u);
  EXPECT_EQ(lines_8192[0], kId + Filler(8192));
  EXPECT_EQ(lines_8192[1], kId);

  const auto lines_8193 = CutIntoLines(Filler(8193), kId, kDefaultPacketSize);
  ASSERT_EQ(lines_8193.size(), 3u);
  EXPECT_EQ(lines_8193[0].size(), kId.size() + 8192);
  EXPECT_EQ(lines_8193[1], kId + "x");
  EXPECT_EQ(lines_8193[2], kId);

  // The server and the SDK keep the reserve: 8128-byte chunks.
  const std::size_t server_chunk = kDefaultPacketSize - kChunkReserve;
  // The same edge 64 bytes lower: 8128 bytes fit one data line, and 8129 need two, each followed
  // by the end line.
  EXPECT_EQ(CutIntoLines(Filler(8128), kId, server_chunk).size(), 2u);
  EXPECT_EQ(CutIntoLines(Filler(8129), kId, server_chunk).size(), 3u);
}

TEST(FrameLines, EmptyPacketIsTheEndLineAlone) {
  // An empty packet has no data line at all, only the id with its "EOL".
  EXPECT_EQ(FrameLines("", kId, 8192), kId + "EOL");
  EXPECT_EQ(CutIntoLines("", kId, 8192), std::vector<Bytes>{kId});
}

TEST(FrameLines, EolInsideTheWindowIsCutAfterItsFirstLetter) {
  Bytes packet = Filler(300);
  // "EOL" sits at offsets 100 to 102. The first line takes 101 bytes, ending in 'E', and the
  // second takes the other 199, beginning "OL".
  packet.replace(100, 3, "EOL");
  const auto lines = CutIntoLines(packet, kId, 8192);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), kId.size() + 101);
  EXPECT_EQ(lines[0].back(), 'E');
  EXPECT_EQ(lines[1].substr(kId.size(), 2), "OL");
  EXPECT_EQ(lines[1].size(), kId.size() + 199);
  EXPECT_EQ(lines[2], kId);
}

TEST(FrameLines, EolStraddlingTheWindowEndIsCutAtTheWindow) {
  Bytes packet = Filler(9000);
  // "EOL" at 8191 to 8193 leaves only its "E" inside the 8192-byte window, so the window is cut
  // whole. That line also ends in 'E', and the next one carries the remaining 808 bytes, beginning
  // "OL".
  packet.replace(8191, 3, "EOL");
  const Bytes framed = FrameLines(packet, kId, 8192);
  const auto lines = CutIntoLines(packet, kId, 8192);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), kId.size() + 8192);
  EXPECT_EQ(lines[0].back(), 'E');
  EXPECT_EQ(lines[1].substr(kId.size(), 2), "OL");
  // No line holds "EOL" anywhere but at its end.
  Bytes joined;
  for (const Bytes& line : lines) {
    const Bytes sent = line + "EOL";
    // The only "EOL" found is the terminator. The id at the front of each line keeps a leading
    // "OL" from joining the previous line's trailing 'E'.
    EXPECT_EQ(sent.find("EOL"), sent.size() - 3);
    joined += sent;
  }
  EXPECT_EQ(joined, framed);
  // Reading the framed text back gives the same lines in the same order.
  EXPECT_EQ(LinesOf(framed), lines);
}

// The id is the first 38 characters, and the 38th must be '}'. Everything after it is the chunk,
// and an empty chunk marks the end line.
TEST(SplitPacketLine, IdIsTheFirst38CharactersEndingWithBrace) {
  const Bytes line = kId + "chunk";
  const auto split = SplitPacketLine(line);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->id, kId);
  EXPECT_EQ(split->chunk, "chunk");

  const auto end = SplitPacketLine(kId);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->chunk.empty());

  // 37 characters are too short to hold an id.
  EXPECT_FALSE(SplitPacketLine(kId.substr(0, 37)));
  EXPECT_FALSE(SplitPacketLine(""));
  // A "}" elsewhere never moves the split: the 38th character must be it.
  EXPECT_FALSE(SplitPacketLine("{short}" + Filler(40)));
  Bytes bad = kId + "data";
  // Index 37 is the 38th character, the brace the split requires.
  bad[37] = 'x';
  EXPECT_FALSE(SplitPacketLine(bad));
  // The chunk may itself hold "}".
  const Bytes braces = kId + "}}";
  const auto brace = SplitPacketLine(braces);
  ASSERT_TRUE(brace);
  EXPECT_EQ(brace->chunk, "}}");
}

TEST(PacketJoiner, InterleavedPacketsAreJoinedByTheirIds) {
  PacketJoiner joiner;
  // Add gives nothing while it collects. An empty chunk ends the packet and returns the join.
  EXPECT_FALSE(joiner.Add(kId, "A1"));
  EXPECT_FALSE(joiner.Add(kOtherId, "B1"));
  EXPECT_FALSE(joiner.Add(kId, "A2"));
  EXPECT_FALSE(joiner.Add(kOtherId, "B2"));
  EXPECT_EQ(joiner.open_packets(), 2u);
  // Four chunks of 2 bytes each.
  EXPECT_EQ(joiner.buffered_bytes(), 8u);
  // Packets end in any order, independent of the order they began.
  EXPECT_EQ(joiner.Add(kOtherId, ""), "B1B2");
  EXPECT_EQ(joiner.Add(kId, ""), "A1A2");
  EXPECT_EQ(joiner.open_packets(), 0u);
  EXPECT_EQ(joiner.buffered_bytes(), 0u);
}

TEST(PacketJoiner, EndLineWithoutBufferGivesAnEmptyPacket) {
  PacketJoiner joiner;
  // An end line with nothing buffered still yields a packet, an empty one rather than none.
  const auto packet = joiner.Add(kId, "");
  ASSERT_TRUE(packet);
  EXPECT_TRUE(packet->empty());
  EXPECT_EQ(joiner.open_packets(), 0u);
}

TEST(PacketJoiner, IdsCompareWithoutRegardToCase) {
  Bytes lower = kId;
  // Lower-casing the hex digits makes a second spelling of the same id.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  PacketJoiner joiner;
  joiner.Add(kId, "one");
  joiner.Add(lower, "two");
  EXPECT_EQ(joiner.Add(kId, ""), "onetwo");
}

TEST(PacketJoiner, LimitsMakeRoomOrDropTheOffendingBuffer) {
  PacketJoiner joiner({.max_open_packets = 2, .max_buffered_bytes = 10});
  joiner.Add(kId, "aaaa");
  joiner.Add(kOtherId, "bbbb");
  // Now kId holds 5 bytes and was touched last, and kOtherId holds 4 and was touched earlier.
  joiner.Add(kId, "a");
  // A third packet takes the place of the one untouched the longest: packets that never end
  // cannot shut out new ones.
  const Bytes third = "{11111111-2222-3333-4444-555555555555}";
  // A third id would pass max_open_packets of 2, so kOtherId, the least recently touched, loses
  // its buffer. That leaves 5 + 1 = 6 bytes.
  joiner.Add(third, "c");
  EXPECT_EQ(joiner.open_packets(), 2u);
  EXPECT_EQ(joiner.buffered_bytes(), 6u);
  // kOtherId's buffer was dropped, so its end line returns an empty packet instead of "bbbb".
  EXPECT_EQ(joiner.Add(kOtherId, ""), "");
  // 5 + 6 passes 10: the packet that would pass it loses its buffer, the other keeps its own.
  EXPECT_FALSE(joiner.Add(kId, "aaaaaa"));
  EXPECT_EQ(joiner.open_packets(), 1u);
  EXPECT_EQ(joiner.buffered_bytes(), 1u);
  EXPECT_EQ(joiner.Add(third, ""), "c");
  // Exactly at the limit is still allowed.
  EXPECT_FALSE(joiner.Add(kOtherId, "bbbbbbbbbb"));
  EXPECT_EQ(joiner.buffered_bytes(), 10u);
  EXPECT_EQ(joiner.Add(kOtherId, ""), "bbbbbbbbbb");
  EXPECT_EQ(joiner.buffered_bytes(), 0u);
  // Nor can their bytes: a new packet takes the room of the one untouched the longest.
  joiner.Add(kId, "aaaaaaa");
  // 7 + 5 = 12 passes 10. Here the adding packet is new, so kId, the older one, is dropped and
  // third keeps its 5 bytes.
  EXPECT_FALSE(joiner.Add(third, "ccccc"));
  EXPECT_EQ(joiner.open_packets(), 1u);
  EXPECT_EQ(joiner.Add(third, ""), "ccccc");
}

TEST(PacketJoiner, DropIdleRemovesOnlyStaleBuffers) {
  using namespace std::chrono_literals;
  PacketJoiner joiner;
  // A base time an hour past the clock's zero.
  const auto t0 = PacketJoiner::Clock::time_point{} + 1h;
  // The third argument is the time the chunk counts as arriving.
  joiner.Add(kId, "old", t0);
  joiner.Add(kOtherId, "new", t0 + 50s);
  // At t0+60s with a 30-second idle limit, kId has been idle 60 seconds and is dropped, while
  // kOtherId has been idle 10 seconds and stays. The count of dropped buffers is returned.
  EXPECT_EQ(joiner.DropIdle(t0 + 60s, 30s), 1u);
  EXPECT_EQ(joiner.open_packets(), 1u);
  EXPECT_EQ(joiner.buffered_bytes(), 3u);
  EXPECT_EQ(joiner.Add(kOtherId, ""), "new");
  // A chunk refreshes the buffer's time.
  joiner.Add(kId, "a", t0);
  joiner.Add(kId, "b", t0 + 100s);
  // kId's last chunk came at t0+100s, so it has been idle only 10 seconds, even though its first
  // chunk is old.
  EXPECT_EQ(joiner.DropIdle(t0 + 110s, 30s), 0u);
}

// Parameterised by piece size, so the limits must hold however reads split the data.
class LineReaderLimit : public ::testing::TestWithParam<std::size_t> {
 protected:
  // Feeds the bytes in pieces of the parameter's size; false as soon as a feed fails.
  bool FeedInPieces(LineReader& reader, ByteView data, std::vector<Bytes>& lines) {
    const std::size_t piece = GetParam();
    // The last piece may be shorter, since substr clamps to the end.
    for (std::size_t pos = 0; pos < data.size(); pos += piece) {
      if (!reader.Feed(data.substr(pos, piece), [&](ByteView l) { lines.emplace_back(l); })) return false;
    }
    return true;
  }
};

TEST_P(LineReaderLimit, Keeps65535BytesWithoutEolAndRefuses65536) {
  std::vector<Bytes> lines;
  // A default LineReader accepts exactly kMaxBytesWithoutEOL bytes with no "EOL" and keeps them
  // all buffered.
  LineReader kept;
  EXPECT_TRUE(FeedInPieces(kept, Filler(kMaxBytesWithoutEOL), lines));
  EXPECT_EQ(kept.buffered(), kMaxBytesWithoutEOL);
  // Its "EOL" completes a line of exactly the limit.
  EXPECT_TRUE(FeedInPieces(kept, "EOL", lines));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), kMaxBytesWithoutEOL);

  LineReader refused;
  // One byte more fails, whatever the piece size.
  EXPECT_FALSE(FeedInPieces(refused, Filler(kMaxBytesWithoutEOL + 1), lines));
  // Failure is final: the link is to be closed.
  EXPECT_FALSE(refused.Feed("EOL", [](ByteView) { ADD_FAILURE() << "line after failure"; }));
}

TEST_P(LineReaderLimit, OverlongLineFailsEvenWhenItsEolArrivesInTheSameRead) {
  std::vector<Bytes> lines;
  LineReader reader;
  // "short" is delivered before the failure. The overlong line is refused even when a single feed
  // also holds its "EOL", so the check does not wait for the end of a feed.
  EXPECT_FALSE(FeedInPieces(reader, "shortEOL" + Filler(kMaxBytesWithoutEOL + 1) + "EOL", lines));
  EXPECT_EQ(lines, std::vector<Bytes>{"short"});
}

// Piece sizes of one byte, an odd size, a window size, and one larger than any input here.
INSTANTIATE_TEST_SUITE_P(Pieces, LineReaderLimit, ::testing::Values(1, 7, 8192, 1 << 20));

TEST(LineReader, CutsAtEolAcrossReadsAndDropsEmptyLines) {
  // A leading "EOL" and a doubled one give empty lines, which are dropped. Stray "E" and "EO" stay
  // in the line text. Every piece size from 1 to the whole length puts the "EOL" boundaries at
  // every split position.
  const Bytes stream = "EOLoneEOLEOLtwoEEOLthreeEOEOLEOL";
  const std::vector<Bytes> expected = {"one", "twoE", "threeEO"};
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    LineReader reader;
    std::vector<Bytes> lines;
    for (std::size_t pos = 0; pos < stream.size(); pos += piece) {
      ASSERT_TRUE(reader.Feed(ByteView(stream).substr(pos, piece), [&](ByteView l) { lines.emplace_back(l); }));
    }
    EXPECT_EQ(lines, expected) << "piece " << piece;
    EXPECT_EQ(reader.buffered(), 0u);
  }
  LineReader reader;
  // Without "EOL" nothing is delivered and all 7 bytes stay buffered.
  EXPECT_TRUE(reader.Feed("partial", [](ByteView) { ADD_FAILURE(); }));
  EXPECT_EQ(reader.buffered(), 7u);
}

TEST(LineReader, PossibleEolStartAtTheLimitIsNotYetAFailure) {
  LineReader reader(10);
  int lines = 0;
  // 10 bytes plus "EO" exceeds the limit of 10, but the "EO" may begin an "EOL", so the feed still
  // succeeds. The "L" then completes a 10-byte line.
  EXPECT_TRUE(reader.Feed(Filler(10) + "EO", [&](ByteView) { ++lines; }));
  EXPECT_TRUE(reader.Feed("L", [&](ByteView) { ++lines; }));
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(reader.Feed(Filler(10) + "E", [&](ByteView) { ++lines; }));
  // The 'x' shows the "E" began no "EOL", leaving 11 bytes without one, which passes the limit.
  EXPECT_FALSE(reader.Feed("x", [&](ByteView) { ++lines; }));
}

// Random packets full of "EOL" pieces survive framing, reading in random pieces, splitting and
// joining, with the lines of several packets interleaved.
TEST(LineFraming, RandomPacketsRoundTripThroughReaderAndJoiner) {
  // A fixed seed makes every round reproducible.
  std::mt19937 rng(20240601);
  // Pieces of "EOL" and braces that land on every cut case.
  const std::vector<Bytes> fragments = {"EOL", "E", "EO", "OL", "L", "}", "EOLEOL", "EEOL"};
  for (int round = 0; round < 300; ++round) {
    const int packet_count = 1 + static_cast<int>(rng() % 3);
    std::vector<Bytes> packets, ids;
    std::vector<std::vector<Bytes>> lines;
    for (int p = 0; p < packet_count; ++p) {
      Bytes packet;
      // The target is 0 to 2999 bytes. A fragment may overshoot it by a few bytes.
      const std::size_t target = rng() % 3000;
      while (packet.size() < target) {
        if (rng() % 3 == 0) {
          packet += fragments[rng() % fragments.size()];
        } else {
          packet.push_back(static_cast<char>(rng() & 0xFF));
        }
      }
      // In a quarter of packets the chunk is 1 to 3 bytes, so "EOL" often straddles windows.
      // Otherwise it is 1 to 700 bytes.
      const std::size_t chunk = (rng() % 4 == 0) ? 1 + rng() % 3 : 1 + rng() % 700;
      ids.push_back(CreateUniqueID());
      ASSERT_EQ(ids.back().size(), kUniqueIdLength);
      lines.push_back(CutIntoLines(packet, ids.back(), chunk));
      // FrameLines is exactly the cut lines with their "EOL".
      Bytes framed;
      for (const Bytes& l : lines.back()) framed += l + "EOL";
      ASSERT_EQ(framed, FrameLines(packet, ids.back(), chunk));
      packets.push_back(std::move(packet));
    }
    // Interleave the packets' lines, each packet's lines keeping their order.
    Bytes stream;
    // next[p] is the index of packet p's next unsent line.
    std::vector<std::size_t> next(packet_count, 0);
    for (;;) {
      std::vector<int> open;
      for (int p = 0; p < packet_count; ++p) {
        if (next[p] < lines[p].size()) open.push_back(p);
      }
      if (open.empty()) break;
      const int p = open[rng() % open.size()];
      stream += lines[p][next[p]++] + "EOL";
    }

    LineReader reader;
    PacketJoiner joiner;
    std::map<Bytes, Bytes> received;
    // One read in four is a single byte at a time. Otherwise pieces are up to 5000 bytes.
    const std::size_t piece = (rng() % 4 == 0) ? 1 : 1 + rng() % 5000;
    for (std::size_t pos = 0; pos < stream.size(); pos += piece) {
      ASSERT_TRUE(reader.Feed(ByteView(stream).substr(pos, piece), [&](ByteView line) {
        const auto split = SplitPacketLine(line);
        ASSERT_TRUE(split);
        if (auto packet = joiner.Add(split->id, split->chunk)) {
          // Each packet must complete exactly once.
          EXPECT_FALSE(received.contains(Bytes(split->id)));
          received[Bytes(split->id)] = std::move(*packet);
        }
      }));
    }
    EXPECT_EQ(reader.buffered(), 0u);
    EXPECT_EQ(joiner.open_packets(), 0u);
    ASSERT_EQ(received.size(), static_cast<std::size_t>(packet_count));
    for (int p = 0; p < packet_count; ++p) {
      EXPECT_EQ(received[ids[p]], packets[p]) << "round " << round << " packet " << p;
    }
  }
}

// Each fragment carries the id and up to 384 bytes, and a last datagram holds the id alone. For
// example, 1000 bytes give 384 + 384 + 232, and 0 bytes give only the end datagram.
TEST(DatagramFragment, FragmentsOf384BytesThenTheIdAlone) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  const std::vector<Case> cases = {
      {0, {}}, {1, {1}}, {384, {384}}, {385, {384, 1}}, {1000, {384, 384, 232}}};
  for (const Case& c : cases) {
    const auto datagrams = DatagramFragment(Filler(c.size), kId);
    ASSERT_EQ(datagrams.size(), c.pieces.size() + 1) << c.size;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(datagrams[i], kId + Filler(c.pieces[i]));
    }
    EXPECT_EQ(datagrams.back(), kId);
  }
}

TEST(DatagramFragment, RejoinsThroughSplitAndJoinerWithEolInTheData) {
  Bytes packet;
  // The data is full of "EOL" and '}'. Datagrams are not "EOL"-framed, so neither affects
  // fragmenting.
  for (int i = 0; i < 500; ++i) packet += "EOL}" + std::to_string(i);
  PacketJoiner joiner;
  std::optional<Bytes> joined;
  const auto datagrams = DatagramFragment(packet, kId);
  for (const Bytes& d : datagrams) {
    // No datagram exceeds the id plus one fragment.
    EXPECT_LE(d.size(), kUniqueIdLength + kDatagramFragmentSize);
    const auto split = SplitPacketLine(d);
    ASSERT_TRUE(split);
    joined = joiner.Add(split->id, split->chunk);
  }
  // Only the last, id-only datagram returns the packet, so joined ends up holding the whole
  // packet.
  EXPECT_EQ(joined, packet);
}

}  // namespace
}  // namespace tavrel
