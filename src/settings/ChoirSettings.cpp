/*
 * Builds the default choir record and derives one value from it, the weight of the lead's
 * distance. The constructor clears the whole record and then sets the fields, with
 * setSectionDefaults filling the four section blocks.
 */
#include "settings/ChoirSettings.h"

#include <cmath>
#include <cstring>

namespace torvalune {
namespace {

// Leaves the reserved bytes alone and counts on the constructor having zeroed them. Only the
// follow interval differs between sections.
void setSectionDefaults(SectionSettings& s, std::uint8_t follow) noexcept
{
    s.enabled = true;
    s.muted = false;
    s.soloed = false;
    s.people = 0;
    s.levelDb = 0.0f;
    s.width = 1.0f;
    s.posX = 0.0f;
    s.posY = 0.0f;
    s.power = 0.0f;
    s.human = 0.0f;
    s.tightness = 0.0f;
    s.vibrato = 0.0f;
    s.diction = 0.0f;
    s.formant = 0.0f;
    s.octave = 0;
    s.follow = follow;
    s.followCustom = 0;
}

} // namespace

ChoirSettings::ChoirSettings() noexcept
{
    // Zero everything first so the reserved bytes are defined.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));

    mode = 1;
    source = 0;
    // Zero would mean the key C, so automatic needs its own value; likewise melody 0 is the
    // soprano and -2 is automatic.
    key = -1;
    scale = 0;
    style = 4;
    melody = -2;
    followDiatonic = true;
    divisi = 1;
    unison = 0.0f;
    density = 1.0f;
    take = 0;
    midiFill = true;
    people = 24;
    conductor = 0.5f;
    tightness = 0.65f;
    human = 0.6f;
    power = 0.5f;
    diction = 0.5f;
    vibrato = 0.5f;
    breath = 0.4f;
    expression = 0.8f;
    pitchFollow = 0.35f;
    voiceSource = 0;
    vocalRegister = 1;
    choirType = 0;
    leadVoice = 0;
    followStack = 0;
    answer = false;
    drone = 0;
    subOctave = 0;
    tone = 0;
    singOn = 0;
    quality = 0;

    // 3rd Up, Unison, 3rd Down, Octave Down
    setSectionDefaults(sections[0], 4);
    setSectionDefaults(sections[1], 1);
    setSectionDefaults(sections[2], 5);
    setSectionDefaults(sections[3], 3);

    formation = 0;
    spread = 0.6f;
    depth = 0.3f;
    stageSize = 0.5f;
    leadX = 0.0f;
    leadY = 0.0f;
    answerTime = 0;
    copyRuns = false;
    bypass = false;
    leadMute = false;
    leadSolo = false;
    presetMicValid = false;
    presetMicX = 0.0f;
    presetMicY = 0.0f;
    stageMode = 0;
    roomSize = 0.5f;
    roomAbsorb = 0.4f;
    roomDiffusion = 0.7f;
    reverbTime = 2.0f;
    roomEarly = 0.7f;
    roomLate = 0.6f;
    micType = 0;
    mainX = 0.0f;
    mainY = 0.0f;
    mainZ = 3.0f;
    mainSpacing = 0.6f;
    roomX = 0.0f;
    roomY = -8.0f;
    roomZ = 4.5f;
    roomSpacing = 4.0f;
    closeDistance = 1.2f;
    closeHeight = 2.1f;
    mainGain = 1.0f;
    closeGain = 0.354813397f; // -9 dB, exactly as the dB setter stores it
    roomGain = 0.501187205f;  // -6 dB
    reverb = 1.0f;
    echo = 0.0f;
    echoTime = 3;
    echoFeedback = 0.3f;
    dryLevelDb = 0.0f;
    choirLevelDb = 0.0f;
    blend = 0.5f;
    body = 0.0f;
    outGainDb = 0.0f;
    morphTarget = 0;
    morph = 0.0f;
    seed = 0x6b2f94d7ull;
}

// A lead at (0.6, 0) has t = 0.5 and weight 0.25 * 2 = 0.5.
float ChoirSettings::leadDistanceWeight() const noexcept
{
    const float d = std::sqrt(leadX * leadX + leadY * leadY);
    // Within 5 mm of the origin the weight is exactly 0.
    if (d < 0.005f)
        return 0.0f;
    const float t = d / 1.2f;
    // The curve must be cut off here because the polynomial falls again past 1: at t = 1.5 it
    // would be back at 0.
    if (t >= 1.0f)
        return 1.0f;
    return t * t * (3.0f - 2.0f * t);
}

} // namespace torvalune
