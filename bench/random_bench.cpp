// Cost per draw of Knuth28RandGen and of createRandom, beside
// std::minstd_rand (also a multiplicative generator modulo 2^31 - 1, but with
// the modulus a compile-time constant) and std::mt19937.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>

#include "cvssl/makerand.h"
#include "cvssl/randsecm.h"

namespace {

constexpr int kSeedBytes = 4095;

void BM_Knuth28Number(benchmark::State& state) {
  Knuth28RandGen gen(1);
  for (auto _ : state) benchmark::DoNotOptimize(gen.Number());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Knuth28Number);

// Through the abstract interface, as createRandom uses it.
void BM_Knuth28NumberVirtual(benchmark::State& state) {
  Knuth28RandGen knuth(1);
  RandomGenerator* gen = &knuth;
  benchmark::DoNotOptimize(gen);
  for (auto _ : state) benchmark::DoNotOptimize(gen->Number());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Knuth28NumberVirtual);

void BM_Knuth28LimitedNumber255(benchmark::State& state) {
  Knuth28RandGen gen(1);
  for (auto _ : state) benchmark::DoNotOptimize(gen.LimitedNumber(255));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Knuth28LimitedNumber255);

void BM_MinstdRand(benchmark::State& state) {
  std::minstd_rand engine(1);
  for (auto _ : state) benchmark::DoNotOptimize(engine());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MinstdRand);

void BM_Mt19937(benchmark::State& state) {
  std::mt19937 engine(1);
  for (auto _ : state) benchmark::DoNotOptimize(engine());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Mt19937);

void BM_CreateRandom4095(benchmark::State& state) {
  std::array<unsigned char, kSeedBytes> buf{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(createRandom(buf.data(), kSeedBytes));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSeedBytes);
}
BENCHMARK(BM_CreateRandom4095);

// The same 4095 bytes from the standard engines, each draw scaled to 0..254
// as LimitedNumber(255) scales it.
template <typename Engine>
void BM_Bytes4095(benchmark::State& state) {
  std::array<unsigned char, kSeedBytes> buf{};
  Engine engine(1);
  const double range = static_cast<double>(Engine::max()) + 1.0;
  for (auto _ : state) {
    for (auto& byte : buf) {
      byte = static_cast<unsigned char>(static_cast<double>(engine()) * 255.0 / range);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSeedBytes);
}
BENCHMARK_TEMPLATE(BM_Bytes4095, std::minstd_rand);
BENCHMARK_TEMPLATE(BM_Bytes4095, std::mt19937);

}  // namespace

BENCHMARK_MAIN();
