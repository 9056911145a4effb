/*
 * Checks how a timbre profile is loaded from a voice file and how it answers two questions: which
 * spectral envelope a singer has for a content class, pitch and loudness, and which class a
 * content frame is nearest to. ProfileFixture makes a small valid profile whose table values spell
 * out their own singer, class and band, so a returned number tells which row was used. Each test
 * changes some fixture fields first and then loads, because the tensors are built from the fields
 * at that moment. The last test damages one property at a time and compares the exact error text.
 */
#include "ai/TimbreProfile.h"

#include "support/AllocationCounter.h"
#include "support/TempFolder.h"
#include "support/ai/VoiceFileBytes.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace torvalune {
namespace {

using test::TempFolder;
using test::TestTensor;

constexpr int kBands = 20; // the default 19 pitch bands and band 0

// A profile of two singers and two classes with the default pitch bands. Table entry
// (singer, class, band) holds 1000 s + 100 c + band in every value, class_mean 1000 s + 100 c +
// 99; every count is 3 unless `counts` says otherwise.
struct ProfileFixture
{
    // Bo has neither source nor median, so the plain fixture also covers singers with optional
    // fields left out.
    std::string meta = "{\"classes\":2,\"singers\":[{\"name\":\"Ada\",\"source\":\"set\",\"kind\":\"man\",\"median\":48},"
                       "{\"name\":\"Bo\",\"kind\":\"child\"}]}";
    // Laid out as singer, class, band: the entry for (s, c, b) is at (s * 2 + c) * kBands + b, the
    // order the tests use when they lower single counts.
    std::vector<float> counts = std::vector<float>(2 * 2 * kBands, 3.0f);
    std::vector<float> centroids = std::vector<float>(2 * 768, 0.0f);
    std::vector<float> slope = std::vector<float>(2 * 128, 0.5f);
    std::vector<float> loudRef = {-20.0f, -30.0f};
    bool withClassMean = true;

    std::vector<TestTensor> tensors() const
    {
        // Singer 1, class 0, band 5 starts at value (2 * 20 + 5) * 128 = 5760 and is filled with
        // 1005.
        std::vector<float> table(2 * 2 * kBands * 128);
        for (int s = 0; s < 2; ++s)
            for (int c = 0; c < 2; ++c)
                for (int b = 0; b < kBands; ++b)
                    std::fill_n(table.begin() + ((s * 2 + c) * kBands + b) * 128, 128, 1000.0f * s + 100.0f * c + b);
        std::vector<float> mean(2 * 2 * 128);
        // `cell` is singer * 2 + class, so cell 3 is singer 1, class 1 and holds 1199. The ending
        // 99 is no band number, which sets a class mean apart from a table row.
        for (int cell = 0; cell < 4; ++cell)
            std::fill_n(mean.begin() + cell * 128, 128, 1000.0f * (cell / 2) + 100.0f * (cell % 2) + 99.0f);
        // The order counts: SingersAndNearestClass keeps the first entry as the centroids and
        // erases the rest.
        std::vector<TestTensor> list = {{"centroids", {2, 768}, centroids},  {"table", {2, 2, kBands, 128}, table},
                                        {"counts", {2, 2, kBands}, counts}, {"slope", {2, 128}, slope},
                                        {"loud_ref", {2}, loudRef}};
        if (withClassMean)
            list.push_back({"class_mean", {2, 2, 128}, mean});
        return list;
    }

