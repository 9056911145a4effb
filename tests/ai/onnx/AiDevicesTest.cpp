/*
 * Checks how graphics adapters become the list of devices for running models. Each case installs a
 * made-up set of adapters, calls listAiDevices and compares the result, so the machine's own
 * hardware plays no part. TORVALUNE_AI_CPU is set or cleared beforehand, because its mere presence
 * leaves only the CPU.
 */
#include "ai/onnx/AiDevices.h"

#include "ai/AiTestSupport.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace torvalune::studio {
namespace {

constexpr std::uint64_t GiB = 1ull << 30;

TEST(AiDevicesTest, ListsHardwareAdaptersByMemoryThenTheCpu)
{
    using Adapter = platform::GraphicsAdapter;
    struct Row
    {
        const char* what;
        // The first flag marks a software adapter, the second one whose details could be read.
        std::vector<Adapter> adapters;
        std::optional<std::string> cpuOnly; // TORVALUNE_AI_CPU
        std::vector<AiDevice> expected;
    };
    const AiDevice cpu{"CPU", -1};
    // A device keeps its adapter's place in the enumeration, whatever its place in the list: Card
    // C comes first for its 6 GiB but has index 2. The CPU closes every list with index -1.
    const std::vector<Row> rows = {
        {"no adapters", {}, std::nullopt, {cpu}},
        {"a software adapter at index 1 uses up its index",
         {{"Card A", 4 * GiB, false, true}, {"Basic Render", 0, true, true}, {"Card B", 2 * GiB, false, true}},
         std::nullopt,
         {{"Card A", 0}, {"Card B", 2}, cpu}},
        {"an unreadable adapter uses up its index",
         {{"", 8 * GiB, false, false}, {"Card B", 1 * GiB, false, true}},
         std::nullopt,
         {{"Card B", 1}, cpu}},
        {"equal memory keeps enumeration order, more memory comes first",
         {{"Card A", 2 * GiB, false, true}, {"Card B", 2 * GiB, false, true}, {"Card C", 6 * GiB, false, true}},
         std::nullopt,
         {{"Card C", 2}, {"Card A", 0}, {"Card B", 1}, cpu}},
        {"only the software rasteriser", {{"Basic Render", 0, true, true}}, std::nullopt, {cpu}},
        {"TORVALUNE_AI_CPU set to an empty value", {{"Card A", 4 * GiB, false, true}}, "", {cpu}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        test::ScopedEnvironment env;
        env.set("TORVALUNE_AI_CPU", row.cpuOnly);
        const test::ScopedGraphicsAdapters adapters(row.adapters);
        EXPECT_EQ(listAiDevices(), row.expected);
    }
}

TEST(AiDevicesTest, LongDescriptionsAreCutOnACharacterBoundary)
{
    struct Row
    {
        std::string description;
        std::string expected;
    };
    const std::string a253(253, 'a');
    // The bound is 255 bytes, and a character that would cross it is dropped whole: 254 bytes plus
    // a 2-byte character make 256, so 254 remain. The final "b" is a separate literal because it
    // is a hex digit and would otherwise join the escape before it.
    const Row rows[] = {
        {std::string(255, 'a'), std::string(255, 'a')},
        {std::string(300, 'a'), std::string(255, 'a')},
        {a253 + "a\xC3\xA9", a253 + "a"},              // a 2-byte character over the bound
        {a253 + "\xE2\x82\xAC", a253},                 // a 3-byte character over the bound
        {a253 + "\xC3\xA9" + "b", a253 + "\xC3\xA9"}, // ends exactly on the bound
    };
    test::ScopedEnvironment env;
    env.set("TORVALUNE_AI_CPU", std::nullopt);
    for (const Row& row : rows)
    {
        const test::ScopedGraphicsAdapters adapters({{row.description, GiB, false, true}});
        const std::vector<AiDevice> devices = listAiDevices();
        // The adapter and the CPU; stopping here keeps devices[0] from being read in an empty
        // list.
        ASSERT_EQ(devices.size(), 2u);
        EXPECT_EQ(devices[0].name, row.expected) << row.description.size() << " bytes";
    }
}

} // namespace
} // namespace torvalune::studio
