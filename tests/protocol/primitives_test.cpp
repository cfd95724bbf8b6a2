// NetSum, the stream cipher, the string cipher, zlib, GUID texts and the log writer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "protocol/checksum.h"
#include "protocol/compression.h"
#include "protocol/log_writer.h"
#include "protocol/string_cipher.h"
#include "protocol/system_keys.h"
#include "protocol/unique_id.h"
#include "tests/protocol/test_bytes.h"

namespace tavrel {
namespace {

using test_support::Hex;


// The word-by-word walk with delayed carries, as the checksum is defined.
std::int32_t ReferenceNetSum(ByteView b) {
  // Empty input sums to 0.
  if (b.empty()) return 0;
  std::uint32_t s = 0, c = 0;
  std::size_t i = 0;
  // An odd length takes the first byte alone as a low byte, and words pair from index 1. For
  // example, "abc" gives 0x61 + 0x6362 = 0x63C3, and complementing that gives 0x9C3C.
  if (b.size() % 2) { s = static_cast<unsigned char>(b[0]); i = 1; }
  for (; i + 1 < b.size(); i += 2) {
    // Little-endian 16-bit word.
    const std::uint32_t w = static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8);
    // Each step's carry is added in the next step rather than folded at once.
    const std::uint32_t t = s + w + c;
    s = t & 0xFFFF;
    c = t >> 16;
  }
  // The final fold runs twice, since the first fold can carry again.
  std::uint32_t t = s + c;
  s = t & 0xFFFF;
  c = t >> 16;
  s = (s + c) & 0xFFFF;
  // Sums of 0 and 0xFFFF both map to 0, so the result is never 0xFFFF.
  if (s == 0 || s == 0xFFFF) return 0;
  return static_cast<std::int32_t>(s ^ 0xFFFF);
}

TEST(NetSum, KnownValues) {
  struct Case { Bytes in; std::int32_t want; };
  const Case cases[] = {
      {"", 0},
      {"abc", 0x9C3C},
      {Hex({0xFF, 0xFF}), 0},
      {Hex({0, 0}), 0},
      {Hex({0xFF, 0xFF, 0x01, 0x00}), 0xFFFE},
      {"a", 0xFF9E},
      {Hex({0}), 0},
      {Hex({4, 0, 0, 0, 8, 0, 0, 0}), 0xFFF3},
      {Hex({4, 0, 0, 0, 5, 0, 0, 0, 4, 0, 0, 0, 8, 0, 0, 0}), 0xFFEA},
  };
  for (const auto& c : cases) EXPECT_EQ(NetSum(c.in), c.want) << c.in.size();
}

TEST(NetSum, MatchesTheCarryWalkOnRandomInput) {
  std::mt19937 rng(7);
  // Odd and even sizes, small and large. Round 3 uses all 0xFF bytes to make the most carries.
  for (std::size_t n : {1u, 2u, 3u, 15u, 16u, 17u, 31u, 33u, 1000u, 65537u, 300001u}) {
    for (int round = 0; round < 4; ++round) {
      Bytes b(n, '\0');
      for (char& ch : b) ch = static_cast<char>(round == 3 ? 0xFF : rng());
      ASSERT_EQ(NetSum(b), ReferenceNetSum(b)) << n;
      ASSERT_NE(NetSum(b), 0xFFFF);
    }
  }
}

TEST(StreamCipher, SelfInverseAndKeyCappedAt255Bytes) {
  Bytes key300(300, '\0');
  for (std::size_t i = 0; i < key300.size(); ++i) key300[i] = static_cast<char>(i * 7 + 1);
  Bytes text(5000, 'q');
  Bytes a = text, b = text;
  StreamCipher c1, c2;
  c1.StreamKeySetup(key300);
  c1.StreamCrypt(a);
  c2.StreamKeySetup(ByteView(key300).substr(0, 255));
  c2.StreamCrypt(b);
  // Key bytes past 255 are ignored, so a 300-byte key acts like its first 255.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, text);
  // Keying again and running the same bytes restores them, since the cipher is its own inverse.
  c1.StreamKeySetup(key300);
  c1.StreamCrypt(a);
  EXPECT_EQ(a, text);
  Bytes key254(key300.substr(0, 254));
  Bytes d = text;
  c2.StreamKeySetup(key254);
  c2.StreamCrypt(d);
  // A 254-byte key gives other output, so the 255th byte counts.
  EXPECT_NE(d, b);
}

TEST(StreamCipher, EmptyKeyKeepsStateAndResetsIndices) {
  StreamCipher c;
  c.StreamKeySetup("key");
  Bytes first(16, '\0');
  c.StreamCrypt(first);
  // An empty key keeps the permutation as it stands and only resets the indices.
  c.StreamKeySetup("");
  Bytes second(16, '\0');
  c.StreamCrypt(second);
  // S was permuted further by the first use, so the keystream differs from a fresh "key".
  StreamCipher fresh;
  fresh.StreamKeySetup("key");
  Bytes third(16, '\0');
  fresh.StreamCrypt(third);
  EXPECT_EQ(first, third);
  EXPECT_NE(second, first);
  Bytes empty;
  // Crypting empty data leaves it empty.
  c.StreamCrypt(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(StringCipher, RoundTripsAnyBytesAndKeepsLength) {
  std::mt19937 rng(11);
  // Includes NUL, tab and high bytes.
  std::vector<Bytes> texts = {"", "a", "secret password", Bytes("\0\t\xE9 x\x7F", 6), Bytes(300, 'z')};
  for (int i = 0; i < 50; ++i) {
    Bytes t(rng() % 80, '\0');
    for (char& ch : t) ch = static_cast<char>(rng());
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    const Bytes c = cEncryptString(t);
    // The cipher text is as long as the text.
    EXPECT_EQ(c.size(), t.size());
    EXPECT_EQ(cDecryptString(c), t);
  }
  EXPECT_NE(cEncryptString("password"), Bytes("password"));
}

// The keystream made once gives what the cipher gives, on either side of its length.
TEST(StringCipher, FixedKeyWithoutStateMatchesTheCipher) {
  std::mt19937 rng(5);
  // Sizes reach both sides of 65536 and go well past it.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{333}, std::size_t{65535},
                                 std::size_t{65536}, std::size_t{65537}, std::size_t{200000}}) {
    Bytes text(size, '\0');
    for (char& ch : text) ch = static_cast<char>(rng());
    Bytes expected = text;
    StreamCipher state;
    // With a caller's StreamCipher the cipher runs. Without one, the keystream made once is used,
    // and both must agree.
    cCryptFixedKey(expected, state);
    Bytes got = text;
    cCryptFixedKey(got);
    EXPECT_EQ(got, expected) << size;
  }
}

TEST(StringCipher, ScrambleLeavesNonPrintablesAndKeepsPrintablesPrintable) {
  // Tab and 0xE9 lie outside 32 to 127 and stay as they are. 0x7F lies inside that range.
  Bytes t = "ab\tc\xE9" "d~ \x7F";
  Bytes s = t;
  ScramblePrintable(s);
  EXPECT_EQ(s[2], '\t');
  EXPECT_EQ(s[4], '\xE9');
  for (unsigned char ch : s) {
    if (ch != '\t' && ch != 0xE9) {
      EXPECT_TRUE(ch >= 32 && ch <= 127);
    }
  }
  // Which non-printable stands at a place does not change how the others scramble.
  Bytes other = "ab\x01" "c\x02" "d~ \x7F";
  ScramblePrintable(other);
  // Positions 2 and 4 hold different non-printables, yet every other position scrambles the same.
  for (std::size_t i : {0u, 1u, 3u, 5u, 6u, 7u, 8u}) EXPECT_EQ(other[i], s[i]) << i;
  Bytes u = s;
  UnscramblePrintable(u);
  EXPECT_EQ(u, t);
  Bytes x = "hello";
  // XorKeyText applied twice with the same key restores the text.
  XorKeyText(x, "key");
  EXPECT_NE(x, "hello");
  XorKeyText(x, "key");
  EXPECT_EQ(x, "hello");
}

TEST(StringCipher, ScrambleTablesArePermutations) {
  std::set<int> seen(kScrambleT.begin(), kScrambleT.end());
  // 96 distinct values with a maximum of 95 make kScrambleT a permutation of 0 to 95, one entry
  // for each value from 32 to 127.
  EXPECT_EQ(seen.size(), 96u);
  EXPECT_EQ(*seen.rbegin(), 95);
  // ScrambleU undoes kScrambleT.
  for (int x = 0; x < 96; ++x) EXPECT_EQ(ScrambleU()[kScrambleT[x]], x);
  EXPECT_EQ(FixedKeyText().size(), 57u);
}

TEST(StringCipher, RC4KeyWrapperIsItsOwnInverse) {
  StreamCipher state;
  Bytes content = "some record bytes";
  // The same call with the same key and state, run again, restores the content.
  cEncryptRC4Key(content, FixedKeyText(), state);
  EXPECT_NE(content, "some record bytes");
  cDecryptRC4Key(content, FixedKeyText(), state);
  EXPECT_EQ(content, "some record bytes");
}

TEST(Compression, RoundTripAndFailures) {
  const Bytes text(100000, 'a');
  const Bytes z = CompressStream(text);
  ASSERT_LT(z.size(), text.size());
  EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78);  // zlib header
  EXPECT_EQ(DecompressStream(z), text);
  // Empty input inflates to empty rather than failing.
  EXPECT_EQ(DecompressStream(""), Bytes{});
  EXPECT_FALSE(DecompressStream("not zlib at all"));
  EXPECT_FALSE(DecompressStream(z.substr(0, z.size() / 2)));  // truncated
  // The second argument caps the output. One byte under the true size is refused.
  EXPECT_FALSE(DecompressStream(z, text.size() - 1));         // over the cap
  Bytes inplace = z;
  EXPECT_TRUE(DecompressStreamInPlace(inplace));
  EXPECT_EQ(inplace, text);
  Bytes bad = "garbage";
  EXPECT_FALSE(DecompressStreamInPlace(bad));
  // A failed in-place inflate leaves the input untouched.
  EXPECT_EQ(bad, "garbage");
}

