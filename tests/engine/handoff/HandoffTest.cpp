/*
 * Drives a slot that passes owned boxes from a publishing side to a taking side, then the engine
 * calls whose effects are checked after a step. In the slot, publish or offer leaves a box
 * pending, take makes it current and retires the one it replaces, and reclaim frees the retired
 * ones. The table of cases shares one static count of live boxes, so each case gets its own slot
 * and the count is read once that slot is gone. The engine tests follow one order: issue the call,
 * run a step, then look at what the engine holds.
 */
#include "engine/core/EngineHarness.h"
#include "engine/handoff/HandoffSlot.h"

#include "banks/DevelopmentBank.h"
#include "engine/prerender/PrerenderKey.h"
#include "support/EngineTestAccess.h"

#include <functional>

namespace torvalune {
namespace {

using test::EngineHarness;

// A box that counts its live instances, so the table below can see every free.
struct Counted
{
    // Shared by all boxes, so the table sets it back to 0 after each case. Only the int
    // constructor adds to it while every destruction subtracts, so boxes must be passed by pointer
    // and never copied.
    static inline int alive = 0;
    int id;
    explicit Counted(int i) : id(i) { ++alive; }
    ~Counted() { --alive; }
};

// The slot's edge cases, each from a fresh slot; every case must end with nothing alive once the
// slot is gone (LeakSanitizer checks the rest in the sanitizer build).
TEST(HandoffSlot, EdgeCases)
{
    struct Case
    {
        const char* name;
        // The slot comes in by reference because the loop below owns it: a case leaves boxes in
        // any state and the loop then checks that destroying the slot frees them.
        std::function<void(HandoffSlot<Counted>&)> run;
    };
    const Case cases[] = {
        {"40 publishes without a take keep the 40th, freeing 39 on the way",
         [](HandoffSlot<Counted>& slot) {
             // Each publish frees the untaken box before it, so after i = 40 only box 40 is alive,
             // and it is still pending: currentBox() stays null until the take.
             for (int i = 1; i <= 40; ++i)
                 slot.publish(std::make_unique<Counted>(i));
             EXPECT_EQ(Counted::alive, 1);
             EXPECT_EQ(slot.currentBox(), nullptr);
             ASSERT_NE(slot.take(), nullptr);
             EXPECT_EQ(slot.currentBox()->id, 40);
         }},
        {"a take retires the box it replaces until a reclaim",
         [](HandoffSlot<Counted>& slot) {
             slot.offer(std::make_unique<Counted>(1));
             slot.take();
             slot.offer(std::make_unique<Counted>(2));
             slot.take();
             EXPECT_EQ(Counted::alive, 2);
             EXPECT_EQ(slot.waiting(), 1u);
             slot.reclaim();
             EXPECT_EQ(Counted::alive, 1);
             EXPECT_EQ(slot.currentBox()->id, 2);
         }},
        {"with 30 boxes waiting a new box stays pending until a reclaim",
         [](HandoffSlot<Counted>& slot) {
             // Box 0 replaces nothing, so 31 takes retire only boxes 0 to 29, which gives 30
             // waiting with box 30 current. offer must not reclaim by itself, or the count could
             // not build up; publish would not suit this loop.
             for (int i = 0; i <= 30; ++i)
             {
                 slot.offer(std::make_unique<Counted>(i));
                 slot.take();
             }
             EXPECT_EQ(slot.waiting(), 30u);
             slot.offer(std::make_unique<Counted>(99));
             // With the retired list full, take has nowhere to put box 30, so it returns that box
             // again and leaves 99 pending. The reclaim makes room, and the next take installs 99
             // and retires 30.
             EXPECT_EQ(slot.take()->id, 30);
             EXPECT_TRUE(slot.hasPending());
             slot.reclaim();
             EXPECT_EQ(slot.take()->id, 99);
             EXPECT_EQ(Counted::alive, 2); // 99 and the retired 30
         }},
        {"a take with nothing pending keeps the current box",
         [](HandoffSlot<Counted>& slot) {
             EXPECT_EQ(slot.take(), nullptr);
             slot.publish(std::make_unique<Counted>(5));
             Counted* first = slot.take();
             EXPECT_EQ(slot.take(), first);
             // Box 5 replaced no earlier box and the second take changed nothing, so nothing was
             // retired.
             EXPECT_EQ(slot.waiting(), 0u);
         }},
        {"destruction frees pending, retired and current boxes",
         [](HandoffSlot<Counted>& slot) {
             slot.offer(std::make_unique<Counted>(1));
             slot.take();
             slot.offer(std::make_unique<Counted>(2));
             slot.take();
             slot.offer(std::make_unique<Counted>(3));
             // Box 1 is retired, 2 is current and 3 is pending, one in each place a box can be
             // when the slot is destroyed.
             EXPECT_EQ(Counted::alive, 3);
         }},
    };
    for (const Case& c : cases)
    {
        // The inner block ends the slot's life before the count is read. Setting the count to 0
        // afterwards keeps a failed case from failing the ones after it.
        SCOPED_TRACE(c.name);
        {
            HandoffSlot<Counted> slot;
            c.run(slot);
        }
        EXPECT_EQ(Counted::alive, 0);
        Counted::alive = 0;
    }
}

TEST(HandoffSlot, TakeAllocatesAndFreesNothing)
{
    HandoffSlot<Counted> slot;
    slot.offer(std::make_unique<Counted>(1));
    slot.take();
    slot.offer(std::make_unique<Counted>(2));
    // Opened after box 2 is allocated and offered, so that only the takes are counted. The first
    // take swaps 2 in and retires 1 without freeing it; the second finds nothing pending.
    test::AllocationScope scope;
    slot.take();
    slot.take();
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(scope.deallocations(), 0u);
}

TEST(EngineHandoffs, NullBankKeepsTheBankAndNewBanksArriveAtTheNextStep)
{
    EngineHarness h;
    const SingerSourceBank* first = h.engine->bank();
    h.engine->setBank(nullptr);
    h.engine->adoptBank(nullptr);
    h.step();
    EXPECT_EQ(h.engine->bank(), first);
    auto other = makeDevelopmentBank(2, 3);
    other->name = "Other";
    h.engine->adoptBank(std::move(other));
    // Adopting alone leaves bank() unchanged; the new bank shows after the step.
    EXPECT_EQ(h.engine->bank(), first);
    h.step();
    ASSERT_NE(h.engine->bank(), first);
    EXPECT_EQ(h.engine->bank()->name, "Other");
    h.engine->reclaimRetired();
}

TEST(EngineHandoffs, PerformanceStamps)
{
    // Voiced levels run from 0.1 x voiced down to 0.1, and the first withBands of them carry band
    // levels. The unvoiced frames are loud and have bands, so counting them by mistake would
    // change the expected results.
    auto frames = [](int voiced, int withBands, int unvoiced) {
        std::vector<AnalysisFrame> out;
        for (int i = 0; i < voiced; ++i)
        {
            AnalysisFrame f;
            f.clarity = 0.9f;
            f.rms = 0.1f * static_cast<float>(voiced - i); // descending, so the stamp must sort
            if (i < withBands)
                f.airRms = f.presenceRms = 0.01f;
            out.push_back(f);
        }
        for (int i = 0; i < unvoiced; ++i)
        {
            AnalysisFrame f;
            f.clarity = 0.4f; // not above 0.4
            f.rms = 5.0f;
            f.airRms = f.presenceRms = 1.0f;
            out.push_back(f);
        }
        return out;
    };
    struct Case
    {
        const char* name;
        std::vector<AnalysisFrame> frames;
        bool typed;
        // Expected bandLevelsPresent. With 5 of 10 voiced frames it must be false, although
        // counting the 3 unvoiced ones would give 8 of 13, a larger share than the passing 6 of
        // 10.
        bool pitched;
        // Expected voicedLevel. Ten voiced frames hold 0.1 to 1.0 and give 0.9, the second
        // highest, not the maximum.
        float level;
    };
    const Case cases[] = {
        {"6 of 10 with bands", frames(10, 6, 3), false, true, 0.9f},
        {"5 of 10 with bands", frames(10, 5, 3), false, false, 0.9f},
        {"typed lyrics", frames(10, 10, 0), true, false, 0.9f},
        {"no voiced frame keeps the level", frames(0, 0, 4), false, false, 0.05f},
        {"a single quiet frame is floored", {[] { AnalysisFrame f; f.clarity = 1.0f; f.rms = 0.0f; return f; }()},
         false, false, 0.0001f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        auto perf = std::make_unique<CapturedPerformance>();
        perf->analysis.frames = c.frames;
        perf->fromTypedLyrics = c.typed;
        perf->hostStart = 480;
        // Computed before the move, which leaves perf null, and after every field is set.
        const std::uint64_t fingerprint = performanceFingerprint(*perf);
        h.engine->setPerformance(std::move(perf));
        h.step();
        const CapturedPerformance* taken = h.engine->performance();
        ASSERT_NE(taken, nullptr);
        EXPECT_EQ(taken->fingerprint, fingerprint);
        EXPECT_EQ(taken->bandLevelsPresent, c.pitched);
        EXPECT_FLOAT_EQ(taken->voicedLevel, c.level);
    }
}

TEST(EngineHandoffs, NullPerformanceInstallsAnEmptyOne)
{
    EngineHarness h;
    EXPECT_EQ(h.engine->performance(), nullptr);
    // Unlike a null bank, which is ignored, a null performance replaces what is there with a
    // default-constructed one.
    h.engine->setPerformance(nullptr);
    h.step();
    ASSERT_NE(h.engine->performance(), nullptr);
    EXPECT_TRUE(h.engine->performance()->analysis.frames.empty());
    EXPECT_EQ(h.engine->performance()->fingerprint, performanceFingerprint(CapturedPerformance()));
}

TEST(EngineHandoffs, StageOffsetCommands)
{
    EngineHarness h;
    h.engine->setSingerOffset(5, 1.5f, -2.0f);
    h.engine->setSingerOffset(96, 9.0f, 9.0f);
    h.engine->setSingerOffset(-1, 9.0f, 9.0f);
    h.step();
    // Held by reference, so the checks after the later steps read the updated layout.
    const StageLayout& layout = EngineTestAccess::stageLayout(*h.engine);
    EXPECT_EQ(layout.offset[5][0], 1.5f);
    EXPECT_EQ(layout.offset[5][1], -2.0f);
    for (std::size_t i = 0; i < layout.offset.size(); ++i)
    {
        if (i != 5)
        {
            ASSERT_EQ(layout.offset[i][0], 0.0f) << i;
        }
    }

    // 5000 commands between two steps: the first 4096 are kept.
    for (int i = 0; i < 5000; ++i)
        h.engine->setSingerOffset(i % 96, static_cast<float>(i), 0.0f);
    // Commands 0 to 4095 survive. The last of them for index 0 is 42 x 96 = 4032 and for index 95
    // it is 41 x 96 + 95 = 4031; had all 5000 been kept, index 0 would hold 4992.
    h.step();
    EXPECT_EQ(layout.offset[0][0], 4032.0f);
    EXPECT_EQ(layout.offset[95][0], 4031.0f);

    h.engine->resetSingerOffsets();
    h.step();
    for (const auto& offset : layout.offset)
        ASSERT_EQ(offset[0] + offset[1], 0.0f);
}

} // namespace
} // namespace torvalune
