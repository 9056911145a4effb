/*
 * Checks that the adapter list comes from a replaceable enumerator, which is unset at first and so
 * gives an empty list.
 */
#include "platform/GraphicsAdapters.h"

#include <gtest/gtest.h>

#include <vector>

namespace torvalune::platform {
namespace {

TEST(GraphicsAdaptersTest, BuiltInListIsEmptyAndAnInstalledOneReplacesIt)
{
    EXPECT_TRUE(enumerateGraphicsAdapters().empty());

    const std::vector<GraphicsAdapter> adapters = {{"Card A", 1024, false, true}, {"Soft", 0, true, true}};
    // The setter returns the enumerator it replaces: empty here, and the lambda at the second
    // call, which also puts the initial state back.
    const GraphicsAdapterEnumerator previous = setGraphicsAdapterEnumerator([adapters] { return adapters; });
    EXPECT_FALSE(previous);
    const std::vector<GraphicsAdapter> listed = enumerateGraphicsAdapters();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].description, "Card A");
    EXPECT_TRUE(listed[1].software);

    EXPECT_TRUE(setGraphicsAdapterEnumerator({}));
    EXPECT_TRUE(enumerateGraphicsAdapters().empty());
}

} // namespace
} // namespace torvalune::platform