TEST(Compression, InflateBombIsRefused) {
  // kMaxInflatedSize + 1 zero bytes compress to under 200000 bytes, yet inflating them is refused.
  const Bytes bomb = CompressStream(Bytes(kMaxInflatedSize + 1, '\0'));
  EXPECT_LT(bomb.size(), 200000u);
  EXPECT_FALSE(DecompressStream(bomb));
}

TEST(Compression, FilesInAndOut) {
  // A folder named after the process id, so runs do not share it.
  const auto dir = std::filesystem::temp_directory_path() / ("tavrel-z-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto src = (dir / "in.bin").string(), dst = (dir / "out.bin").string();
  std::ofstream(src, std::ios::binary) << "file content";
  const auto z = CompressFile(src);
  ASSERT_TRUE(z);
  EXPECT_TRUE(DecompressStreamToFile(*z, dst));
  std::ifstream in(dst, std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, "file content");
  // A missing source file fails, and so does a target folder that does not exist; neither throws.
  EXPECT_FALSE(CompressFile((dir / "missing").string()));
  EXPECT_FALSE(DecompressStreamToFile(*z, (dir / "no" / "such" / "dir").string()));
  std::filesystem::remove_all(dir);
}

TEST(UniqueId, FormatAndStrictCheck) {
  // Upper-case hex in 8-4-4-4-12 groups inside braces.
  const std::regex form(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})");
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const auto id = CreateUniqueID();
    ASSERT_EQ(id.size(), kUniqueIdLength);
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    ASSERT_TRUE(IsStrictUniqueID(id));
    ids.insert(id);
  }
  // 1000 ids, all distinct.
  EXPECT_EQ(ids.size(), 1000u);
  // A short group, a non-hex 'G', an extra digit, parentheses, a trailing character, and no
  // dashes.
  for (const char* bad : {"", "{}", "{0000000-0000-0000-0000-000000000000}", "{00000000-0000-0000-0000-00000000000G}",
                          "{00000000-0000-0000-0000-0000000000000}", "(00000000-0000-0000-0000-000000000000)",
                          "{00000000-0000-0000-0000-000000000000}x", "{00000000000000000000000000000000000}"})
    EXPECT_FALSE(IsStrictUniqueID(bad)) << bad;
  // The strict check also accepts lower case, though CreateUniqueID writes upper case.
  EXPECT_TRUE(IsStrictUniqueID("{abcdef01-2345-6789-ABCD-ef0123456789}"));
}

