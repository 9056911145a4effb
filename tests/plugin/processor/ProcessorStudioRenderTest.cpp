/*
 * Exercises the processor's studio render job: when it renders again, which finished renders it
 * keeps, and what state and status text it leaves after success, failure or refusal. A RenderRig
 * supplies the processor and lets a test set the render's result, size and clock. The render tests
 * mostly call learnLine() first, which leaves one finished render, then change the choir so that
 * renderNow() meets a new key, and compare the processor's held and current renders with those the
 * rig recorded. The HeldRenders test works on the list function alone.
 */
#include "plugin/TorvaluneProcessor.h"

#include "support/StudioRenderRig.h"

#include <gtest/gtest.h>

#include <new>
#include <regex>

namespace torvalune {
namespace {

using test::RenderRig;
using test::waitFor;

// 64 bits wide, because 2048 * kMiB is 2147483648 and would not fit a signed 32-bit number.
constexpr std::uint64_t kMiB = 1024ull * 1024ull;

// Each call makes a separate object, so two entries can agree in key and start offset and still
// differ in address, which is what the list test compares.
HeldRender held(std::uint64_t key, std::int64_t start)
{
    auto cache = std::make_shared<PhraseCache>();
    cache->key = key;
    cache->startOffset = start;
    return {cache, key};
}

TEST(HeldRenders, TheSameEntryIsReplacedAndKeepsNoDoubles)
{
    std::vector<HeldRender> list;
    const auto a = held(1, 0), b = held(2, 0), c = held(1, 480); // c: a's key at another start
    // The newest entry goes to the front, so the loop leaves c, b, a; c does not replace a because
    // its start is 480 and not 0. Remembering a again gives a, c, b, and the second object for key
    // 2 and start 0 then takes b's place at the front: again, a, c.
    for (const auto& r : {a, b, c})
        rememberRender(list, r, {});
    rememberRender(list, a, {}); // the same object moves to the front
    const auto again = held(2, 0); // another object with b's key and start replaces b
    rememberRender(list, again, {});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].cache, again.cache);
    EXPECT_EQ(list[1].cache, a.cache);
    EXPECT_EQ(list[2].cache, c.cache);
    rememberRender(list, {}, {}); // no render: nothing happens
    EXPECT_EQ(list.size(), 3u);
}

TEST(StudioRenderJob, RendersAndReusesAHeldRenderWhenASettingGoesBack)
{
    RenderRig rig;
    auto& p = rig.processor();
    ASSERT_TRUE(rig.learnLine());
    ASSERT_EQ(rig.renders(), 1);
    // studioState reads 2 after a finished or reused render; the tests below expect 3 when a job
    // ends without one.
    EXPECT_EQ(p.studioState.load(), 2);
    EXPECT_EQ(p.getStatus(), "The choir is ready: 3 singers rendered in 1.5 s.");
    EXPECT_EQ(p.getCurrentStudioRender(), rig.render(0));
    const auto firstHash = p.settingsHash();

    // No bank is loaded: the 12-singer development bank sings, and its name is in the key.
    const auto development = makeDevelopmentBank(kDevelopmentSingersPerSection, kDevelopmentBankSeed);
    EXPECT_EQ(rig.bankNames.at(0), development->name);
    const auto& job = rig.jobs.at(0);
    EXPECT_EQ(job.aiSungParts, 10);
    EXPECT_EQ(job.threads, 0);
    EXPECT_EQ(job.hostStopped, &p.hostStopped);

    const auto choir = p.readSettings().choirType;
    // Adding 1 modulo 11 gives a different choir from 0 to 10 whatever the current one is: 3
    // becomes 4, and 10 becomes 0.
    p.setParameter("choir", static_cast<float>((choir + 1) % 11));
    ASSERT_TRUE(rig.renderNow());
    ASSERT_EQ(rig.renders(), 2);
    EXPECT_NE(p.settingsHash(), firstHash);

    p.setParameter("choir", static_cast<float>(choir));
    ASSERT_TRUE(rig.renderNow());
    EXPECT_EQ(rig.renders(), 2);
    EXPECT_EQ(p.getStatus(), "The choir is back as it was rendered (nothing to sing again).");
    EXPECT_EQ(p.studioState.load(), 2);
    EXPECT_EQ(p.getCurrentStudioRender(), rig.render(0));
    // Reuse counts as the latest use, so render 0 moves in front of render 1 although it is older.
    const std::vector<std::shared_ptr<const PhraseCache>> order{rig.render(0), rig.render(1)};
    EXPECT_EQ(p.copyHeldRenders(), order);
    // The reused render is the same render: everything an export depends on is as it was.
    EXPECT_EQ(p.settingsHash(), firstHash);
}

