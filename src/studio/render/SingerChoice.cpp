/*
 * Decides which profile singer each part gets and which names are barred from that choice. The
 * exclusion text comes from the environment or from a default that depends on the preference, and
 * is parsed into names that chooseSingers matches exactly. Child parts walk a seeded, interleaved
 * order, while other parts compete on cost with a use count that spreads them over the singers.
 * Part order matters, because each choice raises the cost of that singer for the parts after it.
 */
#include "studio/render/SingerChoice.h"

#include "platform/Environment.h"
#include "settings/HashCombine.h"
#include "studio/render/StudioHelpers.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace torvalune::studio {
namespace {

// Installed AI singer names never chosen by default. None are installed that need it.
constexpr const char* kBuiltInExclusions = "";
// The leading comma lets this text follow another list; the empty name it makes when nothing
// precedes it is skipped by the parser.
constexpr const char* kPopTenorExclusions = ",csd_tenor_1,csd_tenor_2,csd_tenor_3,csd_tenor_4";
constexpr std::uint64_t kChildSalt = 0x4348494C; // "CHIL"

// Swaps from the end down, drawing one number per step. The state is passed by reference so that a
// second list continues the sequence rather than repeating it.
void shuffle(std::vector<std::int32_t>& list, std::uint64_t& state)
{
    for (std::size_t n = list.size(); n >= 2; --n)
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const std::size_t j = static_cast<std::size_t>((state * 0x2545F4914F6CDD1DULL) % n);
        std::swap(list[n - 1], list[j]);
    }
}

bool hasMark(const ProfileSinger& singer)
{
    return singer.source.size() >= 8 && singer.source.find("Vornhale") != std::string::npos;
}

} // namespace

std::vector<std::string> parseExclusionList(const std::string& text)
{
    std::vector<std::string> names;
    if (text.empty() || text == "-")
        return names;
    std::string name;
    // The added comma ends the last name, so no separate flush is needed after the loop.
    for (const char c : text + ",")
    {
        if (c == ',')
        {
            if (!name.empty())
                names.push_back(name);
            name.clear();
        }
        else if (c != ' ' && c != '\t')
            name += c;
    }
    return names;
}

std::string defaultExclusionText(bool aiSingersLoaded, float preference)
{
    if (!aiSingersLoaded)
        return {};
    std::string text = kBuiltInExclusions;
    if (preference >= 0.75f)
        text += kPopTenorExclusions;
    return text;
}

std::vector<std::string> renderExclusionList(bool aiSingersLoaded, float preference)
{
    const auto value = platform::environmentVariable("TORVALUNE_STUDIO_EXCLUDE_SINGERS");
    return parseExclusionList(value && !value->empty() ? *value : defaultExclusionText(aiSingersLoaded, preference));
}

std::vector<std::int32_t> childSingerOrder(const std::vector<ProfileSinger>& singers, std::uint64_t seed)
{
    std::vector<std::int32_t> a, b;
    for (std::size_t k = 0; k < singers.size(); ++k)
        if (singers[k].kind == 2)
            (singers[k].name.rfind("child_b", 0) == 0 ? b : a).push_back(static_cast<std::int32_t>(k));
    std::uint64_t state = splitmixSeed(hashCombine(seed, kChildSalt));
    shuffle(a, state);
    shuffle(b, state);
    std::vector<std::int32_t> order;
    // Runs to the longer list, so with three in a and one in b the order is a, b, a, a.
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i)
    {
        if (i < a.size())
            order.push_back(a[i]);
        if (i < b.size())
            order.push_back(b[i]);
    }
    return order;
}

float childTract(const std::string& name)
{
    const auto n = static_cast<float>(childIdNumber(name));
    // Number 10 gives 1.206; numbers up to 6 reach the upper limit and those from 16 the lower
    // one.
    return std::clamp(1.2f + 0.012f * (10.5f - n), 1.14f, 1.25f);
}

void chooseSingers(std::vector<StudioPart>& parts, const std::vector<ProfileSinger>& singers, float preference,
                   std::uint64_t seed, const std::vector<std::string>& excluded)
{
    const std::vector<std::int32_t> children = childSingerOrder(singers, seed);
    std::vector<std::int32_t> uses(singers.size(), 0);
    std::vector<bool> candidate(singers.size(), false);
    for (std::size_t k = 0; k < singers.size(); ++k)
        candidate[k] = singers[k].kind != 2
                       && std::find(excluded.begin(), excluded.end(), singers[k].name) == excluded.end();
    std::size_t childParts = 0;

    for (StudioPart& part : parts)
    {
        if (part.kind == 2 && !children.empty())
        {
            // The index wraps, so with two child singers the third child part gets the first one
            // again. These choices leave the use counts alone.
            part.singer = children[childParts++ % children.size()];
            part.tract = childTract(singers[static_cast<std::size_t>(part.singer)].name);
            continue;
        }
        // A child part gets here when the profile has no child singers; it then looks among kind 0
        // and takes the fixed tract 1.2 below.
        const int kind = part.kind == 2 ? 0 : part.kind;
        int best = -1;
        for (int pass = 1; pass <= 2 && best < 0; ++pass)
        {
            double bestCost = 1e9;
            for (std::size_t k = 0; k < singers.size(); ++k)
            {
                if (!candidate[k] || (pass == 1 && singers[k].kind != kind))
                    continue;
                const double mark = hasMark(singers[k]) ? 1.0 : 0.0;
                // One earlier use weighs as much as 100 units of pitch distance. With preference
                // 1, a singer without the mark costs 60 more than one with it.
                const double cost = std::fabs(static_cast<double>(singers[k].median) - part.pitch) + 100.0 * uses[k]
                                    + std::fabs(static_cast<double>(preference) - mark) * 60.0;
                // The strict comparison keeps the earlier singer on a tie, so the result is
                // repeatable.
                if (cost < bestCost)
                {
                    bestCost = cost;
                    best = static_cast<int>(k);
                }
            }
        }
        part.singer = best < 0 ? 0 : best;
        ++uses[static_cast<std::size_t>(part.singer)];
        part.tract = part.kind == 2 ? 1.2f : 1.0f;
    }
}

} // namespace torvalune::studio
