// A streamed render's stage against the same parts sung whole: 24 AI parts of a 180 s lead over a
// stand-in "sing" model that costs a fixed time per chunk, the real shaping, a real chunk cache,
// the listener at 95 s.
#include "studio/render/StreamStage.h"

#include "ai/AiModel.h"
#include "ai/AiSingers.h"
#include "engine/prerender/PhraseCache.h"
#include "studio/dsp/AiShaping.h"
#include "studio/dsp/StudioAiPrep.h"
#include "studio/pool/ParallelFor.h"
#include "studio/render/StudioHelpers.h"

#include "support/TempFolder.h"
#include "support/studio/StudioVoicesFiles.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace torvalune;
using namespace torvalune::studio;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 48000.0;
constexpr double kLeadSeconds = 180.0;
constexpr int kParts = 24;
constexpr std::int32_t kChunkFrames = 600; // hop 5 s
constexpr int kThreads = 3;

// A sung chunk: a sine at the chunk's mean pitch input after a fixed wait, as a model on a device
// would take.
class TimedSingModel final : public AiModel
{
public:
    explicit TimedSingModel(int costMs) : costMs_(costMs) {}

    // Only axis 1 of "phone" is reported as fixed, at 600 frames; 0 is returned for any other
    // input or axis.
    std::int64_t fixedDimension(const std::string& name, int axis) const override
    {
        return name == "phone" && axis == 1 ? kChunkFrames : 0;
    }
    bool run(const std::vector<AiInput>& inputs, const std::string&, float* out, std::size_t capacity,
             std::size_t& written, std::string&) override
    {
        // Sleeping uses no processor time, so chunks on different threads can wait side by side;
        // this is why the benchmark is measured in real time.
        std::this_thread::sleep_for(std::chrono::milliseconds(costMs_));
        const auto* sine = static_cast<const float*>(inputs[4].data);
        // A full chunk is 600 * 480 = 288000 samples, 6 s at 48 kHz. A smaller capacity shortens
        // the output, and the call still succeeds. The fifth input must hold at least this many
        // floats, since they are copied straight out.
        written = std::min<std::size_t>(capacity, static_cast<std::size_t>(kChunkFrames) * 480);
        for (std::size_t i = 0; i < written; ++i)
            out[i] = sine[i];
        return true;
    }
    const std::string& identity() const override { return identity_; }

private:
    int costMs_;
    std::string identity_ = "bench timed sing";
};

// Builds singers from a generated voice file, with the timed model in place of a real one. The
// chunk cache goes into the caller's folder, so the caller decides how long sung chunks last and
// whether a run starts with none.
std::unique_ptr<AiSingers> timedSingers(const std::string& cacheFolder, int costMs)
{
    auto singers = AiSingers::create();
    const test::TempFolder temp("torvalune-bench-stream");
    VoiceFile file;
    std::string error;
    // The order matters: the file is read first and then moved into the singers, and a failed read
    // skips the load. Either failure throws with the error text.
    if (!readVoiceFile(file, temp.write("aisingers.cvw", test::singerFileBytes({"alma", "bruno"})).string(), error)
        || !loadAiSingers(*singers, std::move(file), std::make_unique<TimedSingModel>(costMs), temp.pathFor("ai"), error))
        throw std::runtime_error(error);
    singers->setChunkCache(cacheFolder, kStudioChunkCacheLimit);
    return singers;
}

// Parts singing a slow line each, with a guide level that follows the phrases.
struct BenchParts
{
    std::vector<StudioPart> parts;
    std::vector<std::unique_ptr<StudioAiPrep>> preps;

    BenchParts()
    {
        const auto samples = static_cast<std::int64_t>(kLeadSeconds * kRate);
        const auto frames = static_cast<std::int32_t>(samples / 480);
        // Spectrum frames hop 512 samples at 44.1 kHz, unlike the 10 ms rows of the other curves:
        // 180 s gives 15504 of them against 18000 rows. The product is taken in 64 bits, as it is
        // far beyond the 32-bit range.
        const auto spectrum = static_cast<std::int32_t>(samples * 44100 / 48000 / 512 + 1);
        for (int p = 0; p < kParts; ++p)
        {
            StudioPart part;
            // Slots step by four, so six parts share each section: parts 0 to 11 get kind 0 and
            // parts 12 to 23 get kind 1.
            part.slot = 4 * p;
            part.section = part.slot / 24;
            part.kind = part.section >= 2 ? 1 : 0;
            part.frameCount = spectrum;
            part.f0.resize(static_cast<std::size_t>(spectrum));
            for (std::int32_t k = 0; k < spectrum; ++k)
                part.f0[static_cast<std::size_t>(k)] = static_cast<float>(180.0 + 40.0 * std::sin(0.01 * k + p));
            parts.push_back(std::move(part));

            auto prep = std::make_unique<StudioAiPrep>();
            // Content frames last 20 ms, half as many as the pitch rows: 9000 for the lead.
            prep->contentFrames = frames / 2;
            // Captures p by value because the function is called after this loop has ended. Values
            // depend on the absolute frame first + u, so overlapping requests get identical
            // content for the shared frames.
            prep->contentSource = [p](int first, int count, float* out) {
                for (int u = 0; u < count; ++u)
                    for (int j = 0; j < 768; ++j)
                        out[static_cast<std::size_t>(u) * 768 + static_cast<std::size_t>(j)] =
                            0.001f * static_cast<float>((first + u) % 97) + 0.01f * static_cast<float>(p);
            };
            prep->pitch.resize(static_cast<std::size_t>(frames));
            for (std::int32_t i = 0; i < frames; ++i)
                prep->pitch[static_cast<std::size_t>(i)] = static_cast<float>(180.0 + 40.0 * std::sin(0.0017 * i + p));
            // Alternates between the two singers of the generated voice file.
            prep->singerRow = p % 2;
            prep->seed = 101 + static_cast<std::uint64_t>(p);
            prep->guideSamples = static_cast<std::uint64_t>(samples);
            prep->guideRms.resize(static_cast<std::size_t>(frames));
            // A 12 s cycle: 900 rows (9 s) at 0.1, then 300 rows (3 s) at 0.001 as the pause
            // between phrases.
            for (std::int32_t i = 0; i < frames; ++i)
                prep->guideRms[static_cast<std::size_t>(i)] = (i / 300) % 4 == 3 ? 0.001 : 0.1;
            prep->finish.rate = kRate;
            preps.push_back(std::move(prep));
        }
    }
};