TEST(StudioRenderJob, ARenderAtAFreedRendersAddressIsStillANewRender)
{
    RenderRig rig;
    auto& p = rig.processor();
    // Every render lives in one place: the allocator's habit of handing a freed block out again,
    // made certain.
    auto storage = std::make_shared<PhraseCache>();
    // The empty deleter frees nothing when the processor lets a result go, so the second render
    // arrives at the same address under a new shared_ptr.
    rig.result = [&] {
        studio::StudioResult out;
        out.phrases = std::shared_ptr<PhraseCache>(storage.get(), [](PhraseCache*) {});
        return out;
    };
    ASSERT_TRUE(rig.learnLine());
    const auto first = p.settingsHash();
    // Dropping the render empties the held list too, so the unchanged settings find nothing to go
    // back to and are rendered afresh.
    p.dropStudioRender();
    ASSERT_TRUE(rig.renderNow());
    ASSERT_EQ(p.getCurrentStudioRender().get(), storage.get());
    EXPECT_NE(p.settingsHash(), first);
}

TEST(StudioRenderJob, HeldRendersStayWithinTheirBudgetNewestFirst)
{
    struct Case
    {
        const char* name;
        std::vector<std::uint64_t> sizes; // rendered in this order
        std::vector<int> held;            // indices into the renders, newest first
    };
    // The case of 768 + 768 puts the budget at 1536 MiB. Three renders of 700 come to 2100, so the
    // oldest goes and 1400 stay. The newest render is kept even when it alone is past the budget,
    // and then nothing older stays beside it. The 96-slot size is 3354624000 bytes, which is why
    // its first factor is 64 bits wide.
    const Case cases[] = {
        {"three of 700 MiB", {700 * kMiB, 700 * kMiB, 700 * kMiB}, {2, 1}},
        {"one of 2 GiB", {2048 * kMiB}, {0}},
        {"2 GiB after a small one", {10 * kMiB, 2048 * kMiB}, {1}},
        {"a 96-slot 180 s cache after two smaller", {300 * kMiB, 300 * kMiB, 96ull * 8736000 * 4}, {2}},
        {"a small one after 2 GiB", {2048 * kMiB, 10 * kMiB}, {1}},
        {"exactly the budget", {768 * kMiB, 768 * kMiB}, {1, 0}},
        {"four tiny ones", {1, 1, 1, 1}, {3, 2, 1, 0}},
    };
    RenderRig rig;
    auto& p = rig.processor();
    ASSERT_TRUE(rig.learnLine());
    for (const auto& c : cases)
    {
        p.dropStudioRender();
        // The rig counts renders across all cases, so the indices in `held` are counted from here.
        const auto before = rig.renders();
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
        {
            rig.nextBytes = c.sizes[i];
            p.setParameter("choir", static_cast<float>(i)); // a new key for every render
            ASSERT_TRUE(rig.renderNow()) << c.name;
        }
        // A reused render would leave this count short and shift the indices used below.
        ASSERT_EQ(rig.renders(), before + static_cast<int>(c.sizes.size())) << c.name;
        std::vector<std::shared_ptr<const PhraseCache>> expected;
        for (const auto index : c.held)
            expected.push_back(rig.render(before + index));
        EXPECT_EQ(p.copyHeldRenders(), expected) << c.name;
    }
}