    TimbreProfile load(const TempFolder& folder) const
    {
        TimbreProfile profile;
        std::string error;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this method
        // has to return the profile.
        EXPECT_TRUE(profile.load(folder.write("profiles.cvw", test::voiceFileBytes(tensors(), meta)).string(), error))
            << error;
        return profile;
    }
};

float envelopeAt(const TimbreProfile& profile, int singer, int contentClass, float pitch)
{
    float out[128];
    // Passing the singer's own reference loudness makes the slope term zero, so the plain table
    // row comes back. Its 128 values are equal, so the first one stands for the row.
    profile.envelope(singer, contentClass, pitch, profile.file.tensor("loud_ref").data[singer], out);
    return out[0];
}

// A band needs 3 frames to be used. Otherwise the nearest band that has them takes over, the lower
// one on a tie, and band 0 for unpitched frames stays out of that search. The lowered counts below
// set up each of these cases.
TEST(TimbreProfile, PitchBands)
{
    TempFolder folder;
    ProfileFixture fixture;
    // Singer 1, class 0: band 6 and bands 4, 9 have too few frames.
    for (int band : {4, 6, 9})
        fixture.counts[(2 * 1 + 0) * kBands + band] = 2.0f;
    // Singer 1, class 1: only band 5 qualifies.
    for (int band = 0; band < kBands; ++band)
        fixture.counts[(2 * 1 + 1) * kBands + band] = band == 5 ? 3.0f : 2.0f;
    const TimbreProfile profile = fixture.load(folder);
    const struct
    {
        int singer, contentClass;
        float pitch;
        float expected;
    } cases[] = {
        {0, 0, 440.0f, 13},     // note 69: floor((69 - 33) / 3) + 1
        {0, 0, 4000.0f, 19},    // clamped to the top band
        {0, 0, 60.0f, 0},       // 60 Hz and below: no usable pitch
        {0, 0, 55.0f, 0},       // below 60 Hz, although note 33 opens band 1
        {0, 0, 0.0f, 0},
        {0, 0, 61.8f, 1},
        {0, 1, 440.0f, 113},
        {1, 0, 110.0f, 1005},   // note 45 in band 5
        {1, 0, 130.81f, 1005},  // note 48: band 6 has 2 frames; 5 below before 7 above
        {1, 0, 0.0f, 1000},     // band 0 counts 3
        {1, 1, 440.0f, 1105},   // the only qualifying band, 8 bands below
        {1, 1, 2000.0f, 1105},
        {1, 1, 0.0f, 1199},     // band 0 too few: never a neighbour, the class mean
    };
    // Exact comparison works because the expected values are small whole numbers, which a float
    // holds exactly. The 61.8 Hz case is about note 35, and floor((35 - 33) / 3) + 1 = 1.
    for (const auto& c : cases)
        EXPECT_EQ(envelopeAt(profile, c.singer, c.contentClass, c.pitch), c.expected)
            << c.singer << "/" << c.contentClass << " at " << c.pitch << " Hz";
}

TEST(TimbreProfile, FallsBackToTheClassMeanOnlyWhenNeeded)
{
    TempFolder folder;
    ProfileFixture fixture;
    fixture.withClassMean = false;
    // The first 20 counts belong to singer 0, class 0; the other three cells keep 3 frames per
    // band.
    for (int band = 0; band < kBands; ++band)
        fixture.counts[band] = 2.0f; // singer 0, class 0: no band qualifies
    const TimbreProfile profile = fixture.load(folder);
    // Loading succeeds without class_mean, and its absence matters only once a lookup finds no
    // usable band.
    EXPECT_EQ(envelopeAt(profile, 1, 1, 440.0f), 1113.0f); // no class mean needed
    try
    {
        (void)envelopeAt(profile, 0, 0, 440.0f);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "missing weight class_mean");
    }
    float out[128];
    // Singer 2 and class 2 are each one past the end of the fixture's two. An index out of range
    // must throw before it is used to address the table.
    EXPECT_THROW(profile.envelope(2, 0, 440.0f, 0.0f, out), std::runtime_error);
    EXPECT_THROW(profile.envelope(-1, 0, 440.0f, 0.0f, out), std::runtime_error);
    EXPECT_THROW(profile.envelope(0, 2, 440.0f, 0.0f, out), std::runtime_error);
}

TEST(TimbreProfile, LoudnessMovesAlongTheSlope)
{
    TempFolder folder;
    ProfileFixture fixture;
    // Row 1 of the slope, for singer 1. A different value per position shows that the slope is
    // applied element by element and not as one gain.
    for (int j = 0; j < 128; ++j)
        fixture.slope[128 + j] = 0.25f * j;
    const TimbreProfile profile = fixture.load(folder);
    float out[128];
    profile.envelope(1, 0, 440.0f, -30.0f, out); // the reference loudness: the row unchanged
    EXPECT_EQ(out[127], 1013.0f);
    {
        // The block ends before the loop of checks, so the count covers the envelope call alone.
        test::AllocationScope scope; // looked up by name at every call, yet nothing allocated
        profile.envelope(1, 0, 440.0f, -26.0f, out);
        EXPECT_EQ(scope.allocations(), 0u);
    }
    // -26 is 4 above the singer's reference of -30. At j = 100 the slope is 25, so the result is
    // 1013 + 4 * 25 = 1113.
    for (int j = 0; j < 128; ++j)
        EXPECT_EQ(out[j], 1013.0f + 4.0f * 0.25f * j) << j;
}

