#include "studio/StudioVoices.h"

#include "support/ScopedEnvironment.h"
#include "support/ai/SyntheticContent.h"
#include "support/studio/StudioVoicesFiles.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

namespace {

// The processor loads the voices lazily, on the first render or encoding: the time of one load
// of a voices folder with the full-size synthetic content.cvw and a small profile.
void loadStudioVoices(benchmark::State& state)
{
    const torvalune::test::TempFolder temp("torvalune-bench-voices");
    std::filesystem::create_directories(temp.pathFor("voices"));
    std::filesystem::create_symlink(torvalune::test::syntheticContentPath(), temp.pathFor("voices/content.cvw"));
    temp.write("voices/profiles.cvw", torvalune::test::profileFileBytes());
    torvalune::test::ScopedEnvironment environment;
    environment.set("LOCALAPPDATA", temp.pathFor("local"));
    environment.set("APPDATA", temp.pathFor("roaming"));
    environment.set("CommonProgramFiles", temp.pathFor("common"));
    for (auto _ : state)
    {
        torvalune::studio::StudioVoices voices;
        std::string error;
        if (!voices.load(temp.pathFor("voices"), error))
            state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(voices.isReady());
    }
}
BENCHMARK(loadStudioVoices)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
