#include "studio/slots/SlotSinging.h"

#include "ai/AiSingers.h"
#include "engine/prerender/PhraseCache.h"
#include "studio/render/StudioRender.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "support/studio/StudioModelFiles.h"
#include "support/studio/StudioProfileFiles.h"
#include "support/studio/ToneGuides.h"
#include "support/studio/StudioVoicesFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

namespace torvalune::studio {
namespace {

using namespace std::chrono_literals;

constexpr double kRate = 48000.0;

// A guide render without the engine: the listed slots get a 220 Hz tone as long as the job and a
// record saying so (no lead offsets, so parts take their content from their own guide).
GuideRender toneGuides(std::vector<int> slots)
{
    // The slot list is captured by value because the returned function is called after toneGuides
    // has ended and its argument is gone.
    return [slots](const OfflineJob& job, double rate, std::shared_ptr<const SingerSourceBank>,
                   std::unique_ptr<CapturedPerformance>, bool, const std::bitset<kSlotCount>* wanted) {
        PrerenderResult result = test::emptyGuideResult(job, rate);
        const auto n = static_cast<std::size_t>(prerenderLength(job, rate));
        for (const int slot : slots)
        {
            // A null set means that no slot is left out; otherwise a listed slot gets its tone
            // only if the render asked for it.
            if (wanted != nullptr && !wanted->test(static_cast<std::size_t>(slot)))
                continue;
            test::addToneSlot(result, slot, n, rate);
        }
        return result;
    };
}

std::string threeSingerProfile()
{
    return test::fullProfileFileBytes({{"Ada", "man", 52.0f, ""}, {"Bea", "woman", 57.0f, ""}, {"Cleo", "woman", 57.0f, ""}});
}

// A stand-in sing model that holds each run for `hold` (0 = not at all) and says when the first
// run started.
class SlowSingModel : public test::StandInSingModel
{
public:
    SlowSingModel(std::int32_t chunkFrames, std::shared_ptr<test::SingModelControl> control,
                  std::chrono::milliseconds hold)
        : StandInSingModel(chunkFrames, std::move(control)), hold_(hold)
    {
    }

    bool run(const std::vector<studio::AiInput>& inputs, const std::string& outputName, float* out,
             std::size_t capacity, std::size_t& written, std::string& error) override
    {
        // Set before the wait, so a test that sees it knows that a run is under way and has nearly
        // the whole hold still to go.
        started.store(true);
        std::this_thread::sleep_for(hold_);
        return StandInSingModel::run(inputs, outputName, out, capacity, written, error);
    }

    // Written by the thread that sings and polled by the test's thread, hence atomic.
    std::atomic<bool> started{false};

private:
    std::chrono::milliseconds hold_;
};

// Four parts in the soprano section singing one line, a stand-in AI singer per profile singer.
struct SingRig
{
    // Declared first and therefore destroyed last, so the folder outlives the voices that were
    // loaded from it.
    test::TempFolder temp{"torvalune-sing"};
    std::shared_ptr<test::SingModelControl> control = std::make_shared<test::SingModelControl>();
    // Not owned: the model is moved into the voices' AI singers, and this pointer is good only as
    // long as they keep it.
    SlowSingModel* model = nullptr;
    std::shared_ptr<StudioVoices> voices;
    std::vector<float> lead = std::vector<float>(static_cast<std::size_t>(kRate), 0.1f);
    // The job points at this vector instead of holding a copy, so the rig must neither move nor
    // end while a render runs.
    std::vector<float> content = std::vector<float>(50 * kContentFrameSize, 0.0f);
    StudioJob job;
    std::vector<int> slots = {0, 1, 2, 3};