// Optional singer fields of a wrong type take defaults: the name 7 becomes empty and the median
// "high" becomes 60. Kinds match by exact case, so "Man" gives 0 like the unlisted "woman".
TEST(TimbreProfile, SingersAndNearestClass)
{
    TempFolder folder;
    ProfileFixture fixture;
    fixture.meta = "{\"classes\":2,\"singers\":[{\"name\":\"Ada\",\"source\":\"set\",\"kind\":\"man\",\"median\":48},"
                   "{\"name\":7,\"kind\":\"child\",\"median\":\"high\"},{\"kind\":\"Man\"},{\"kind\":\"woman\"}]}";
    fixture.counts.resize(4 * 2 * kBands, 3.0f); // four singers
    std::vector<TestTensor> tensors = fixture.tensors();
    // Loading must succeed with these two tensors alone, so counts, slope, loudness and class
    // means are optional at load time. The table needs four singer rows to match the four singers
    // in the meta.
    tensors.erase(tensors.begin() + 1, tensors.end()); // centroids only, and a table of four singers
    tensors.push_back({"table", {4, 2, kBands, 128}, std::vector<float>(4 * 2 * kBands * 128)});
    TimbreProfile profile;
    std::string error;
    ASSERT_TRUE(profile.load(folder.write("p.cvw", test::voiceFileBytes(tensors, fixture.meta)).string(), error)) << error;
    ASSERT_EQ(profile.singers.size(), 4u);
    EXPECT_EQ(profile.singers[0].name, "Ada");
    EXPECT_EQ(profile.singers[0].source, "set");
    EXPECT_EQ(profile.singers[0].kind, 1);
    EXPECT_EQ(profile.singers[0].median, 48.0f);
    EXPECT_EQ(profile.singers[1].name, "");
    EXPECT_EQ(profile.singers[1].kind, 2);
    EXPECT_EQ(profile.singers[1].median, 60.0f);
    EXPECT_EQ(profile.singers[2].kind, 0);
    EXPECT_EQ(profile.singers[3].kind, 0);
    EXPECT_EQ(profile.classes, 2);
    EXPECT_EQ(profile.pitchLo, 33);
    EXPECT_EQ(profile.pitchW, 3);
    EXPECT_EQ(profile.pitchN, 19);

    // Equal centroids tie: the lower class wins; otherwise the nearer one.
    std::vector<float> frame(768, 0.0f);
    EXPECT_EQ(profile.nearestClass(frame.data()), 0);
    // Component 3 of class 1, which moves that centroid to distance 1 from class 0 along a single
    // axis.
    fixture.centroids[768 + 3] = 1.0f;
    tensors[0] = {"centroids", {2, 768}, fixture.centroids};
    ASSERT_TRUE(profile.load(folder.write("q.cvw", test::voiceFileBytes(tensors, fixture.meta)).string(), error)) << error;
    // Two entries after a second load into the same object: the norms are replaced, not appended.
    // They have to follow the new centroids, or nearestClass would compare against old lengths.
    EXPECT_EQ(profile.centroidNorms, (std::vector<float>{0.0f, 1.0f}));
    // The border lies at 0.5: here the distances are 0.4 to class 0 and 0.6 to class 1, and at 0.6
    // they swap.
    frame[3] = 0.4f;
    EXPECT_EQ(profile.nearestClass(frame.data()), 0);
    frame[3] = 0.6f;
    EXPECT_EQ(profile.nearestClass(frame.data()), 1);
}

