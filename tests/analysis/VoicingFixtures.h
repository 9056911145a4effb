#pragma once

#include "analysis/ArrangedTake.h"

#include <cstdint>

namespace torvalune::test {

// A four-part chord from soprano, alto, tenor and bass notes (-1 rests).
inline Voicing voicing(int s, int a, int t, int b)
{
    Voicing v;
    v.soprano = static_cast<std::int8_t>(s);
    v.alto = static_cast<std::int8_t>(a);
    v.tenor = static_cast<std::int8_t>(t);
    v.bass = static_cast<std::int8_t>(b);
    return v;
}

} // namespace torvalune::test
