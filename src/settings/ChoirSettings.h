#pragma once

#include <cstdint>
#include <type_traits>

namespace torvalune {

// One section's block of the choir settings (soprano, alto, tenor, bass). Ranges are those of the
// bound host parameters; the record itself does not clamp.
struct SectionSettings
{
    bool enabled;
    bool muted;
    bool soloed;
    std::uint8_t reserved0;
    std::int32_t people;      // 0..24, 0 = automatic
    float levelDb;            // -60..12 dB
    float width;              // 0.2..3
    float posX;               // metres, -12..12
    float posY;               // metres, -12..20
    float power;              // -1..1
    float human;              // -1..1
    float tightness;          // -1..1
    float vibrato;            // -1..1
    float diction;            // -1..1
    float formant;            // -1..1
    std::int32_t octave;      // -1..1
    std::uint8_t follow;      // follow interval choice index 0..14
    std::uint8_t reserved1[3];
    std::int32_t followCustom; // custom follow steps, -14..14
};

// The "mode" choices, the values of ChoirSettings::mode.
enum class ChoirMode : std::uint8_t
{
    follow = 0,
    arrange = 1,
    midi = 2,
};

// The "source" (lyric source) choices, the values of ChoirSettings::source.
enum class LyricSource : std::uint8_t
{
    live = 0,     // LIVE INPUT
    captured = 1, // CAPTURED
    step = 2,     // STEP (MIDI words)
};

// The whole choir configuration as one plain record. It is copied by value into every job and
// every audio block, so it holds fixed-width numbers only; construction and copies allocate
// nothing and may run on the audio thread.
//
// The reserved members make every byte of the record explicit (and zero in a default record),
// so two records with equal fields are equal byte for byte and can be hashed as bytes.
struct ChoirSettings
{
    ChoirSettings() noexcept;

    // How far the lead stands from the stage origin, as a weight in 0..1 (smoothstep over 1.2 m).
    float leadDistanceWeight() const noexcept;

    // The mode and source fields as their choices; a value past the last choice equals none.
    ChoirMode choirMode() const noexcept { return static_cast<ChoirMode>(mode); }
    LyricSource lyricSource() const noexcept { return static_cast<LyricSource>(source); }

    std::uint8_t mode;          // ChoirMode: 0 FOLLOW, 1 ARRANGE, 2 MIDI
    std::uint8_t source;        // LyricSource: 0 LIVE INPUT, 1 CAPTURED, 2 STEP
    std::uint8_t reserved0[2];
    std::int32_t key;           // -1 automatic, 0..11 C..B (choice index minus 1)
    std::uint8_t scale;
    std::uint8_t style;
    std::uint8_t reserved1[2];
    std::int32_t melody;        // -2 automatic, -1 nobody, 0..3 section (choice index minus 2)
    bool followDiatonic;
    std::uint8_t divisi;        // 0 OFF, 1 AUTO, 2 ON
    std::uint8_t reserved2[2];
    float unison;
    float density;
    std::int32_t take;          // 0..3
    bool midiFill;
    std::uint8_t reserved3[3];
    std::int32_t people;        // 4..64
    float conductor;
    float tightness;
    float human;
    float power;
    float diction;
    float vibrato;
    float breath;
    float expression;
    float pitchFollow;
    std::uint8_t voiceSource;   // 0 LEAD VOCAL, 1 CHOIR SINGERS
    std::uint8_t vocalRegister; // 0 AROUND LEAD, 1 CHOIR RANGES
    std::uint8_t choirType;     // 0..10
    std::uint8_t leadVoice;     // 0 AUTO, 1 MAN, 2 WOMAN, 3 CHILD
    std::uint8_t followStack;   // 0..7
    bool answer;
    std::uint8_t drone;         // 0..3
    std::uint8_t subOctave;     // 0..2
    std::uint8_t tone;          // 0..4
    std::uint8_t singOn;        // 0..4
    std::uint8_t quality;       // 0 LIVE, 1 STUDIO
    std::uint8_t reserved4;
    SectionSettings sections[4]; // soprano, alto, tenor, bass
    std::uint8_t formation;     // 0..8
    std::uint8_t reserved5[3];
    float spread;
    float depth;
    float stageSize;
    float leadX;                // metres, -20..20
    float leadY;                // metres, -20..40
    std::int32_t answerTime;    // 0..10
    bool copyRuns;
    bool bypass;
    bool leadMute;
    bool leadSolo;
    bool presetMicValid;        // presetMicX/Y hold the preset's main-microphone position
    std::uint8_t reserved6[3];
    float presetMicX;           // metres
    float presetMicY;           // metres
    std::uint8_t stageMode;     // 0 REALISTIC, 1 FREE
    std::uint8_t reserved7[3];
    float roomSize;
    float roomAbsorb;
    float roomDiffusion;
    float reverbTime;           // seconds, 0.2..8
    float roomEarly;            // 0..1.5
    float roomLate;             // 0..1.5
    std::uint8_t micType;       // 0..5
    std::uint8_t reserved8[3];
    float mainX;                // metres
    float mainY;
    float mainZ;
    float mainSpacing;
    float roomX;
    float roomY;
    float roomZ;
    float roomSpacing;
    float closeDistance;        // metres, 0.3..4
    float closeHeight;          // metres; bound to no parameter, always 2.1
    float mainGain;             // linear gain (parameter in dB), 0 = silent
    float closeGain;            // linear gain
    float roomGain;             // linear gain
    float reverb;               // fraction (parameter in percent), 0..1.5
    float echo;
    std::int32_t echoTime;      // 0..5
    float echoFeedback;         // 0..0.85
    float dryLevelDb;           // -60..6 dB
    float choirLevelDb;         // -60..12 dB
    float blend;
    float body;
    float outGainDb;            // -24..12 dB
    std::int32_t morphTarget;   // preset index 0..46
    float morph;
    std::uint64_t seed;         // arrangement seed
};

static_assert(std::is_trivially_copyable_v<ChoirSettings>);
static_assert(std::is_trivially_copyable_v<SectionSettings>);
static_assert(sizeof(SectionSettings) == 60);
static_assert(sizeof(ChoirSettings) == 512);

} // namespace torvalune
