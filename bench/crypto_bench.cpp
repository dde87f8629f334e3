// Throughput of the crypto primitives: AES-256-CBC over 100 MB (one buffer, and 1 MB streams)
// and SHA-256, on each code path (portable, AES-NI, VAES).
#include "core/crypto.hpp"

#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <vector>

namespace {

using tesk::pdf::CryptoPath;
using tesk::pdf::ScopedCryptoPath;

// Every benchmark takes its input from one random buffer that is filled on first use, before the
// timing loop starts, then times whole library calls and reports bytes per second. All but the
// SHA-512 one call choose_path first, which turns the benchmark's argument into a code path,
// labels the run and fills an optional that the benchmark owns. Because that optional is a local
// of the benchmark, the path limit lasts through the loop and ends with the function. The buffer
// is handed out by const reference, so the benchmarks share it without copying 100 MB.
constexpr size_t kAesBytes = 100 * 1000 * 1000;  // a 100 MB document
constexpr size_t kShaBytes = 16 * 1024 * 1024;
// The SHA benchmarks build a raw span of kShaBytes over the shared buffer, with no bounds check.
// 16,777,216 fits in 100,000,000; raising it past kAesBytes would read beyond the end.
static_assert(kShaBytes <= kAesBytes);

// One shared buffer of random bytes; the SHA benchmarks use its start.
const std::vector<uint8_t>& random_buffer() {
  // A function-local static is built by the first call and kept for the process. The fixed seed
  // gives the same bytes on every run, so timings stay comparable.
  static std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> b(kAesBytes);
    std::mt19937_64 rng(1);
    // Each draw fills eight bytes, lowest byte first. A size that is not a multiple of 8 would
    // leave up to seven zero bytes at the end; 100,000,000 takes exactly 12,500,000 draws.
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
      uint64_t v = rng();
      for (size_t k = 0; k < 8; ++k) b[i + k] = uint8_t(v >> (8 * k));
    }
    return b;
  }();
  return buffer;
}

// The argument is a CryptoPath: 0 portable, 1 AES-NI and SHA extensions, 2 also VAES.
void choose_path(benchmark::State& state, std::optional<ScopedCryptoPath>& limit) {
  // Indexed by the benchmark argument, so the order has to follow the path numbers, and an
  // argument above 2 would read past the array.
  static constexpr const char* kNames[] = {"portable", "aes-ni", "vaes"};
  auto path = CryptoPath(state.range(0));
  if (!tesk::pdf::crypto_path_available(path)) {
    // SkipWithError does not leave this function, so the lines below still run. The caller's
    // range-for loop then makes no iterations.
    state.SkipWithError("this CPU lacks the instructions of the path");
  }
  state.SetLabel(kNames[state.range(0)]);
  // Built in place in the caller's optional, since a limit declared here would end when this
  // helper returns.
  limit.emplace(path);
}

// 32 key bytes select AES-256, and the 16 bytes of the IV are one AES block.
const std::vector<uint8_t> kKey(32, 0x5c);
const std::vector<uint8_t> kIv(16, 0x36);

void BM_Aes256CbcDecrypt(benchmark::State& state) {
  const auto& data = random_buffer();
  std::optional<ScopedCryptoPath> limit;
  choose_path(state, limit);
  for (auto _ : state) {
    auto out = tesk::pdf::aes_cbc_decrypt(kKey, kIv, data, true);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAesBytes));
}
BENCHMARK(BM_Aes256CbcDecrypt)->Arg(2)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The same 100 MB as 1 MB streams: output buffers come back from the heap instead of fresh
// pages, so this shows the cipher itself rather than the kernel's page faults.
constexpr size_t kStreamBytes = 1000 * 1000;
// The stream loops take full-length subspans up to the end of the buffer, so the division has to
// be exact: 100 streams of 62,500 cipher blocks each.
static_assert(kAesBytes % kStreamBytes == 0 && kStreamBytes % 16 == 0);

void BM_Aes256CbcDecryptStreams(benchmark::State& state) {
  const auto& data = random_buffer();
  std::optional<ScopedCryptoPath> limit;
  choose_path(state, limit);
  // Expanded once outside the loop, so the 100 calls of an iteration do not time the key schedule.
  // The encrypting counterpart passes the raw key to each call instead.
  const auto key = tesk::pdf::aes_expand_key(kKey);
  for (auto _ : state) {
    for (size_t pos = 0; pos < kAesBytes; pos += kStreamBytes) {
      auto out = tesk::pdf::aes_cbc_decrypt(key, kIv, std::span(data).subspan(pos, kStreamBytes), true);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAesBytes));
}
BENCHMARK(BM_Aes256CbcDecryptStreams)->Arg(2)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Aes256CbcEncryptStreams(benchmark::State& state) {
  const auto& data = random_buffer();
  std::optional<ScopedCryptoPath> limit;
  choose_path(state, limit);
  for (auto _ : state) {
    for (size_t pos = 0; pos < kAesBytes; pos += kStreamBytes) {
      auto out = tesk::pdf::aes_cbc_encrypt(kKey, kIv, std::span(data).subspan(pos, kStreamBytes), true);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAesBytes));
}
// CBC encryption feeds each block's output into the next, so the blocks of one stream cannot run
// side by side as they can in decryption. Argument 2 is not registered here.
BENCHMARK(BM_Aes256CbcEncryptStreams)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Aes256CbcEncrypt(benchmark::State& state) {
  const auto& data = random_buffer();
  std::optional<ScopedCryptoPath> limit;
  choose_path(state, limit);
  for (auto _ : state) {
    auto out = tesk::pdf::aes_cbc_encrypt(kKey, kIv, data, true);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAesBytes));
}
BENCHMARK(BM_Aes256CbcEncrypt)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Sha256(benchmark::State& state) {
  std::span<const uint8_t> data(random_buffer().data(), kShaBytes);
  std::optional<ScopedCryptoPath> limit;
  choose_path(state, limit);
  for (auto _ : state) {
    auto out = tesk::pdf::sha256_digest(data);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kShaBytes));
}
BENCHMARK(BM_Sha256)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Short messages, as in the password hash's rounds.
void BM_Sha256Short(benchmark::State& state) {
  // 64 bytes fill one SHA-256 block and the padding needs a second, so a call compresses 128 bytes
  // while the rate below counts 64.
  std::span<const uint8_t> data(random_buffer().data(), 64);
  std::optional<ScopedCryptoPath> limit;
  choose_path(state, limit);
  for (auto _ : state) {
    auto out = tesk::pdf::sha256_digest(data);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 64);
}
BENCHMARK(BM_Sha256Short)->Arg(1)->Arg(0);

// Takes no argument and sets no limit, so it runs on whatever path is in force by default.
void BM_Sha512(benchmark::State& state) {
  std::span<const uint8_t> data(random_buffer().data(), kShaBytes);
  for (auto _ : state) {
    auto out = tesk::pdf::sha512_digest(data);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kShaBytes));
}
BENCHMARK(BM_Sha512)->Unit(benchmark::kMillisecond);

}  // namespace