TEST(StudioRenderJob, ASupersededRenderLivesUntilTheEngineHasTakenTheNextAndNoLonger)
{
    RenderRig rig;
    // The rig must not own the renders here, or the references from watch() would not expire.
    rig.holdRenders = false;
    rig.nextBytes = 2048 * kMiB; // past the budget alone: the next render pushes it out of the held list
    auto& p = rig.processor();
    ASSERT_TRUE(rig.learnLine());
    const auto block = [&] {
        // Processing a block lets the engine take over the new render; only then can
        // reclaimRetired() release the one it replaced, so the order matters.
        rig.host.process(512, test::HostTransport{});
        p.getEngine().reclaimRetired(); // the timer's housekeeping
    };
    block();
    const auto first = rig.watch(0);
    ASSERT_FALSE(first.expired());

    // It plays on while the next one renders.
    bool aliveWhileRendering = false;
    rig.during = [&](const studio::StudioJob&, studio::StudioProgress*) {
        aliveWhileRendering = !first.expired();
        return true;
    };
    p.setParameter("choir", static_cast<float>((p.readSettings().choirType + 1) % 11));
    ASSERT_TRUE(rig.renderNow());
    EXPECT_TRUE(aliveWhileRendering);
    EXPECT_EQ(p.copyHeldRenders().size(), 1u);

    // Nothing but the engine's hand-over keeps it once the job is done: neither the job, its
    // callbacks, the held list nor the current render.
    block();
    EXPECT_TRUE(first.expired());
    EXPECT_FALSE(rig.watch(1).expired());

    p.dropStudioRender();
    block();
    EXPECT_TRUE(rig.watch(1).expired());
}

TEST(StudioRenderJob, NothingLearnedEndsAtOnce)
{
    RenderRig rig;
    auto& p = rig.processor();
    // With no vocal learned, the job has to finish in the failed state without reaching the
    // renderer, and must not stay pending.
    p.requestStudioRender();
    ASSERT_TRUE(rig.settled());
    EXPECT_EQ(p.studioState.load(), 3);
    EXPECT_EQ(p.getStatus(), "Learn your vocal first: press LEARN VOCAL and play your song.");
    EXPECT_EQ(rig.renders(), 0);
}

TEST(StudioRenderJob, MissingVoicesAndFailuresEndInTheFailedState)
{
    struct Case
    {
        const char* name;
        std::function<studio::StudioResult()> result;
        const char* status;
    };
    // A thrown bad_alloc and an error text that mentions "not enough memory" end in the same
    // status; "cancelled" is passed on as it stands.
    const Case cases[] = {
        {"an allocation fails inside", [] () -> studio::StudioResult { throw std::bad_alloc(); },
         "The choir's render stopped: not enough memory."},
        {"the renderer ran out of memory",
         [] {
             studio::StudioResult r;
             r.error = "the choir could not be rendered (not enough memory)";
             return r;
         },
         "The choir's render stopped: not enough memory."},
        {"cancelled",
         [] {
             studio::StudioResult r;
             r.error = "cancelled";
             return r;
         },
         "The choir's render stopped: cancelled"},
    };
    RenderRig rig;
    auto& p = rig.processor();
    ASSERT_TRUE(rig.learnLine());
    const auto playing = p.getCurrentStudioRender();
    for (const auto& c : cases)
    {
        rig.result = c.result;
        // A new choir each time makes the job reach the renderer; settings that match a held
        // render would reuse it and never meet the failure.
        p.setParameter("choir", static_cast<float>((p.readSettings().choirType + 1) % 11));
        ASSERT_TRUE(rig.renderNow()) << c.name;
        EXPECT_EQ(p.studioState.load(), 3) << c.name;
        EXPECT_EQ(p.getStatus(), c.status) << c.name;
        EXPECT_EQ(p.getCurrentStudioRender(), playing) << c.name; // the last render stays
    }
    // The worker goes on: the next render succeeds.
    rig.result = {};
    p.setParameter("choir", static_cast<float>((p.readSettings().choirType + 1) % 11));
    ASSERT_TRUE(rig.renderNow());
    EXPECT_EQ(p.studioState.load(), 2);

    // Voices that cannot be loaded are named with the loader's reason.
    clearStudioVoices();
    // The loader signals failure by returning a null pointer and filling `error`, which the status
    // then quotes in brackets.
    setStudioVoicesLoader([](std::string& error) {
        error = "content.cvw is missing";
        return std::shared_ptr<studio::StudioVoices>();
    });
    p.setParameter("choir", static_cast<float>((p.readSettings().choirType + 1) % 11));
    ASSERT_TRUE(rig.renderNow());
    EXPECT_EQ(p.studioState.load(), 3);
    EXPECT_EQ(p.getStatus(), "Halvestra's voices are not installed on this computer (content.cvw is missing).");
}