// Ids are drawn from a batch of random bytes: a forked child must not hand out its parent's next.
TEST(UniqueId, AForkedChildDoesNotRepeatItsParentsIds) {
  ASSERT_FALSE(CreateUniqueID().empty());  // the batch is filled before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = CreateUniqueID();
    // The child reports its id through the pipe and leaves with _exit, skipping the parent's exit
    // handlers.
    const bool written = ::write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  const std::string mine = CreateUniqueID();
  std::string theirs(kUniqueIdLength, '\0');
  std::size_t got = 0;
  // Reads until the full id arrives or the pipe closes, since a read may return less.
  while (got < theirs.size()) {
    const ssize_t n = ::read(fds[0], theirs.data() + got, theirs.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child must have exited normally with 0, meaning its whole id was written.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, kUniqueIdLength);
  EXPECT_TRUE(IsStrictUniqueID(theirs)) << theirs;
  EXPECT_NE(theirs, mine);
}

class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tavrel-log-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> out;
    // getline splits on '\n', so each line keeps the '\r' of its CRLF.
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::filesystem::path dir_;
};

TEST_F(LogWriterTest, LinesAppendWithPrefixTimeAndCrLf) {
  const auto path = (dir_ / "Tavrel.log").string();
  LogWriter log(path, "Tavrel (3.5.0.1): ");
  log.cWriteLog("first");
  // Debug lines are dropped until SetDiagnosticMode(true).
  log.cWriteDebugLog("INIT: hidden");
  // Deleting the file drops "first", and the next write creates the file again.
  std::filesystem::remove(path);
  log.cWriteLog("second");  // recreated after deletion
  log.SetDiagnosticMode(true);
  log.cWriteDebugLog("INIT: shown");
  const auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u);
  // The prefix, a bracketed date and time, the message, and the '\r' left by CRLF.
  const std::regex form(R"(Tavrel \(3\.5\.0\.1\): \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (second|INIT: shown)\r)");
  EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
  EXPECT_NE(lines[0].find("] second"), std::string::npos);
  EXPECT_NE(lines[1].find("] INIT: shown"), std::string::npos);
}

