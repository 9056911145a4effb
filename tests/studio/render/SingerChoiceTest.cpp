/*
 * Checks how chooseSingers fills in the singer and tract of a choir's parts, how childSingerOrder
 * arranges the child singers, and how exclusion texts turn into lists of names. Two small builders
 * make the singers and parts, and a table of cases runs chooseSingers on them. Expected singers
 * are positions in the case's own singer list, so reordering that list changes what the case
 * expects. The last test passes the default exclusion text through the parser and then lets an
 * environment variable replace it.
 */
#include "studio/render/SingerChoice.h"

#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

namespace torvalune::studio {
namespace {

ProfileSinger singer(const std::string& name, std::uint8_t kind, float median, const std::string& source = "")
{
    ProfileSinger s;
    s.name = name;
    s.kind = kind;
    s.median = median;
    s.source = source;
    return s;
}

std::vector<StudioPart> partsOf(const std::vector<std::pair<int, float>>& kindsAndPitches)
{
    std::vector<StudioPart> parts;
    for (const auto& [kind, pitch] : kindsAndPitches)
    {
        StudioPart part;
        part.kind = kind;
        part.pitch = pitch;
        parts.push_back(part);
    }
    return parts;
}

TEST(SingerChoice, ChoicesAndTracts)
{
    // Equal in kind and median, so only earlier use and list position can separate them.
    const std::vector<ProfileSinger> fourWomen = {singer("w0", 0, 60), singer("w1", 0, 60), singer("w2", 0, 60),
                                                  singer("w3", 0, 60)};
    // The singers differ only in their source text, and the third has the mark in lower case, so a
    // comparison that ignored case would treat it like the second.
    const std::vector<ProfileSinger> marked = {singer("plain", 0, 60, "own studio"),
                                               singer("mark", 0, 60, "Vornhale takes"),
                                               singer("lower", 0, 60, "vornhale takes")};
    struct Case
    {
        const char* name;
        std::vector<ProfileSinger> singers;
        std::vector<StudioPart> parts;
        float preference;
        std::vector<std::string> excluded;
        std::vector<int> singer;
        std::vector<float> tract;
    };
    // Ties go to the lowest index: eight equal parts over four equal singers give 0 to 3 twice.
    // Kind outweighs pitch: the man's part at 60 takes the man at 48, though a woman at 55 is
    // nearer. With preference 1 the marked singer gets the first part, but having been used it
    // loses the second to singer 0.
    const std::vector<Case> cases = {
        {"the use penalty spreads equal singers", fourWomen, partsOf(std::vector<std::pair<int, float>>(8, {0, 60.0f})),
         0.0f, {}, {0, 1, 2, 3, 0, 1, 2, 3}, std::vector<float>(8, 1.0f)},
        {"pitch decides between kinds' own singers",
         {singer("low", 0, 55), singer("high", 0, 70), singer("man", 1, 48)},
         partsOf({{0, 69.0f}, {1, 60.0f}, {0, 54.0f}}), 0.0f, {}, {1, 2, 0}, {1.0f, 1.0f, 1.0f}},
        {"a man's part without men takes the cheapest woman", {singer("a", 0, 70), singer("b", 0, 50)},
         partsOf({{1, 48.0f}}), 0.0f, {}, {1}, {1.0f}},
        {"everybody excluded gives singer 0", fourWomen, partsOf({{0, 60.0f}, {1, 50.0f}}), 0.0f,
         {"w0", "w1", "w2", "w3"}, {0, 0}, {1.0f, 1.0f}},
        {"exclusion is exact", fourWomen, partsOf({{0, 60.0f}}), 0.0f, {"W0", "w"}, {0}, {1.0f}},
        {"preference 0 avoids the mark", marked, partsOf({{0, 60.0f}}), 0.0f, {}, {0}, {1.0f}},
        {"preference 1 seeks the mark (case-sensitive)", marked, partsOf({{0, 60.0f}, {0, 60.0f}}), 1.0f, {}, {1, 0},
         {1.0f, 1.0f}},
        {"a child part without child singers sings as a woman at tract 1.2",
         {singer("man", 1, 50), singer("woman", 0, 67)}, partsOf({{2, 70.0f}}), 0.0f, {}, {1}, {1.2f}},
        {"child singers: tracts from their numbers",
         {singer("child_b7", 2, 70), singer("adult", 0, 60)}, partsOf({{2, 70.0f}, {2, 60.0f}, {0, 60.0f}}), 0.0f, {},
         {0, 0, 1}, {1.206f, 1.206f, 1.0f}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // chooseSingers writes its result into the parts, and the case is const, so it works on a
        // copy.
        std::vector<StudioPart> parts = c.parts;
        chooseSingers(parts, c.singers, c.preference, 42, c.excluded);
        // Stops here on a wrong count, because the loop indexes the expected lists by part.
        ASSERT_EQ(parts.size(), c.singer.size());
        for (std::size_t p = 0; p < parts.size(); ++p)
        {
            EXPECT_EQ(parts[p].singer, c.singer[p]) << p;
            EXPECT_FLOAT_EQ(parts[p].tract, c.tract[p]) << p;
        }
    }
    // Letters after the digits do not prevent a result, and child_b7 gives the same 1.206 that the
    // table expects for both of its child parts, at pitch 70 and at 60.
    EXPECT_FLOAT_EQ(childTract("child_a123"), 1.14f);
    EXPECT_FLOAT_EQ(childTract("child_a15x"), 1.146f);
    EXPECT_FLOAT_EQ(childTract("child_b7"), 1.206f);
}

TEST(SingerChoice, ChildOrderIsSeededAndInterleaved)
{
    std::vector<ProfileSinger> singers = {singer("adult", 0, 60)};
    for (int i = 0; i < 5; ++i)
    {
        // Names of both groups are added in turn, from child_a10 and child_b10 up to child_a14 and
        // child_b14, after the adult at index 0.
        singers.push_back(singer("child_a" + std::to_string(10 + i), 2, 70));
        singers.push_back(singer("child_b" + std::to_string(10 + i), 2, 70));
    }
    const std::vector<std::int32_t> one = childSingerOrder(singers, 7);
    EXPECT_EQ(one, childSingerOrder(singers, 7));
    // Alternating groups of five still leave 5! x 5! = 14400 orders, so a changed shuffle could
    // make these two seeds agree by chance.
    EXPECT_NE(one, childSingerOrder(singers, 8));
    // Eleven singers went in and ten indices come out, as the adult has no place in the order.
    ASSERT_EQ(one.size(), 10u);
    // rfind with position 0 tests only for a prefix. Odd places must hold child_b names and even
    // places must not.
    for (std::size_t i = 0; i < one.size(); ++i)
        EXPECT_EQ(singers[static_cast<std::size_t>(one[i])].name.rfind("child_b", 0) == 0, i % 2 == 1) << i;
}

TEST(SingerChoice, ExclusionTexts)
{
    // Spaces vanish even inside a name, so "c d" becomes "cd", and the empty entry between two
    // commas is dropped.
    EXPECT_EQ(parseExclusionList("a, b ,,c d"), (std::vector<std::string>{"a", "b", "cd"}));
    EXPECT_TRUE(parseExclusionList("-").empty());
    EXPECT_TRUE(parseExclusionList("").empty());
    // The default is empty when the flag is false, whatever the number, and also when the number
    // is as low as 0.25.
    EXPECT_EQ(defaultExclusionText(false, 1.0f), "");
    EXPECT_EQ(defaultExclusionText(true, 0.25f), "");
    const std::vector<std::string> tenors = {"csd_tenor_1", "csd_tenor_2", "csd_tenor_3", "csd_tenor_4"};
    EXPECT_EQ(parseExclusionList(defaultExclusionText(true, 0.75f)), tenors);

    test::ScopedEnvironment env;
    // Unset means the default applies; the "-" below is a set value that excludes nobody, even
    // where the default would name the tenors.
    env.set("TORVALUNE_STUDIO_EXCLUDE_SINGERS", std::nullopt);
    EXPECT_EQ(renderExclusionList(true, 1.0f), tenors);
    env.set("TORVALUNE_STUDIO_EXCLUDE_SINGERS", "-");
    EXPECT_TRUE(renderExclusionList(true, 1.0f).empty());
    env.set("TORVALUNE_STUDIO_EXCLUDE_SINGERS", "x,y");
    // With these arguments the default would be empty, so the two names can only come from the
    // variable.
    EXPECT_EQ(renderExclusionList(false, 0.0f), (std::vector<std::string>{"x", "y"}));
}

} // namespace
} // namespace torvalune::studio