TEST(StudioRenderJob, ARenderThatDoesNotFitIsRefusedAfterTheUnplayedRendersGo)
{
    RenderRig rig;
    auto& p = rig.processor();
    ASSERT_TRUE(rig.learnLine()); // render 0, tiny
    // Two renders of 700 MiB and the tiny one stay within the held list's budget, so any that go
    // later do so because of the reported free memory.
    rig.nextBytes = 700 * kMiB;
    for (int i = 1; i <= 2; ++i)
    {
        p.setParameter("choir", static_cast<float>(i));
        ASSERT_TRUE(rig.renderNow());
    }
    ASSERT_EQ(p.copyHeldRenders().size(), 3u); // 1400 MiB held; render 2 plays

    // Plenty of room: every held render stays.
    platform::setAvailableMemorySource([] { return std::optional<std::uint64_t>(8000ull * kMiB); });
    rig.nextBytes = 1;
    p.setParameter("choir", 3.0f);
    ASSERT_TRUE(rig.renderNow());
    ASSERT_EQ(rig.renders(), 4);
    EXPECT_EQ(p.copyHeldRenders().size(), 4u);

    // The line's render fits in 1400 MiB, but not with the held renders beside it: the ones the
    // engine does not play go before it starts.
    platform::setAvailableMemorySource([] { return std::optional<std::uint64_t>(1400ull * kMiB); });
    p.setParameter("choir", 4.0f);
    ASSERT_TRUE(rig.renderNow());
    ASSERT_EQ(rig.renders(), 5);
    EXPECT_EQ(p.studioState.load(), 2);
    // Render 3 was playing when the job began, so it stays beside the new render 4. The others go,
    // even the tiny render 0.
    const std::vector<std::shared_ptr<const PhraseCache>> kept{rig.render(4), rig.render(3)};
    EXPECT_EQ(p.copyHeldRenders(), kept);

    // Too little for the render alone: refused before it starts, naming both figures.
    platform::setAvailableMemorySource([] { return std::optional<std::uint64_t>(50'000'000); });
    p.setParameter("choir", 5.0f);
    ASSERT_TRUE(rig.renderNow());
    EXPECT_EQ(rig.renders(), 5);
    EXPECT_EQ(p.studioState.load(), 3);
    // Sizes are shown in decimal gigabytes with one digit: 50000000 bytes are 0.05 GB and read as
    // 0.1. The needed figure is left open, except that it must be above zero.
    const std::regex refusal(R"(The choir's render stopped: this choir needs about (\d+\.\d) GB of memory and 0\.1 GB are free )"
                             R"(\(choose a smaller choir or a shorter vocal\)\.)");
    std::smatch match;
    const auto status = p.getStatus().toStdString();
    ASSERT_TRUE(std::regex_match(status, match, refusal)) << status;
    EXPECT_GT(std::stod(match[1].str()), 0.0);
    EXPECT_EQ(p.getCurrentStudioRender(), rig.render(4));
}

