#pragma once

#include "ai/TimbreProfile.h"
#include "studio/StudioPart.h"

#include <cstdint>
#include <string>
#include <vector>

namespace torvalune::studio {

// The names an exclusion text lists: "" and "-" list none; otherwise names end at commas, blanks
// are dropped wherever they stand, and empty names are skipped.
std::vector<std::string> parseExclusionList(const std::string& text);

// The exclusion text used without TORVALUNE_STUDIO_EXCLUDE_SINGERS: empty while the AI singers
// are not loaded; else the built-in list (none installed) and, for choir types whose
// maker's-mark preference is 0.75 or more, the four CSD tenors.
std::string defaultExclusionText(bool aiSingersLoaded, float preference);

// The exclusion list of a render: TORVALUNE_STUDIO_EXCLUDE_SINGERS when set and not empty, else
// the default text, parsed.
std::vector<std::string> renderExclusionList(bool aiSingersLoaded, float preference);

// The child singers (kind 2) of the profile in their render order: the "child_b" names and the
// others each shuffled with one xorshift state seeded from the settings seed, then interleaved
// (other, child_b, other, ...).
std::vector<std::int32_t> childSingerOrder(const std::vector<ProfileSinger>& singers, std::uint64_t seed);

// A child singer's tract factor from the number in its name (childIdNumber), 1.14 .. 1.25.
float childTract(const std::string& name);

// Gives every part, in part order, a singer of the profile and a tract factor: child parts take
// the child singers in turn; others the cheapest adult singer not excluded (pitch distance, 100
// per earlier use, 60 x the distance of the maker's mark from the preference), of the part's kind
// first and of any kind second; singer 0 when none is left. `singers` must not be empty.
void chooseSingers(std::vector<StudioPart>& parts, const std::vector<ProfileSinger>& singers, float preference,
                   std::uint64_t seed, const std::vector<std::string>& excluded);

} // namespace torvalune::studio