// Each case has a single fault, so the error can come from one check only. For example, pitchN 20
// needs 21 bands with band 0 while the table has 20, and three singers do not fit its two rows.
TEST(TimbreProfile, RejectsMalformedProfiles)
{
    const std::string singers = "\"singers\":[{\"name\":\"Ada\"},{\"name\":\"Bo\"}]";
    const struct
    {
        const char* what;
        std::string meta;
        std::string tensor; // replaced or removed tensor
        std::vector<std::int32_t> shape;
        std::string error;
    } cases[] = {
        {"no singers", "{\"classes\":2}", "", {}, "not a timbre profile file"},
        {"meta not an object", "[1]", "", {}, "not a timbre profile file"},
        {"no table", "{\"classes\":2," + singers + "}", "table", {}, "not a timbre profile file"},
        {"no centroids", "{\"classes\":2," + singers + "}", "centroids", {}, "not a timbre profile file"},
        {"zero classes", "{\"classes\":0," + singers + "}", "", {}, "not a timbre profile file"},
        {"zero band width", "{\"classes\":2,\"pitchW\":0," + singers + "}", "", {}, "not a timbre profile file"},
        {"negative band count", "{\"classes\":2,\"pitchN\":-1," + singers + "}", "", {}, "not a timbre profile file"},
        {"classes above int32", "{\"classes\":1e10," + singers + "}", "", {}, "not a timbre profile file"},
        {"pitchLo not finite", "{\"classes\":2,\"pitchLo\":inf," + singers + "}", "", {}, "not a timbre profile file"},
        {"more classes than centroids", "{\"classes\":3," + singers + "}", "", {}, "bad tensor centroids"},
        {"wider centroids", "{\"classes\":2," + singers + "}", "centroids", {2, 769}, "bad tensor centroids"},
        {"more bands than the table", "{\"classes\":2,\"pitchN\":20," + singers + "}", "", {}, "bad tensor table"},
        {"a singer beyond the table", "{\"classes\":2,\"singers\":[{},{},{}]}", "", {}, "bad tensor table"},
        {"short counts", "{\"classes\":2," + singers + "}", "counts", {2, 2, 19}, "bad tensor counts"},
        {"flat class means", "{\"classes\":2," + singers + "}", "class_mean", {4, 128}, "bad tensor class_mean"},
        {"short slope", "{\"classes\":2," + singers + "}", "slope", {2, 127}, "bad tensor slope"},
        {"loud_ref per class", "{\"classes\":2," + singers + "}", "loud_ref", {2, 2}, "bad tensor loud_ref"},
    };
    TempFolder folder;
    for (const auto& c : cases)
    {
        std::vector<TestTensor> tensors = ProfileFixture{}.tensors();
        // An empty tensor name matches none of the fixture's tensors, so cases that are about the
        // meta keep the full valid list.
        for (auto it = tensors.begin(); it != tensors.end(); ++it)
            if (it->name == c.tensor)
            {
                // erase invalidates `it`, so the break below has to leave the loop before the
                // iterator is advanced.
                if (c.shape.empty())
                    tensors.erase(it);
                else
                {
                    // The replacement gets as many values as its shape asks for, 1538 for {2,
                    // 769}. The file itself then reads well and the profile's own shape check has
                    // to refuse it.
                    std::int64_t count = 1;
                    for (std::int32_t size : c.shape)
                        count *= size;
                    *it = {c.tensor, c.shape, std::vector<float>(static_cast<std::size_t>(count), 1.0f)};
                }
                break;
            }
        const std::string path = folder.write("bad.cvw", test::voiceFileBytes(tensors, c.meta)).string();
        // A new object per case, so `loaded` cannot be left over from an earlier one.
        TimbreProfile profile;
        std::string error;
        EXPECT_FALSE(profile.load(path, error)) << c.what;
        EXPECT_FALSE(profile.loaded) << c.what;
        EXPECT_EQ(error, path + ": " + c.error) << c.what;
    }

    // Meta values of the wrong kind take their defaults.
    ProfileFixture fixture;
    // A string, an array and null stand where numbers belong. Unlike the infinite pitchLo above,
    // which is a number out of range, these are treated as absent.
    fixture.meta = "{\"classes\":2,\"pitchLo\":\"x\",\"pitchW\":[],\"pitchN\":null," + singers + "}";
    const TimbreProfile profile = fixture.load(folder);
    EXPECT_EQ(profile.pitchLo, 33);
    EXPECT_EQ(profile.pitchW, 3);
    EXPECT_EQ(profile.pitchN, 19);
}

} // namespace
} // namespace torvalune
