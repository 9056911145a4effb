#include "settings/Morph.h"

#include "settings/ParameterSpec.h"

#include <array>
#include <cstring>

namespace torvalune {
namespace {

// Rows a morph leaves at the first record's value. "quality" is among them: the processor keeps
// it at STUDIO and studio renders play only at STUDIO, so taking a preset's LIVE value at a morph
// amount of 0.5 or more would silence the rendered choir.
constexpr const char* kNeverMorph[] = {"morph",   "morphtarget", "mode",     "source",     "key",
                                       "scale",   "take",        "drylevel", "blend",      "outgain",
                                       "leadx",   "leady",       "bypass",   "leadmute",   "leadsolo",
                                       "answertime", "copyruns", "quality"};

bool neverMorphs(const char* id) noexcept
{
    for (const char* name : kNeverMorph)
        if (std::strcmp(id, name) == 0)
            return true;
    return false;
}

// Which rows of the parameter table morph, by position; worked out once so a morph makes no text
// comparisons.
const std::array<bool, parameterCount>& morphingRows()
{
    static const std::array<bool, parameterCount> rows = [] {
        std::array<bool, parameterCount> result{};
        const std::vector<ParameterSpec>& specs = parameterSpecs();
        for (std::size_t i = 0; i < specs.size() && i < parameterCount; ++i)
            result[i] = !neverMorphs(specs[i].id);
        return result;
    }();
    return rows;
}

} // namespace

ChoirSettings morphSettings(const ChoirSettings& a, const ChoirSettings& b, float amount)
{
    if (!(amount > 0.0f))
        return a;
    const float t = amount > 1.0f ? 1.0f : amount;

    const std::vector<ParameterSpec>& specs = parameterSpecs();
    const std::array<bool, parameterCount>& morphing = morphingRows();
    ChoirSettings result = a;
    for (std::size_t i = 0; i < specs.size() && i < parameterCount; ++i)
    {
        if (!morphing[i])
            continue;
        const ParameterSpec& spec = specs[i];
        const float va = spec.getter(a);
        const float vb = spec.getter(b);
        float v;
        if (spec.interpolates)
        {
            v = (vb - va) * t + va;
            if (spec.kind == ParameterKind::Int)
                v = static_cast<float>(roundParameterValue(v));
        }
        else
        {
            v = t >= 0.5f ? vb : va;
        }
        spec.setter(result, v);
    }
    return result;
}

std::vector<std::string> buildArrangementParameterIds()
{
    return {"mode",     "followstack",    "style",    "melody",   "followdiatonic", "register", "answer",
            "drone",    "s_enable",       "s_follow", "s_followcustom", "a_enable", "a_follow", "a_followcustom",
            "t_enable", "t_follow",       "t_followcustom", "b_enable", "b_follow", "b_followcustom"};
}

const std::vector<std::string>& arrangementParameterIds()
{
    static const std::vector<std::string> ids = buildArrangementParameterIds();
    return ids;
}

void copyArrangementFields(ChoirSettings& dst, const ChoirSettings& src) noexcept
{
    if (dst.choirMode() != ChoirMode::midi && src.choirMode() != ChoirMode::midi)
        dst.mode = src.mode;
    dst.followStack = src.followStack;
    dst.style = src.style;
    dst.melody = src.melody;
    dst.followDiatonic = src.followDiatonic;
    dst.vocalRegister = src.vocalRegister;
    dst.answer = src.answer;
    dst.drone = src.drone;
    for (int i = 0; i < 4; ++i)
    {
        dst.sections[i].enabled = src.sections[i].enabled;
        dst.sections[i].follow = src.sections[i].follow;
        dst.sections[i].followCustom = src.sections[i].followCustom;
    }
}

} // namespace torvalune
