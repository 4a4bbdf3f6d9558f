// How many simulated seconds does the closed-loop simulator run per second of wall time?
#include <benchmark/benchmark.h>

#include "ccsim.h"

namespace {

void BM_SimulatedSeconds(benchmark::State &state)
{
    ccsim::Scenario sc = *ccsim::find_scenario("steady");
    sc.duration_ms = 60000;
    for (auto _ : state) benchmark::DoNotOptimize(ccsim::run(sc).summary.pushes);
    // items/s = simulated seconds per wall second
    state.SetItemsProcessed(state.iterations() * sc.duration_ms / 1000);
}
BENCHMARK(BM_SimulatedSeconds)->Unit(benchmark::kMillisecond);

}  // namespace