std::shared_ptr<PhraseCache> emptyCache()
{
    auto cache = std::make_shared<PhraseCache>();
    cache->sampleRate = kRate;
    cache->source = "studio";
    return cache;
}

void BM_StreamedStage(benchmark::State& state)
{
    const bool stream = state.range(0) != 0;
    for (auto _ : state)
    {
        // A new folder and new singers on each pass mean that no chunk is found from an earlier
        // run, so the model's cost is paid. The singers are declared after the folder and so are
        // destroyed before it.
        const test::TempFolder temp("torvalune-bench-stream-cache");
        const auto singers = timedSingers(temp.pathFor("chunks"), static_cast<int>(state.range(1)));
        BenchParts bench;
        const Clock::time_point start = Clock::now();
        // -1 means not reached; runs without streaming report it for both window counters.
        double playable = -1.0, reachedP = -1.0;
        std::uint64_t peak = residentMemoryBytes();
        if (stream)
        {
            StudioJob job;
            job.playFromSeconds = 95.0;
            job.onPhrases = [](std::shared_ptr<const PhraseCache>) {};
            std::shared_ptr<PhraseCache> cache = emptyCache();
            const PhraseCache* seen = cache.get();
            // Samples memory at each report and notes the first time each condition holds; the
            // negative start values keep later reports from overwriting it. The lambda refers to
            // locals of this pass.
            job.onReady = [&](double ready, double) {
                peak = std::max(peak, residentMemoryBytes());
                if (playable < 0.0 && seen->secondEnd.load() > seen->secondStart.load())
                    playable = secondsSince(start);
                if (reachedP < 0.0 && ready >= 92.16)
                    reachedP = secondsSince(start);
            };
            std::vector<std::vector<float>> outputs(kParts);
            std::vector<PartMaker> madeBy(kParts, PartMaker::studioVoice);
            // The inputs are pointers to locals, so the parts, outputs, job and singers must all
            // outlive the stage call. outputs and madeBy have one entry per part.
            StreamStageInputs in;
            in.parts = &bench.parts;
            in.preps = &bench.preps;
            in.outputs = &outputs;
            in.ai = singers.get();
            in.job = &job;
            in.threads = kThreads;
            in.madeBy = &madeBy;
            if (!streamStudioStage(in, cache).empty())
                state.SkipWithError("the streamed stage failed");
        }
        else
        {
            std::vector<std::vector<float>> outputs(kParts);
            // Each index writes only its own element of the presized outputs, so the threads need
            // no lock.
            parallelFor(kParts, kThreads, [&](int p) {
                std::string error;
                std::vector<float> ai = singers->singPart(*bench.preps[static_cast<std::size_t>(p)], error);
                outputs[static_cast<std::size_t>(p)] = shapeAiPart(bench.parts[static_cast<std::size_t>(p)],
                                                                   *bench.preps[static_cast<std::size_t>(p)], std::move(ai));
            });
            // Measured while outputs still holds the finished parts; this branch takes no samples
            // during the singing.
            peak = std::max(peak, residentMemoryBytes());
            benchmark::DoNotOptimize(outputs.data());
        }
        // Counts from after the singers and parts were built, whereas the benchmark's own time
        // also includes that setup.
        state.counters["total_s"] = secondsSince(start);
        state.counters["second_window_s"] = playable;
        state.counters["first_window_at_P_s"] = reachedP;
        state.counters["peak_rss_GB"] = static_cast<double>(peak) / 1073741824.0;
    }
}
// Arguments: streaming off or on, and the model's cost per chunk in milliseconds.
BENCHMARK(BM_StreamedStage)->ArgNames({"stream", "chunk_ms"})->ArgsProduct({{0, 1}, {40, 200}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