TEST(StudioRenderJob, ProgressTextsComeOnceASecondUntilTheEnd)
{
    struct Step
    {
        double atMs;
        double from, to; // the play window; from == to: none given
        double ready, total;
        const char* status; // what the status reads after the call
    };
    // A text goes out once a second has passed since the last one shown: 300 ms is too soon, 1000
    // is due, 1200 comes only 200 ms later and is skipped, 2300 is due again. The step at 2400 is
    // shown after just 100 ms because ready has reached total. Seconds are cut, not rounded: 30.9
    // reads 0:30 and 125.5 reads 2:05.
    const Step steps[] = {
        {0, 0, 0, 10, 100, "Rendering the choir... ready to play up to 0:10 of 1:40."},
        {300, 0, 0, 20, 100, "Rendering the choir... ready to play up to 0:10 of 1:40."},
        {1000, 0, 0, 30.9, 100, "Rendering the choir... ready to play up to 0:30 of 1:40."},
        {1200, 65, 125.5, 40, 185, "Rendering the choir... ready to play up to 0:30 of 1:40."},
        {2300, 65, 125.5, 50, 185,
         "Rendering the choir from where you are listening... ready to play from 1:05 to 2:05 of 3:05 (the start "
         "comes next)."},
        {2400, 0, 600.0, 185, 185,
         "Rendering the choir from where you are listening... ready to play from 0:00 to 10:00 of 3:05 (the start "
         "comes next)."},
    };
    RenderRig rig;
    auto& p = rig.processor();
    ASSERT_TRUE(rig.learnLine());
    std::vector<std::string> seen;
    std::vector<std::array<float, 3>> fractions;
    rig.during = [&](const studio::StudioJob& job, studio::StudioProgress*) {
        // Step times count from the rig's clock at the start of this render; moving that clock
        // replaces real waiting.
        const double start = rig.clock.load();
        for (const auto& s : steps)
        {
            rig.clock.store(start + s.atMs);
            // The window goes in before onReady(), so that the text and fractions read afterwards
            // can reflect it.
            if (s.from != s.to)
                job.onPlayable(s.from, s.to);
            job.onReady(s.ready, s.total);
            seen.push_back(p.getStatus().toStdString());
            fractions.push_back({p.readyFraction.load(), p.windowStartFraction.load(), p.windowEndFraction.load()});
        }
        return true;
    };
    p.setParameter("choir", static_cast<float>((p.readSettings().choirType + 1) % 11));
    ASSERT_TRUE(rig.renderNow());
    ASSERT_EQ(seen.size(), std::size(steps));
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], steps[i].status) << i;
    EXPECT_FLOAT_EQ(fractions[0][0], 0.1f);
    EXPECT_EQ(fractions[0][1], 0.0f);
    EXPECT_EQ(fractions[0][2], 0.0f);
    // Both window ends are fractions of the whole length, 185 s, not of the part that is ready.
    EXPECT_FLOAT_EQ(fractions[4][1], 65.0f / 185.0f);
    EXPECT_FLOAT_EQ(fractions[4][2], 125.5f / 185.0f);
    EXPECT_FLOAT_EQ(fractions[5][0], 1.0f);
}

TEST(StudioRenderJob, TheRenderIsAskedWithTheSongsTempoAndTheListeningPlace)
{
    RenderRig rig;
    auto& p = rig.processor();
    ASSERT_TRUE(rig.learnLine());
    p.hostBpm.store(120.0);
    p.hostTime.store(48000);
    p.hostPpq.store(8.0);
    p.hostBarStartPpq.store(4.0);
    p.hostNumerator.store(3);
    p.hostDenominator.store(8);
    // 96000 samples into the vocal are 2.0 s at 48000 Hz, which the job receives as
    // playFromSeconds.
    p.listeningPosition.store(p.getLearnedStart() + 96000);
    p.setParameter("choir", static_cast<float>((p.readSettings().choirType + 1) % 11));
    ASSERT_TRUE(rig.renderNow());
    ASSERT_EQ(rig.jobs.size(), 2u);
    const auto& job = rig.jobs.back();
    EXPECT_EQ(job.leadStart, p.getLearnedStart());
    EXPECT_EQ(job.lead, p.copyLearnedVocal());
    EXPECT_DOUBLE_EQ(job.bpm, 120.0);
    // 48000 samples before the play head's time at half a second a beat: two beats before 8.
    EXPECT_DOUBLE_EQ(job.leadStartPpq, static_cast<double>(p.getLearnedStart() - 48000) / 24000.0 + 8.0);
    EXPECT_DOUBLE_EQ(job.barStartPpq, 4.0);
    EXPECT_EQ(job.timeSigNumerator, 3);
    EXPECT_EQ(job.timeSigDenominator, 8);
    EXPECT_DOUBLE_EQ(job.playFromSeconds, 2.0);

    // Without a tempo: no musical positions and 4/4; listening before the lead plays from 0.
    p.hostBpm.store(0.5);
    // 1000 samples before the vocal would be about -0.02 s, which becomes 0. The host's 3/8 and
    // beat positions are still stored from above, so the 4/4 and the zero position expected below
    // come from the missing tempo.
    p.listeningPosition.store(p.getLearnedStart() - 1000);
    p.setParameter("choir", static_cast<float>((p.readSettings().choirType + 1) % 11));
    ASSERT_TRUE(rig.renderNow());
    const auto& plain = rig.jobs.back();
    EXPECT_EQ(plain.bpm, 0.0);
    EXPECT_EQ(plain.leadStartPpq, 0.0);
    EXPECT_EQ(plain.timeSigNumerator, 4);
    EXPECT_EQ(plain.timeSigDenominator, 4);
    EXPECT_EQ(plain.playFromSeconds, 0.0);
}

} // namespace
} // namespace torvalune