TEST_F(LogWriterTest, UnwritableFolderWritesNothingAndDoesNotFail) {
  LogWriter log((dir_ / "missing" / "Tavrel.log").string(), "");
  log.cWriteLog("lost");
  // The missing folder is not created.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(LogWriterTest, ConcurrentWritersKeepLinesWhole) {
  const auto path = (dir_ / "TavrelS.log").string();
  LogWriter log(path, "");
  std::vector<std::thread> threads;
  // 16 threads of 100 lines each give 1600 lines.
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) log.cWriteLog("thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(200, 'x'));
    });
  for (auto& th : threads) th.join();
  const auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 1600u);
  // Every line ends with its own 200 x's and '\r', so no two writes interleaved.
  for (const auto& l : lines) ASSERT_EQ(l.substr(l.size() - 201), std::string(200, 'x') + "\r");
}

TEST(ProtocolLogSink, ExceptionLinesReachTheSink) {
  std::vector<std::string> got;
  SetProtocolLogSink([&](std::string_view t) { got.emplace_back(t); });
  LogException("Invalid file format", "cDecryptNetSum");
  // Setting nullptr detaches the sink, so later exceptions reach nothing.
  SetProtocolLogSink(nullptr);
  LogException("ignored", "x");
  ASSERT_EQ(got.size(), 1u);
  // Exception lines read "Exception: [message] where".
  EXPECT_EQ(got[0], "Exception: [Invalid file format] cDecryptNetSum");
}

}  // namespace
}  // namespace tavrel
