// Cutting parts into chunks, joining them, skipping quiet ones and failing cleanly.
#include "ai/AiSingers.h"

#include "ai/singers/SingerState.h"
#include "ai/singers/SingerTestSupport.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace torvalune {
namespace {

constexpr std::int32_t c = 150;
// Frames from one chunk start to the next. It is not passed to the chunker, so it has to match the
// hop the chunker works with. As c / h is 3, a frame well inside a long part is covered by three
// chunks, such as frame 120 by those at 0, 50 and 100.
constexpr std::int32_t h = 50;

class AiPartChunkerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        env_.set("TORVALUNE_AI_DUMP_CHUNKS", std::nullopt);
        env_.set("TORVALUNE_AI_PROFILE", std::nullopt);
        auto model = std::make_unique<test::StandInSingModel>(c);
        // Taken before the move below, which hands the model to the singers; the pointer is valid
        // for as long as they keep it.
        model_ = model.get();
        std::string error;
        ASSERT_TRUE(loadAiSingers(*singers_, test::singerFile(temp_, {}), std::move(model), "ai", error)) << error;
    }

    // Sings with a model whose every sample is 1, so the output shows the joining weights.
    void singOnes()
    {
        model_->sing = [](const std::vector<studio::AiInput>&, float* out, std::size_t count) {
            std::fill(out, out + count, 1.0f);
        };
    }

    std::vector<float> singAll(AiPartChunker& chunker, std::vector<std::size_t>* sizes = nullptr)
    {
        std::vector<float> out;
        std::string error;
        while (!chunker.done())
        {
            // singNext appends to out, so the growth is what this one call handed out.
            const std::size_t before = out.size();
            EXPECT_TRUE(chunker.singNext(out, error)) << error;
            if (sizes != nullptr)
                sizes->push_back(out.size() - before);
        }
        return out;
    }

    test::ScopedEnvironment env_;
    test::TempFolder temp_{"torvalune-chunker"};
    std::unique_ptr<AiSingers> singers_ = AiSingers::create();
    test::StandInSingModel* model_ = nullptr;
};

TEST_F(AiPartChunkerTest, APartShorterThanAChunkIsOneZeroPaddedChunk)
{
    std::vector<float> phone;
    std::vector<std::int32_t> pitch;
    model_->sing = [&](const std::vector<studio::AiInput>& inputs, float* out, std::size_t count) {
        const auto* p = static_cast<const float*>(inputs[0].data);
        const auto* q = static_cast<const std::int32_t*>(inputs[1].data);
        // Copied because the test looks at the inputs after the run: 768 content values and one
        // coarse pitch per frame, for all 150 frames of the chunk.
        phone.assign(p, p + c * 768);
        pitch.assign(q, q + c);
        std::fill(out, out + count, 0.5f);
    };
    const AiPrep part = test::makePart(100);
    const auto chunker = AiPartChunker::create(*singers_, part, 0);
    EXPECT_EQ(chunker->chunkCount(), 1);
    std::vector<std::size_t> sizes;
    const std::vector<float> out = singAll(*chunker, &sizes);
    // The model still makes 72000 samples, but only the 48000 of the part's 100 frames are handed
    // out.
    EXPECT_EQ(sizes, std::vector<std::size_t>{100 * 480});
    // chunkCount gives the chunks still to sing, not the total.
    EXPECT_EQ(chunker->chunkCount(), 0);
    EXPECT_EQ(chunker->samplesOut(), 100 * 480);
    ASSERT_EQ(phone.size(), static_cast<std::size_t>(c * 768));
    // Row i holds content frame i / 2 (after retrieval, which this file's singers lack).
    EXPECT_EQ(phone[99 * 768 + 5], part.features[49 * 768 + 5]);
    EXPECT_EQ(phone[98 * 768 + 5], part.features[49 * 768 + 5]);
    for (std::size_t i = 100 * 768; i < phone.size(); ++i)
        ASSERT_EQ(phone[i], 0.0f) << i;
    EXPECT_EQ(pitch[0], coarsePitch(220.0));
    EXPECT_EQ(pitch[9], 1); // unvoiced
    // Padding frames get pitch 1, as unvoiced ones do, not 0.
    for (int i = 100; i < c; ++i)
        EXPECT_EQ(pitch[static_cast<std::size_t>(i)], 1);
    // No fade at the start or the end of the part: a constant model output comes out unchanged.
    for (float v : out)
        ASSERT_FLOAT_EQ(v, 0.5f);
}

