// Loading the AI singers, their input steps and one chunk on the real ONNX Runtime (CPU).
#include "ai/AiSingers.h"

#include "ai/hash/Sha256.h"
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

// Checks the steps between a folder of AI singer files and one chunk of sung samples: loading with
// its error texts, the fingerprint of a loaded set, the pitch scale, the noise and sine inputs,
// and a single model run. The fixture sets the runtime's environment before a test body starts and
// gives it a fresh temporary folder, which makeAiFolder fills for loadAiSingers. The input steps
// are free functions tested without loading. runChunk takes their buffers as raw pointers, so the
// tests must size them for the model's 150 frames.
class AiSingersTest : public testing::Test
{
protected:
    void SetUp() override
    {
        env_.set("TORVALUNE_ORT_DIR", test::ortLibraryFolder());
        env_.set("TORVALUNE_AI_CPU", std::nullopt);
    }

    test::ScopedEnvironment env_;
    test::TempFolder temp_{"torvalune-singers"};
};

TEST_F(AiSingersTest, LoadFailuresNameTheFileOrTheModel)
{
    struct Row
    {
        const char* what;
        test::SingerData data;
        const char* model; // "" leaves the model file out
        const char* expected; // after "<ai folder>"
    };
    test::SingerData empty;
    empty.singersJson = "[]";
    test::SingerData noSpeakers;
    noSpeakers.speakerRows = 0;
    test::SingerData notTexts;
    notTexts.singersJson = "[\"alma\",3]";
    test::SingerData fewRows;
    fewRows.speakerRows = 1;
    test::SingerData narrow;
    narrow.speakerWidth = 128;
    test::SingerData shortBankAxis;
    // Eight rows are asked for, but the middle axis holds seven.
    shortBankAxis.bank = 8;
    shortBankAxis.banksShape = {2, 7, 768};
    test::SingerData smallBank;
    smallBank.bank = 4;
    test::SingerData fewBankSingers;
    fewBankSingers.bank = 8;
    fewBankSingers.banksShape = {1, 8, 768};
    // Rows with "" for the model still expect a tensor error, which pins the order: the contents
    // of aisingers.cvw are checked before sing.onnx is looked for. The last row has valid data to
    // get past those checks.
    const Row rows[] = {
        {"empty singers", empty, "", "/aisingers.cvw: no singers"},
        {"no speakers", noSpeakers, "", "/aisingers.cvw: no singers"},
        {"ids that are not texts", notTexts, "", "/aisingers.cvw: no singers"},
        {"fewer speaker rows than ids", fewRows, "", "/aisingers.cvw: bad tensor speakers"},
        {"speakers not 256 wide", narrow, "", "/aisingers.cvw: bad tensor speakers"},
        {"banks shorter than bank", shortBankAxis, "", "/aisingers.cvw: bad tensor banks"},
        {"bank below 8", smallBank, "", "/aisingers.cvw: bad tensor banks"},
        {"banks for fewer singers", fewBankSingers, "", "/aisingers.cvw: bad tensor banks"},
        {"no model file", test::SingerData{}, "", "/sing.onnx is missing"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        test::TempFolder temp{"torvalune-singers-load"};
        const std::string folder = test::makeAiFolder(temp, row.data, row.model);
        auto singers = AiSingers::create();
        std::string error;
        EXPECT_FALSE(loadAiSingers(*singers, folder, error));
        EXPECT_EQ(error, folder + row.expected);
        EXPECT_FALSE(singers->isLoaded());
    }

    // The model's own checks.
    const std::string folder = test::makeAiFolder(temp_, {}, "sing_dynamic");
    auto singers = AiSingers::create();
    std::string error;
    EXPECT_FALSE(loadAiSingers(*singers, folder, error));
    EXPECT_EQ(error, "the AI singers' model has no fixed length");
    EXPECT_FALSE(singers->isLoaded());

    EXPECT_FALSE(loadAiSingers(*singers, temp_.pathFor("nowhere"), error));
    EXPECT_NE(error.find(temp_.pathFor("nowhere") + "/aisingers.cvw"), std::string::npos) << error;
}

TEST_F(AiSingersTest, LoadsTheSingersAndTheirChunkLength)
{
    test::SingerData data;
    data.bank = 8;
    const std::string folder = test::makeAiFolder(temp_, data, "sing150");
    auto singers = AiSingers::create();
    EXPECT_FALSE(singers->isLoaded());
    std::string error;
    ASSERT_TRUE(loadAiSingers(*singers, folder, error)) << error;
    EXPECT_TRUE(singers->isLoaded());
    EXPECT_EQ(singers->chunkFrames(), 150);
    EXPECT_EQ(singers->bank(), 8);
    EXPECT_EQ(singers->singerIndex("alma"), 0);
    EXPECT_EQ(singers->singerIndex("bruno"), 1);
    // Names match by exact case, and an unknown one gives -1 rather than an error;
    // retrieveSingerFeatures leaves frames unchanged for that index.
    EXPECT_EQ(singers->singerIndex("Bruno"), -1);
    EXPECT_EQ(singers->singerIndex("carla"), -1);
    EXPECT_EQ(singers->modelFingerprint().size(), 16u);
}

TEST_F(AiSingersTest, FingerprintFollowsModelCheckpointChunkAndBankOnly)
{
    struct Row
    {
        const char* what;
        std::string identity;
        std::int64_t c;
        std::string checkpoint;
        std::int32_t bank;
        std::vector<std::string> names;
    };
    const Row base{"base", "onnx aaaa", 150, "ckpt-1", 0, {"alma", "bruno"}};
    // Everything but the row's fields stays at the SingerData defaults, so a new fingerprint can
    // be traced to the one field that changed.
    const auto fingerprint = [&](const Row& row) {
        test::SingerData data;
        data.checkpoint = row.checkpoint;
        data.bank = row.bank;
        data.names = row.names;
        auto singers = AiSingers::create();
        std::string error;
        EXPECT_TRUE(loadAiSingers(*singers, test::singerFile(temp_, data),
                                  std::make_unique<test::StandInSingModel>(row.c, row.identity), "ai", error))
            << error;
        return singers->modelFingerprint();
    };
    const std::string reference = fingerprint(base);
    studio::Sha256 hash;
    // The fingerprint is 8 bytes, written as 16 hex digits, of a SHA-256 over identity,
    // checkpoint, chunk length and bank, joined by bars. Another order or separator would change
    // every fingerprint.
    const std::string text = "onnx aaaa|ckpt-1|150|0";
    hash.update(text.data(), text.size());
    EXPECT_EQ(reference, hash.hex(8));

    const Row changed[] = {
        {"model", "onnx bbbb", 150, "ckpt-1", 0, base.names},
        {"checkpoint", base.identity, 150, "ckpt-2", 0, base.names},
        {"chunk length", base.identity, 160, "ckpt-1", 0, base.names},
        {"bank", base.identity, 150, "ckpt-1", 8, base.names},
    };
    for (const Row& row : changed)
    {
        SCOPED_TRACE(row.what);
        EXPECT_NE(fingerprint(row), reference);
    }
    // Three singers instead of two: neither the names nor their number enter the hash.
    Row sameButNames = base;
    sameButNames.names = {"carla", "dora", "emil"};
    EXPECT_EQ(fingerprint(sameButNames), reference);
}

TEST(CoarsePitch, MapsHertzOntoTheModelScale)
{
    // Results stay within 1 to 255. Anything up to 50 Hz, zero and negative values included, gives
    // 1, and anything from 1100 Hz up gives 255. NaN gives 1 too.
    const std::pair<float, std::int32_t> rows[] = {
        {0.0f, 1}, {-20.0f, 1}, {50.0f, 1}, {1100.0f, 255}, {5000.0f, 255}, {std::nanf(""), 1},
    };
    for (const auto& [f0, expected] : rows)
        EXPECT_EQ(coarsePitch(f0), expected) << f0;
    EXPECT_GT(coarsePitch(220.0f), 1);
    EXPECT_LT(coarsePitch(220.0f), coarsePitch(440.0f));
}

TEST(CoarsePitch, HalfWayValuesRoundToEven)
{
    const double melLow = 1127.0 * std::log(1.0 + 50.0 / 700.0);
    const double melHigh = 1127.0 * std::log(1.0 + 1100.0 / 700.0);
    // Maps the mel values of 50 and 1100 Hz to 1 and 255, 254 steps apart. The order of the
    // operations matters: the test looks for exact ties in double arithmetic, and a rearranged
    // formula could round differently.
    const auto scaled = [&](double f) {
        const double mel = 1127.0 * std::log(1.0 + f / 700.0);
        return (mel - melLow) * 254.0 / (melHigh - melLow) + 1.0;
    };
    int ties = 0;
    for (int k = 2; k < 250; ++k)
    {
        // The f0 nearest to the scale value k + 0.5, and its neighbours.
        const double mel = (k + 0.5 - 1.0) * (melHigh - melLow) / 254.0 + melLow;
        // Inverse of scaled(), correct up to rounding. The search covers 20 doubles on either
        // side, since the f that hits the tie exactly may lie a few steps off.
        double f = 700.0 * (std::exp(mel / 1127.0) - 1.0);
        for (int step = 0; step < 20; ++step)
            f = std::nextafter(f, 0.0);
        for (int step = 0; step < 41; ++step, f = std::nextafter(f, 2000.0))
        {
            if (scaled(f) == k + 0.5)
            {
                ++ties;
                // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. Rounding half up
                // would give 3 for the first.
                EXPECT_EQ(coarsePitch(f), k % 2 == 0 ? k : k + 1) << f;
            }
        }
    }
    // Exact ties exist only for some k; the search must find a few.
    EXPECT_GT(ties, 0);
}

TEST(ChunkInputs, NoiseAndSineDependOnlyOnStartAndSeed)
{
    const std::vector<float> f0(150, 220.0f);
    EXPECT_EQ(chunkNoise(100, 11, 150), chunkNoise(100, 11, 150));
    EXPECT_NE(chunkNoise(100, 11, 150), chunkNoise(150, 11, 150));
    EXPECT_NE(chunkNoise(100, 11, 150), chunkNoise(100, 12, 150));
    EXPECT_EQ(chunkNoise(100, 11, 150).size(), 192u * 150u);
    EXPECT_EQ(sineExcitation(f0.data(), 150, 7), sineExcitation(f0.data(), 150, 7));
    // The seed matters even with every frame voiced, because the tone carries a little noise.
    EXPECT_NE(sineExcitation(f0.data(), 150, 7), sineExcitation(f0.data(), 150, 8));

    // 200 frames give 38400 values, so for independent unit noise the mean strays by about 1 /
    // sqrt(38400) = 0.005, within the 0.01 allowed. The seed is fixed, so the check doesn't vary
    // from run to run.
    const std::vector<float> noise = chunkNoise(0, 3, 200);
    double sum = 0;
    double squares = 0;
    for (float v : noise)
    {
        sum += v;
        squares += static_cast<double>(v) * v;
    }
    const double mean = sum / static_cast<double>(noise.size());
    EXPECT_NEAR(mean, 0.0, 0.01);
    EXPECT_NEAR(std::sqrt(squares / static_cast<double>(noise.size()) - mean * mean), 1.0, 0.01);
}

TEST(ChunkInputs, SineIsAPhaseContinuousToneInVoicedFramesAndNoiseElsewhere)
{
    // Frames 0..99 voiced at 220 Hz, 100..199 unvoiced.
    std::vector<float> f0(200, 0.0f);
    std::fill(f0.begin(), f0.begin() + 100, 220.0f);
    const std::vector<float> sine = sineExcitation(f0.data(), 200, 5);
    ASSERT_EQ(sine.size(), 200u * 480u);
    constexpr double pi = 3.14159265358979323846;
    double residual = 0;
    // A frame spans 480 samples at 48 kHz, so the voiced part lasts one second. The formula uses t
    // + 1 because sample 0 is already one phase step in, 220 / 48000 of a turn.
    for (std::size_t t = 0; t < 100 * 480; ++t)
    {
        // Phase 0 at the chunk's start and no jump between frames.
        const double tone = 0.1 * std::sin(2.0 * pi * static_cast<double>(t + 1) * 220.0 / 48000.0);
        residual += (sine[t] - tone) * (sine[t] - tone);
    }
    // What is left after removing the tone is noise with an RMS of 0.003. A phase jump or drift
    // would leave far more, as the tone's own RMS is about 0.07.
    EXPECT_NEAR(std::sqrt(residual / (100 * 480)), 0.003, 0.0003);
    double squares = 0;
    for (std::size_t t = 100 * 480; t < sine.size(); ++t)
        squares += static_cast<double>(sine[t]) * sine[t];
    // Unvoiced frames hold noise at an RMS of 1 / 30, about 0.033, roughly ten times the level
    // under the tone.
    EXPECT_NEAR(std::sqrt(squares / (100 * 480)), 1.0 / 30.0, 0.002);
}

TEST_F(AiSingersTest, RunChunkFeedsEveryInputToTheModel)
{
    const std::string folder = test::makeAiFolder(temp_, {}, "sing150");
    auto singers = AiSingers::create();
    std::string error;
    ASSERT_TRUE(loadAiSingers(*singers, folder, error)) << error;
    constexpr int c = 150;
    std::vector<float> phone(c * 768);
    for (std::size_t i = 0; i < phone.size(); ++i)
        phone[i] = static_cast<float>(i % 97) * 0.01f;
    std::vector<std::int32_t> pitch(c, 40);
    std::vector<float> speaker(256, 0.5f);
    const std::vector<float> noise = chunkNoise(0, 1, c);
    const std::vector<float> f0(c, 300.0f);
    const std::vector<float> sine = sineExcitation(f0.data(), c, 1);
    // -7 lies far outside the expected output, so a sample left unwritten would fail the
    // comparison.
    std::vector<float> out(c * 480, -7.0f);
    ASSERT_TRUE(singers->runChunk(phone.data(), pitch.data(), speaker.data(), noise.data(), sine.data(), out.data(),
                                  error))
        << error;
    double phoneMean = 0;
    for (float v : phone)
        phoneMean += v;
    phoneMean /= static_cast<double>(phone.size());
    double noiseMean = 0;
    for (float v : noise)
        noiseMean += v;
    noiseMean /= static_cast<double>(noise.size());
    // The test model adds a weighted mean of each other input to the sine. Pitch 40 and speaker
    // 0.5 give 0.04 + 0.005, and the phone mean of about 0.48 adds some 0.005. Leaving out one of
    // these three would miss by far more than the 1e-5 allowed.
    const double offset = 0.01 * phoneMean + 0.001 * 40 + 0.01 * 0.5 + 0.01 * noiseMean;
    for (std::size_t i = 0; i < out.size(); i += 997)
        EXPECT_NEAR(out[i], sine[i] + offset, 1e-5) << i;
    // The steps of 997 end at sample 71784, so the last one, 71999, needs its own check.
    EXPECT_NEAR(out.back(), sine.back() + offset, 1e-5);
}

TEST_F(AiSingersTest, RunChunkFailsOnBadModelOutputAndWithoutAModel)
{
    constexpr int c = 150;
    std::vector<float> phone(c * 768, 0.1f);
    std::vector<std::int32_t> pitch(c, 1);
    std::vector<float> speaker(256, 0.0f);
    std::vector<float> noise(c * 192, 0.0f);
    std::vector<float> sine(c * 480, 0.0f);
    std::vector<float> out(c * 480);
    std::string error;
    auto empty = AiSingers::create();
    EXPECT_FALSE(empty->runChunk(phone.data(), pitch.data(), speaker.data(), noise.data(), sine.data(), out.data(), error));
    EXPECT_EQ(error, "the AI singers are not loaded");

    struct Row
    {
        const char* model;
        const char* expected;
    };
    // All three models load; the failure shows when a chunk runs. The short one gives 149 frames
    // instead of 150: 149 x 480 = 71520.
    const Row rows[] = {
        {"sing_nan", "AI singers: "},
        {"sing_int", "AI singers: "},
        {"sing_short", "AI singers: the model gave 71520 of 72000 samples"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.model);
        test::TempFolder temp{"torvalune-bad-sing"};
        auto singers = AiSingers::create();
        ASSERT_TRUE(loadAiSingers(*singers, test::makeAiFolder(temp, {}, row.model), error)) << error;
        // Without this, the text of an earlier failure could pass for a new one.
        error.clear();
        EXPECT_FALSE(singers->runChunk(phone.data(), pitch.data(), speaker.data(), noise.data(), sine.data(),
                                       out.data(), error));
        // rfind at position 0 is a starts-with test; the next line then demands some detail after
        // the prefix.
        EXPECT_EQ(error.rfind(row.expected, 0), 0u) << error;
        EXPECT_GT(error.size(), std::string("AI singers: ").size());
    }
}

} // namespace
} // namespace torvalune
