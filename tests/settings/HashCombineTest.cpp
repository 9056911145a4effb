/*
 * Pins the 64-bit hash functions to exact outputs, so a changed result fails here, and checks that
 * they also run at compile time and wrap at 2^64.
 */
#include "settings/HashCombine.h"

#include <gtest/gtest.h>

namespace torvalune {
namespace {

TEST(HashCombine, KnownVectors)
{
    struct Case
    {
        const char* name;
        std::uint64_t actual, expected;
    };
    // The three-argument form must equal nesting the two-argument form from the left, so those two
    // rows expect the same number. Swapping the last two inputs must give another one.
    const Case cases[] = {
        {"mix64(0)", mix64(0), 0xe220a8397b1dcdafull},
        {"hashCombine(0, 0)", hashCombine(0, 0), 0xb382a305f4414f5eull},
        {"hashCombine(1, 2)", hashCombine(1, 2), 0xd0b725e93839f8bdull},
        {"hashCombine3(0, 1, 2)", hashCombine3(0, 1, 2), 0x381aca86b7aa3d4aull},
        {"hashCombine(hashCombine(0, 1), 2)", hashCombine(hashCombine(0, 1), 2), 0x381aca86b7aa3d4aull},
        {"hashCombine3(0, 2, 1)", hashCombine3(0, 2, 1), 0x8cd4f977cb7a243cull},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(HashCombine, UsableInConstantExpressions)
{
    static_assert(mix64(0) == 0xe220a8397b1dcdafull);
    static_assert(hashCombine3(0, 1, 2) == 0x381aca86b7aa3d4aull);
}

TEST(HashCombine, WrapsAtTheTopOfTheRange)
{
    // Every term is taken modulo 2^64: the largest inputs must not trap or saturate.
    const std::uint64_t top = ~0ull;
    // The first pair differs only in the lowest bit of one input, the second only in the order of
    // the inputs.
    EXPECT_NE(hashCombine(top, top), hashCombine(top, top - 1));
    EXPECT_NE(hashCombine(top, 0), hashCombine(0, top));
}

} // namespace
} // namespace torvalune
