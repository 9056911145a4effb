// Pulling content frames toward a singer's stored frames.
#include "ai/AiSingers.h"

#include "ai/singers/SingerTestSupport.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace torvalune {
namespace {

// Compares retrieveSingerFeatures with a slow, direct calculation in double precision. The
// function changes frames of 768 values in place, blending each with a weighted mean of the 8
// nearest rows stored for one singer. load builds singers with or without those rows, and
// reference reads them back through voiceFile and works out the expected mean for one frame. The
// tests keep the untouched input to compare with, since the call overwrites the copy it is given.
constexpr int kRows = 20;

class SingerFeatureRetrievalTest : public testing::Test
{
protected:
    std::unique_ptr<AiSingers> load(std::int32_t bank, bool withBanks = true)
    {
        test::SingerData data;
        data.bank = bank;
        if (!withBanks)
            data.banksShape = {};
        auto singers = AiSingers::create();
        VoiceFile file = test::singerFile(temp_, data);
        // The tensor is taken out in memory, after singerFile has made the data. Unlike one of the
        // wrong shape, an absent banks tensor doesn't fail the load.
        if (!withBanks)
            file.tensors.erase("banks");
        std::string error;
        EXPECT_TRUE(loadAiSingers(*singers, std::move(file), std::make_unique<test::StandInSingModel>(150), "ai", error))
            << error;
        return singers;
    }

    // The weighted mean of the 8 nearest rows of `singer`, from distances computed directly.
    static std::vector<double> reference(const AiSingers& singers, const float* x, int singer)
    {
        const VoiceTensor& banks = singers.voiceFile().tensor("banks");
        // Rows lie singer by singer, 20 of 768 floats each, so singer 1 starts at float 15360.
        const float* bank = banks.data.data() + static_cast<std::size_t>(singer) * kRows * 768;
        std::vector<double> distance(kRows);
        for (int r = 0; r < kRows; ++r)
            for (int j = 0; j < 768; ++j)
                distance[static_cast<std::size_t>(r)] += std::pow(double(x[j]) - bank[r * 768 + j], 2);
        std::vector<int> order(kRows);
        std::iota(order.begin(), order.end(), 0);
        // Sorts row numbers, not rows, so order[0] is the number of the nearest row.
        std::sort(order.begin(), order.end(), [&](int a, int b) { return distance[a] < distance[b]; });
        std::vector<double> mean(768);
        double total = 0;
        for (int k = 0; k < 8; ++k)
        {
            // Weights fall with the squared distance, not its root. The 1e-6 keeps the division
            // finite for a frame equal to a row.
            const double w = 1.0 / (distance[static_cast<std::size_t>(order[k])] + 1e-6);
            total += w;
            for (int j = 0; j < 768; ++j)
                mean[static_cast<std::size_t>(j)] += w * bank[order[k] * 768 + j];
        }
        for (double& v : mean)
            v /= total;
        return mean;
    }

    test::TempFolder temp_{"torvalune-retrieval"};
};

TEST_F(SingerFeatureRetrievalTest, NothingChangesWithoutRateBanksOrSinger)
{
    const std::vector<float> frames = test::bankValues(3 * 768, 99);
    auto withBanks = load(kRows);
    auto noBankMeta = load(0);
    auto noBanks = load(kRows, false);
    struct Row
    {
        const char* what;
        const AiSingers* singers;
        std::int32_t singer;
        float rate;
    };
    // Each row breaks one condition while the others would allow a change. The comparison is
    // exact, so the values must not even be rounded. The table has singers 0 and 1, which makes 2
    // the first index past it.
    const Row rows[] = {
        {"rate 0", withBanks.get(), 0, 0.0f},
        {"negative rate", withBanks.get(), 0, -1.0f},
        {"bank 0", noBankMeta.get(), 0, 1.0f},
        {"no banks tensor", noBanks.get(), 0, 1.0f},
        {"singer below the table", withBanks.get(), -1, 1.0f},
        {"singer past the table", withBanks.get(), 2, 1.0f},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        std::vector<float> changed = frames;
        retrieveSingerFeatures(*row.singers, changed.data(), 3, row.singer, row.rate);
        EXPECT_EQ(changed, frames);
    }
}

TEST_F(SingerFeatureRetrievalTest, RateOneGivesTheWeightedMeanOfTheEightNearestRows)
{
    auto singers = load(kRows);
    // 600 frames: two blocks of the matrix product.
    const std::vector<float> frames = test::bankValues(600 * 768, 5);
    for (const int singer : {0, 1})
    {
        for (const float rate : {1.0f, 0.5f})
        {
            SCOPED_TRACE(testing::Message() << "singer " << singer << " rate " << rate);
            std::vector<float> changed = frames;
            retrieveSingerFeatures(*singers, changed.data(), 600, singer, rate);
            // The first and last frame of each block, which meet between 511 and 512.
            for (const int f : {0, 511, 512, 599})
            {
                const float* x = frames.data() + static_cast<std::size_t>(f) * 768;
                const std::vector<double> mean = reference(*singers, x, singer);
                // Rate 1 replaces the frame by the mean; 0.5 mixes equal halves of both.
                for (int j = 0; j < 768; j += 37)
                    ASSERT_NEAR(changed[static_cast<std::size_t>(f) * 768 + j], rate * mean[j] + (1 - rate) * x[j], 1e-4)
                        << f << " " << j;
            }
        }
    }
}

TEST_F(SingerFeatureRetrievalTest, AFrameEqualToARowIsDominatedByIt)
{
    auto singers = load(kRows);
    const VoiceTensor& banks = singers->voiceFile().tensor("banks");
    const float* row = banks.data.data() + (kRows + 7) * 768; // singer 1, row 7
    std::vector<float> frame(row, row + 768);
    retrieveSingerFeatures(*singers, frame.data(), 1, 1, 1.0f);
    // The equal row weighs about 1 / 1e-6 = 1000000, while one at squared distance 100 would weigh
    // 0.01, so the mean barely leaves that row.
    for (int j = 0; j < 768; ++j)
        ASSERT_NEAR(frame[j], row[j], 1e-3) << j;
}

} // namespace
} // namespace torvalune