TEST_F(AiPartChunkerTest, ChunksAdvanceByTheHopAndHandOutTheWholePart)
{
    struct Row
    {
        std::int32_t frames;
        std::vector<std::size_t> sizes; // samples per call
    };
    // Each call but the last hands out one hop, and the last hands out the rest. For 201 frames
    // the chunks start at 0, 50 and 100, and the last gives 201 - 100 = 101 frames. An empty list
    // leaves only the totals to check.
    const Row rows[] = {
        {c + h, {h * 480, c * 480}},
        {c, {c * 480}},
        {c + h + 1, {h * 480, h * 480, 101 * 480}},
        {1000, {}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.frames);
        const AiPrep part = test::makePart(row.frames);
        const auto chunker = AiPartChunker::create(*singers_, part, 0);
        const std::int32_t expectedChunks = chunker->chunkCount();
        const int runsBefore = model_->runs.load();
        std::vector<std::size_t> sizes;
        const std::vector<float> out = singAll(*chunker, &sizes);
        if (!row.sizes.empty())
        {
            EXPECT_EQ(sizes, row.sizes);
        }
        EXPECT_EQ(static_cast<std::int32_t>(sizes.size()), expectedChunks);
        EXPECT_EQ(model_->runs.load() - runsBefore, expectedChunks);
        EXPECT_EQ(out.size(), static_cast<std::size_t>(row.frames) * 480);
        EXPECT_EQ(chunker->samplesOut(), static_cast<std::int64_t>(row.frames) * 480);
    }
    const AiPrep part = test::makePart(1000);
    // (1000 - 150) / 50 + 1 = 18: the last chunk starts at 850 and ends with the part.
    EXPECT_EQ(AiPartChunker::create(*singers_, part, 0)->chunkCount(), 18);
}

TEST_F(AiPartChunkerTest, OverlapsAreCrossFadedAndOnlyALaterStartFadesIn)
{
    singOnes();
    const AiPrep part = test::makePart(600);
    // The samples are all 1 only if the weights of the overlapping chunks add up to 1 and the
    // part's own start is not faded in.
    const std::vector<float> whole = singAll(*AiPartChunker::create(*singers_, part, 0));
    for (std::size_t i = 0; i < whole.size(); ++i)
        ASSERT_NEAR(whole[i], 1.0f, 1e-6f) << i;

    const auto later = AiPartChunker::create(*singers_, part, 2 * h);
    // samplesOut is a position in the part, not a count of samples handed out: a start at frame
    // 100 gives 48000 before anything is sung.
    EXPECT_EQ(later->samplesOut(), 2 * h * 480);
    const std::vector<float> tail = singAll(*later);
    ASSERT_EQ(tail.size(), static_cast<std::size_t>(600 - 2 * h) * 480);
    // Normalised weights: only the first 48 samples, whose weight is below 0.001, come out lower.
    EXPECT_EQ(tail[0], 0.0f);
    EXPECT_LT(tail[47], 1.0f);
    for (std::size_t i = 48; i < tail.size(); ++i)
        ASSERT_NEAR(tail[i], 1.0f, 1e-6f) << i;
}

