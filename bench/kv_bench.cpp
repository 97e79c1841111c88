// Costs of the key-value layer's own work, apart from any back end: matching a stored name
// against a scan pattern (done per key by back ends without server-side matching) and the
// serializer's round trip of a small record.

#include <string>

#include <benchmark/benchmark.h>

#include "models/database/kv/scan.h"
#include "models/database/kv/serializer.h"

namespace {

namespace kv = database::kv;

void BM_MatchPrefixedPattern(benchmark::State& state) {
  const std::string pattern = kv::escape_pattern("app") + "-user:*:session";
  const std::string hit = "app-user:12345678:session", miss = "app-user:12345678:profile";
  for (auto _ : state) {
    benchmark::DoNotOptimize(kv::match_pattern(pattern, hit));
    benchmark::DoNotOptimize(kv::match_pattern(pattern, miss));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_MatchPrefixedPattern);

// Several stars over a long name that never matches: the worst case of the matcher.
void BM_MatchManyStarsLongName(benchmark::State& state) {
  const std::string name(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(kv::match_pattern("*a*a*a*a*b", name));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MatchManyStarsLongName)->Arg(64)->Arg(4096);

void BM_SerializerRoundTrip(benchmark::State& state) {
  json_spirit::Object o;
  o["id"] = json_spirit::Value(1234567890123LL);
  o["name"] = json_spirit::Value("a \"quoted\" name");
  o["score"] = json_spirit::Value(0.25);
  o["tags"] = json_spirit::Value(json_spirit::Array{json_spirit::Value("x"), json_spirit::Value("y")});
  const json_spirit::Value value(o);
  for (auto _ : state) {
    const std::string text = kv::Serializer::serialize(value);
    benchmark::DoNotOptimize(kv::Serializer::deserialize(text));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerializerRoundTrip);

}  // namespace

BENCHMARK_MAIN();
