// Kernels of the shared protocol routines: checksum, stream cipher, envelope, line framing.
#include <benchmark/benchmark.h>

#include <random>

#include "protocol/checksum.h"
#include "protocol/envelope.h"
#include "protocol/line_framing.h"
#include "protocol/stream_cipher.h"
#include "protocol/system_keys.h"
#include "protocol/unique_id.h"

namespace tavrel {
namespace {

// Two text sizes for each benchmark: 8 KiB and 1 MiB.
constexpr std::int64_t k8K = 8 * 1024;
constexpr std::int64_t k1M = 1024 * 1024;

Bytes SampleBytes(std::size_t n) {
  // A fixed seed gives every benchmark and every run the same bytes for the same size.
  std::mt19937_64 rng(42);
  Bytes out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

void BM_NetSum(benchmark::State& state) {
  const Bytes data = SampleBytes(static_cast<std::size_t>(state.range(0)));
  // DoNotOptimize keeps the checksum from being dropped as an unused result.
  for (auto _ : state) benchmark::DoNotOptimize(NetSum(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NetSum)->Arg(k8K)->Arg(k1M);

// Keyed afresh for every text, as every record is.
void BM_StreamCrypt(benchmark::State& state) {
  Bytes data = SampleBytes(static_cast<std::size_t>(state.range(0)));
  StreamCipher cipher;
  const std::string& key = FixedKeyText();
  for (auto _ : state) {
    cipher.StreamKeySetup(key);
    cipher.StreamCrypt(data);
    // Forces the results of the cipher into memory, so the work inside the loop is not optimized
    // away.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StreamCrypt)->Arg(k8K)->Arg(k1M);

// Envelope and open again: encipher, marker, NetSum; check, cut, decipher.
void BM_EnvelopeRoundTrip(benchmark::State& state, std::int32_t code) {
  const Bytes record = SampleBytes(static_cast<std::size_t>(state.range(0)));
  CipherContext ctx;
  // Each key byte is i*37+5 cut to 8 bits, e.g. byte 1 is 42 and byte 7 is 4.
  for (std::size_t i = 0; i < ctx.aes.size(); ++i) ctx.aes[i] = static_cast<std::uint8_t>(i * 37 + 5);
  for (auto _ : state) {
    // A fresh copy of the plain record for each pass; the copy is inside the timing.
    Bytes packet = record;
    if (!cEncryptNetSum(packet, code, ctx)) {
      state.SkipWithError("cEncryptNetSum failed");
      break;
    }
    const OpenedPacket opened = OpenPacket(packet, ctx);
    // A matching size, along with kOk status, is the only check that the opened record is the one
    // that was sent.
    if (opened.status != OpenedPacket::Status::kOk || opened.record.size() != record.size()) {
      state.SkipWithError("OpenPacket failed");
      break;
    }
    benchmark::DoNotOptimize(opened.record.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(BM_EnvelopeRoundTrip, code106, kCipherFixedStream)->Arg(k8K)->Arg(k1M);
BENCHMARK_CAPTURE(BM_EnvelopeRoundTrip, code104, kCipherAES)->Arg(k8K)->Arg(k1M);

void BM_FrameLines(benchmark::State& state) {
  const Bytes packet = SampleBytes(static_cast<std::size_t>(state.range(0)));
  const std::string id = CreateUniqueID();
  for (auto _ : state) {
    Bytes framed = FrameLines(packet, id, kDefaultPacketSize);
    benchmark::DoNotOptimize(framed.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FrameLines)->Arg(k1M);

// The receiving side: reads of one packet size, cut at "EOL", split and joined by id.
void BM_ReadAndJoinLines(benchmark::State& state) {
  const Bytes packet = SampleBytes(static_cast<std::size_t>(state.range(0)));
  // The framing is done once, outside the timing; only the receiving side is timed.
  const Bytes framed = FrameLines(packet, CreateUniqueID(), kDefaultPacketSize);
  for (auto _ : state) {
    LineReader reader;
    PacketJoiner joiner;
    std::size_t joined = 0;
    // Fed in reads of one packet size; substr shortens the last read to what is left.
    for (std::size_t pos = 0; pos < framed.size(); pos += kDefaultPacketSize) {
      reader.Feed(ByteView(framed).substr(pos, kDefaultPacketSize), [&](ByteView line) {
        if (const auto parts = SplitPacketLine(line)) {
          if (auto done = joiner.Add(parts->id, parts->chunk)) joined = done->size();
        }
      });
    }
    // If the joiner never finished a packet, or finished one of the wrong size, the run is stopped
    // with an error.
    if (joined != packet.size()) {
      state.SkipWithError("packet not joined");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadAndJoinLines)->Arg(k1M);

}  // namespace
}  // namespace tavrel

BENCHMARK_MAIN();