TEST_F(AiPartChunkerTest, QuietChunksAreSkippedOnlyWhenTheMapCoversThePart)
{
    singOnes();
    const AiPrep part = test::makePart(c + 2 * h); // chunks at 0, 50 and 100
    // Quiet from frame 90 on: the chunk at 100 (frames 90..249 with its 10-frame margin) is quiet;
    // the one at 50 (frames 40..209) is not.
    std::vector<std::uint8_t> quiet(part.pitch.size(), 0);
    std::fill(quiet.begin() + 90, quiet.end(), 1);
    AiPrep quietPart = part;
    quietPart.quietMap = &quiet;
    const auto chunker = AiPartChunker::create(*singers_, quietPart, 0);
    // The counters belong to the singers and run on from part to part, so the test compares
    // differences.
    const AiChunkCounters before = singers_->chunkCounters();
    std::vector<std::size_t> sizes;
    const std::vector<float> out = singAll(*chunker, &sizes);
    const AiChunkCounters after = singers_->chunkCounters();
    EXPECT_EQ(after.quiet - before.quiet, 1);
    EXPECT_EQ(after.sung - before.sung, 2);
    EXPECT_EQ(model_->runs.load(), 2);
    // The skipped chunk still takes its turn and hands out the last 150 frames, so the part keeps
    // its full length.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{h * 480, h * 480, c * 480}));
    // The sung chunk at 50 covers frames 50..199; its last 100 frames come out at full level,
    // falling to silence only over its last 47 samples, then silence.
    EXPECT_NEAR(out[150 * 480], 1.0f, 1e-6f);
    EXPECT_NEAR(out[200 * 480 - 48], 1.0f, 1e-6f);
    EXPECT_LT(out[200 * 480 - 47], 1.0f);
    for (std::size_t i = 200 * 480; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0.0f) << i;

    // A map shorter than the part is not used.
    std::vector<std::uint8_t> shortMap(part.pitch.size() - 1, 1);
    AiPrep shortPart = part;
    shortPart.quietMap = &shortMap;
    const AiChunkCounters beforeShort = singers_->chunkCounters();
    singAll(*AiPartChunker::create(*singers_, shortPart, 0));
    // Every entry of the short map is 1; had it been used, all three chunks would have been
    // skipped.
    EXPECT_EQ(singers_->chunkCounters().quiet, beforeShort.quiet);
    EXPECT_EQ(singers_->chunkCounters().sung - beforeShort.sung, 3);
}

TEST_F(AiPartChunkerTest, FailedChunksKeepTheirPlaceForARetry)
{
    const AiPrep part = test::makePart(c + h);
    const std::vector<float> reference = singAll(*AiPartChunker::create(*singers_, part, 0));

    const auto chunker = AiPartChunker::create(*singers_, part, 0);
    std::vector<float> out;
    std::string error;
    ASSERT_TRUE(chunker->singNext(out, error)) << error;
    model_->failRuns = 1;
    EXPECT_FALSE(chunker->singNext(out, error));
    EXPECT_EQ(error, "AI singers: stand-in failure");
    // The failed call adds nothing and does not move on, so the caller can simply call again: the
    // 50 frames of the first call, 24000 samples, remain.
    EXPECT_EQ(out.size(), static_cast<std::size_t>(h) * 480);
    EXPECT_EQ(chunker->samplesOut(), h * 480);
    EXPECT_FALSE(chunker->done());
    ASSERT_TRUE(chunker->singNext(out, error)) << error;
    EXPECT_TRUE(chunker->done());
    // Compared exactly: the failed attempt must leave no trace in the overlap that the retry is
    // joined to.
    EXPECT_EQ(out, reference);

    // A short model output fails the chunk too, so no stale samples are joined.
    model_->shortBy = 480;
    const auto shortened = AiPartChunker::create(*singers_, part, 0);
    out.clear();
    EXPECT_FALSE(shortened->singNext(out, error));
    // One frame short: 72000 - 480 = 71520.
    EXPECT_EQ(error, "AI singers: the model gave 71520 of 72000 samples");
    EXPECT_TRUE(out.empty());
}