    explicit SingRig(std::chrono::milliseconds hold = 0ms, bool fullProfile = true)
    {
        voices = test::readyStudioVoices(test::countingContentNetwork(std::make_shared<std::atomic<int>>(0)));
        std::string error;
        // Without this load the voices keep the timbre profile that readyStudioVoices gave them,
        // which the test of a throwing part relies on.
        if (fullProfile)
        {
            EXPECT_TRUE(voices->timbreProfile.load(temp.write("profiles.cvw", threeSingerProfile()).string(), error)) << error;
        }
        VoiceFile singers;
        EXPECT_TRUE(readVoiceFile(singers, temp.write("ai/aisingers.cvw", test::singerFileBytes({"Ada", "Bea", "Cleo"})).string(),
                                  error))
            << error;
        auto sing = std::make_unique<SlowSingModel>(150, control, hold);
        // The address has to be taken before the unique_ptr is moved into loadAiSingers, which
        // leaves sing empty.
        model = sing.get();
        EXPECT_TRUE(loadAiSingers(*voices->aiSingers, std::move(singers), std::move(sing), temp.pathFor("ai"), error)) << error;
        job.lead = lead;
        job.threads = 3;
        job.leadContent = &content;
        job.leadContentFrames = 50;
    }

    StudioResult render(StudioProgress* progress = nullptr)
    {
        return renderStudioWith(*voices, job, std::make_unique<CapturedPerformance>(), nullptr, progress,
                                toneGuides(slots));
    }
};

// Returns void because the ASSERT_ macros leave the function they stand in with a plain return.
// The error and the phrases pointer are checked before the audio is read, as a failed render has
// no phrases.
void expectEveryPartSounds(const StudioResult& result, std::size_t parts)
{
    ASSERT_EQ(result.error, "");
    ASSERT_NE(result.phrases, nullptr);
    ASSERT_EQ(result.singers.size(), parts);
    for (const SlotSinger& singer : result.singers)
    {
        const std::vector<float>& audio = result.phrases->slots[static_cast<std::size_t>(singer.slot)];
        // The lead is kRate samples long and a slot is expected to hold two values for each of
        // them, 96000 in all.
        ASSERT_EQ(audio.size(), 2u * static_cast<std::size_t>(kRate)) << singer.slot;
        double energy = 0.0;
        for (const float v : audio)
        {
            // Checked for each value because an infinite sample would pass the energy test below.
            ASSERT_TRUE(std::isfinite(v));
            energy += static_cast<double>(v) * v;
        }
        EXPECT_GT(energy, 0.0) << singer.slot;
    }
}

TEST(SlotSinging, PlainOrderFallsBackToTheStudioVoiceWhenTheAiSingerFails)
{
    struct Case
    {
        // Number of the model run that fails, counted from 0; -1 lets them all succeed.
        int failAtRun;
        std::vector<PartMaker> expected;
    };
    const std::vector<Case> cases = {
        {-1, {PartMaker::aiSinger, PartMaker::aiSinger, PartMaker::aiSinger, PartMaker::aiSinger}},
        // One thread: the first part's first chunk fails.
        {0, {PartMaker::studioVoice, PartMaker::aiSinger, PartMaker::aiSinger, PartMaker::aiSinger}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.failAtRun);
        SingRig rig;
        // With more threads another part could take run 0, and the expected list names the failing
        // part by its position.
        rig.job.threads = 1;
        rig.control->failAtRun.store(c.failAtRun);
        const StudioResult result = rig.render();
        expectEveryPartSounds(result, 4);
        // The fallback is per part: after run 0 fails only the first part goes to the STUDIO
        // voice, and the other three are still sung by their AI singers.
        for (std::size_t p = 0; p < 4; ++p)
            EXPECT_EQ(result.singers[p].madeBy, c.expected[p]) << p;
    }
}

TEST(SlotSinging, AiPartsFolderSendsEveryPartToTheStudioVoice)
{
    test::ScopedEnvironment environment;
    // Set before the rig is built, so both the loading and the render see it. The folder does not
    // exist, yet the variable alone keeps the model from running at all.
    environment.set("TORVALUNE_STUDIO_AI_PARTS", "/nonexistent-parts-folder");
    SingRig rig;
    const StudioResult result = rig.render();
    expectEveryPartSounds(result, 4);
    for (const SlotSinger& singer : result.singers)
        EXPECT_EQ(singer.madeBy, PartMaker::studioVoice);
    EXPECT_EQ(rig.control->runs.load(), 0);
}

TEST(SlotSinging, PlannedOrderCopiesASungPartOrSingsWhenItsSourceFailed)
{
    struct Case
    {
        int failAtRun;
        PartMaker source;
        PartMaker copies;
    };
    for (const Case c : {Case{-1, PartMaker::aiSinger, PartMaker::copy}, Case{0, PartMaker::studioVoice, PartMaker::aiSinger}})
    {
        SCOPED_TRACE(c.failAtRun);
        SingRig rig(20ms); // the source's runs take a while, so its copies wait for it
        // One part is sung and the other three are to be made from it. If that source fails there
        // is nothing worth copying, so it falls back to the STUDIO voice and the three sing for
        // themselves.
        rig.job.aiSungParts = 1;
        rig.control->failAtRun.store(c.failAtRun);
        const StudioResult result = rig.render();
        expectEveryPartSounds(result, 4);
        int sources = 0;
        int copies = 0;
        for (const SlotSinger& singer : result.singers)
        {
            // Counted rather than compared slot by slot, because which part becomes the source is
            // the plan's choice. The two cases give 1 sung and 3 copied, or 1 by the STUDIO voice
            // and 3 sung.
            sources += singer.madeBy == c.source ? 1 : 0;
            copies += singer.madeBy == c.copies ? 1 : 0;
        }
        EXPECT_EQ(sources, 1);
        EXPECT_EQ(copies, 3);
    }
}

TEST(SlotSinging, PlanOnlyPrintsThePlanAndStopsOnlyWithProfiling)
{
    struct Case
    {
        bool profile;
        std::string error;
    };
    for (const Case& c : {Case{true, "plan only"}, Case{false, ""}})
    {
        SCOPED_TRACE(c.profile);
        test::ScopedEnvironment environment;
        environment.set("TORVALUNE_STUDIO_PLAN_ONLY", "");
        // An empty string still counts as set, which is how both switches are turned on here;
        // nullopt removes the variable.
        environment.set("TORVALUNE_STUDIO_PROFILE", c.profile ? std::optional<std::string>("") : std::nullopt);
        SingRig rig;
        rig.job.aiSungParts = 1;
        testing::internal::CaptureStdout();
        const StudioResult result = rig.render();
        // The capture ends before the first check, so that failure messages reach the real output.
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result.error, c.error);
        const bool printed = out.find("  a big choir faster: 1 lines, 1 parts sung by their AI singers (by section 1, 0, "
                                      "0, 0), 3 made from them\n")
                             != std::string::npos;
        EXPECT_EQ(printed, c.profile) << out;
        if (c.profile)
        {
            EXPECT_NE(out.find("  notes sounding at once (average): 1.00 as arranged, 1.00 as heard\n"), std::string::npos);
            // Four parts in one section form 4 * 3 / 2 = 6 pairs, and as all of them sing the same
            // line no pair is ever on different notes.
            EXPECT_NE(out.find("pairs of parts in a section on different notes for 200 ms or longer: never 6,"),
                      std::string::npos);
            EXPECT_EQ(rig.control->runs.load(), 0) << "nothing is sung";
        }
    }
}

TEST(SlotSingingConcurrency, CancelWhileCopiesWaitEndsTheRenderAtOnce)
{
    SingRig rig(300ms);
    rig.job.aiSungParts = 1;
    // The task uses rig and progress by reference. Both are declared before the future, whose
    // destructor waits for the task, so they outlive it on every way out of the test.
    StudioProgress progress;
    auto render = std::async(std::launch::async, [&] { return rig.render(&progress); });
    while (!rig.model->started.load())
        std::this_thread::sleep_for(1ms);
    // The source is inside a model run; its three copies are waiting on it.
    std::this_thread::sleep_for(100ms);
    const auto cancelledAt = std::chrono::steady_clock::now();
    // About 200 ms of the 300 ms run are left at this point. The limit of 600 ms leaves room for
    // scheduling, and the run count shows that no further run followed.
    progress.cancel.store(true);
    ASSERT_EQ(render.wait_for(10s), std::future_status::ready) << "the render hangs";
    const StudioResult result = render.get();
    const auto took = std::chrono::steady_clock::now() - cancelledAt;
    EXPECT_EQ(result.error, "cancelled");
    EXPECT_EQ(result.phrases, nullptr);
    // The run under way (at most 300 ms) ends; nothing else is sung or made after the cancel.
    EXPECT_LT(took, 600ms);
    EXPECT_LE(rig.control->runs.load(), 1);
}

TEST(SlotSingingConcurrency, AThrowingSungPartEndsTheRenderWithItsErrorWhileCopiesWait)
{
    // The STUDIO voice of this profile misses a weight: the failed source's fallback throws.
    SingRig rig(50ms, false);
    rig.job.aiSungParts = 1;
    // The first run fails and sends the source to the STUDIO voice, whose exception must come back
    // as the result's error, not out of get(), while three copies wait for a part that will never
    // be ready.
    rig.control->failAtRun.store(0);
    auto render = std::async(std::launch::async, [&] { return rig.render(); });
    ASSERT_EQ(render.wait_for(10s), std::future_status::ready) << "the render hangs";
    const StudioResult result = render.get();
    // rfind with position 0 matches only at the start, so the text after "missing weight" is left
    // open.
    EXPECT_EQ(result.error.rfind("the choir could not be rendered (missing weight", 0), 0u) << result.error;
    EXPECT_EQ(result.phrases, nullptr);
}

// The generated ONNX "sing" model through ONNX Runtime, with a chunk cache in a temporary folder.
TEST(SlotSinging, RealModelSingsThePartsAndASecondRenderTakesEveryChunkFromTheCache)
{
    test::ScopedEnvironment environment;
    // Has to be set before the singers are loaded, since loading the model needs the runtime.
    environment.set("TORVALUNE_ORT_DIR", test::ortFolder());
    const test::TempFolder temp("torvalune-sing-onnx");
    auto voices = test::readyStudioVoices(test::countingContentNetwork(std::make_shared<std::atomic<int>>(0)));
    std::string error;
    ASSERT_TRUE(voices->timbreProfile.load(temp.write("profiles.cvw", threeSingerProfile()).string(), error)) << error;
    temp.write("ai/aisingers.cvw", test::singerFileBytes({"Ada", "Bea", "Cleo"}));
    // copy_file creates no folders, so the write above, which puts the first file into "ai", must
    // come first.
    std::filesystem::copy_file(test::generatedModels() + "/sing150/sing.onnx", temp.pathFor("ai") + "/sing.onnx");
    ASSERT_TRUE(loadAiSingers(*voices->aiSingers, temp.pathFor("ai"), error)) << error;
    voices->aiSingers->setChunkCache(temp.pathFor("chunks"), kStudioChunkCacheLimit);
    ASSERT_TRUE(voices->aiSingers->hasChunkCache());

    std::vector<float> content(50 * kContentFrameSize, 0.0f);
    StudioJob job;
    job.lead.assign(static_cast<std::size_t>(kRate), 0.1f);
    job.threads = 2;
    job.leadContent = &content;
    job.leadContentFrames = 50;
    const auto render = [&] {
        // Three slots give three parts, one tone guide each.
        return renderStudioWith(*voices, job, std::make_unique<CapturedPerformance>(), nullptr, nullptr,
                                toneGuides({0, 24, 48}));
    };

    const StudioResult first = render();
    expectEveryPartSounds(first, 3);
    for (const SlotSinger& singer : first.singers)
        EXPECT_EQ(singer.madeBy, PartMaker::aiSinger);
    const AiChunkCounters afterFirst = voices->aiSingers->chunkCounters();
    // The cache folder is new, so the first render can find nothing in it and has to sing each
    // chunk.
    EXPECT_GT(afterFirst.sung, 0);
    EXPECT_EQ(afterFirst.fromCache, 0);

    const StudioResult second = render();
    expectEveryPartSounds(second, 3);
    const AiChunkCounters afterSecond = voices->aiSingers->chunkCounters();
    EXPECT_EQ(afterSecond.sung, afterFirst.sung) << "nothing sung again";
    // The counters run on across renders. If the first render sang 6 chunks, the second must leave
    // sung at 6 and bring fromCache from 0 to 6.
    EXPECT_EQ(afterSecond.fromCache, afterFirst.sung);
    for (const SlotSinger& singer : second.singers)
        EXPECT_EQ(first.phrases->slots[static_cast<std::size_t>(singer.slot)],
                  second.phrases->slots[static_cast<std::size_t>(singer.slot)]);
}

} // namespace
} // namespace torvalune::studio