TEST_F(AiPartChunkerTest, CancelAndUnknownSingersFailBeforeAnyRun)
{
    AiPrep part = test::makePart(c);
    std::atomic<bool> cancel{true};
    part.cancel = &cancel;
    std::vector<float> out;
    std::string error;
    EXPECT_FALSE(AiPartChunker::create(*singers_, part, 0)->singNext(out, error));
    EXPECT_EQ(error, "cancelled");
    // The part still points to the flag, so it must be cleared or the next calls would fail as
    // cancelled.
    cancel = false;

    for (const std::int32_t singer : {-1, 2, 99})
    {
        part.singerRow = singer;
        EXPECT_FALSE(AiPartChunker::create(*singers_, part, 0)->singNext(out, error));
        EXPECT_EQ(error, "the AI singers have no singer " + std::to_string(singer));
        EXPECT_TRUE(singers_->singPart(part, error).empty());
        EXPECT_EQ(error, "the AI singers have no singer " + std::to_string(singer));
    }
    EXPECT_EQ(model_->runs.load(), 0);
    EXPECT_TRUE(out.empty());
}

TEST_F(AiPartChunkerTest, ContentComesFromTheSourceInBlocksThatAreDroppedOncePassed)
{
    std::vector<std::pair<int, int>> calls;
    AiPrep part;
    part.pitch.assign(4000, 200.0f);
    part.contentFrames = 2000;
    // Each row is filled with its own content frame number, so a row read back shows which frame
    // it is.
    part.contentSource = [&](int first, int count, float* rows) {
        calls.emplace_back(first, count);
        for (int i = 0; i < count; ++i)
            std::fill(rows + static_cast<std::size_t>(i) * 768, rows + static_cast<std::size_t>(i + 1) * 768,
                      static_cast<float>(first + i));
    };
    const auto chunker = AiPartChunker::create(*singers_, part, 0);
    std::vector<float> out;
    std::string error;
    std::size_t mostBlocks = 0;
    while (!chunker->done())
    {
        ASSERT_TRUE(chunker->singNext(out, error)) << error;
        mostBlocks = std::max(mostBlocks, chunker->state->contentBlocks.size());
    }
    // Each block is fetched once and in order; the last holds 2000 - 1536 = 464 frames. A chunk
    // spans about 75 content frames, half of its 150, so it touches at most two neighbouring
    // blocks.
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{0, 512}, {512, 512}, {1024, 512}, {1536, 464}}));
    EXPECT_LE(mostBlocks, 2u);
    EXPECT_EQ(chunker->contentFrames(1999)[0], 1999.0f);
    EXPECT_EQ(chunker->contentFrames(2000), nullptr);
    EXPECT_EQ(chunker->contentFrames(-1), nullptr);

    // No content, or no chunk length: nothing to sing and no error.
    AiPrep silent;
    silent.pitch.assign(300, 100.0f);
    error.clear();
    // An empty result alone does not mean failure; callers must look at error as well, which stays
    // empty here but is set for an unknown singer.
    EXPECT_TRUE(singers_->singPart(silent, error).empty());
    EXPECT_EQ(error, "");
    silent.contentFrames = 10; // a count without a source gives nothing either
    EXPECT_TRUE(singers_->singPart(silent, error).empty());
    EXPECT_EQ(error, "");
}

TEST_F(AiPartChunkerTest, SingPartPrintsTheProfileLine)
{
    env_.set("TORVALUNE_AI_PROFILE", "1");
    const AiPrep part = test::makePart(250);
    testing::internal::CaptureStdout();
    std::string error;
    EXPECT_EQ(singers_->singPart(part, error).size(), 250u * 480u) << error;
    const std::string printed = testing::internal::GetCapturedStdout();
    // rfind with position 0 matches only at the start. 250 frames of 10 ms print as 2.5 s; the
    // times that follow vary, so only the fixed text around them is checked.
    EXPECT_EQ(printed.rfind("      ai: 2.5 s part: identity ", 0), 0u) << printed;
    EXPECT_NE(printed.find(" s, inputs "), std::string::npos);
    EXPECT_NE(printed.find(" s, model or cache "), std::string::npos);
}

} // namespace
} // namespace torvalune
