#include "engine/core/ChoirEngine.h"

#include "analysis/partwriter/DivisiNotes.h"
#include "analysis/theory/KeyDetection.h"
#include "settings/HashCombine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

namespace torvalune {

namespace {

constexpr std::uint8_t kDroneChordRoots = 3;

constexpr std::int32_t kSettledVoicedFrames = 600;

// Scale steps from the lead by "followstack" choice (1.. ; 0 is the sections' own choice), S A T B.
constexpr std::array<std::array<std::int32_t, kSectionCount>, 8> kHarmonyStacks{{
    {0, 0, 0, 0},
    {2, 0, -2, -7},
    {4, 2, 0, -7},
    {0, -2, -4, -7},
    {5, 0, -5, -7},
    {7, 0, -7, -14},
    {4, 0, -3, -7},
    {0, 0, 0, 0},
}};

// The key's relative-major root: keys that share it share their notes' signature.
std::int32_t keySignature(const Key& key) noexcept
{
    return isMinorLikeScale(key.scale) ? pitchClass(key.root + 3) : pitchClass(key.root);
}

} // namespace

// Audio thread. The engine's own analysis of the live lead: each frame is the lead input's pitch
// record of its hop (a breath counts as weakly voiced); with LIVE INPUT it also feeds the frame
// ring, confirms the pending run note, the level reference and the key tracking.
void ChoirEngine::frame(std::uint64_t hopIndex, const AnalysisFrame& frame)
{
    if (hopIndex > static_cast<std::uint64_t>(INT64_MAX))
        return;
    const auto hop = static_cast<std::int64_t>(hopIndex);
    leadInput_.pushFrame(hop, frame.f0, frame.clarity, frame.rms, frame.phoneme == 1);
    display_.pitchHz = frame.f0;
    display_.clarity = frame.clarity;
    display_.note = frame.note;
    display_.phoneme = frame.phoneme;
    display_.levelDb = 20.0f * std::log10(std::max(frame.rms, 1e-9f));
    display_.inputActive = analyser_.inputActive();
    if (stepSettings_.lyricSource() != LyricSource::live)
        return;

    frameRing_.store(hop, frame);

    if (pendingRunNote_)
    {
        if (frame.note >= 0 && frame.note == pendingPitch_
            && static_cast<double>(hop) * analysisHop_ >= static_cast<double>(pendingStart_) + 0.12 * sampleRate_)
        {
            pendingRunNote_ = false;
            leadNote(pendingStart_, pendingPitch_, true, pendingLevel_);
        }
        else if (frame.note < 0)
            pendingRunNote_ = false;
    }

    const float level = frame.rms;
    if (frame.clarity > 0.4f)
    {
        leadLevelFloor_ = std::max(level, leadLevelFloor_);
        leadLevelMax_ = std::max(level, leadLevelMax_);
    }
    else
        leadLevelFloor_ = std::max(level * (leadLevelMax_ > 0.0f ? 2.0f : 10.0f), leadLevelFloor_);
    leadLevelFloor_ = std::max({0.004f, 0.2f * leadLevelMax_, leadLevelFloor_ * leadLevelFloorDecay_});

    trackKey(frame.note);
}

// Audio thread. The live key: every voiced frame counts its pitch class; evaluations take the
// best key at once for the first 600 voiced frames, later only keys of the same signature at
// once and others after three consecutive winning evaluations.
void ChoirEngine::trackKey(std::int32_t note) noexcept
{
    if (note >= 0)
    {
        pitchClassHistogram_[static_cast<std::size_t>(pitchClass(note))] += 1.0f;
        ++voicedFrames_;
    }
    ++frameCount_;
    const bool settled = voicedFrames_ >= kSettledVoicedFrames;
    if (voicedFrames_ <= 0 || frameCount_ % (settled ? 64 : 8) != 0)
        return;
    if (settled)
        for (float& bin : pitchClassHistogram_)
            bin *= 0.997f;
    const std::span<const float, 12> weights(pitchClassHistogram_);
    const KeyEstimate candidate = detectKeyFromChroma(weights);
    const Key key{candidate.root, candidate.scale};
    bool adopt = false;
    if (trackedKeyConfidence_ <= 0.0f || !settled || keySignature(key) == keySignature(trackedKey_))
    {
        adopt = true;
        switchVotes_ = 0;
    }
    else if (candidate.confidence > keyFit(weights, trackedKey_) + 0.05f)
    {
        if (++switchVotes_ >= 3)
        {
            adopt = true;
            switchVotes_ = 0;
        }
    }
    else
        switchVotes_ = 0;
    if (adopt)
    {
        trackedKey_ = key;
        trackedKeyConfidence_ = candidate.confidence;
    }
    uncertainMask_ = keyCandidateMask(weights, 0.35f);
}

// Audio thread. The live lead's phonemes go to every voice.
void ChoirEngine::phoneme(const PhonemeEvent& event)
{
    if (stepSettings_.lyricSource() == LyricSource::live)
        phonemeEvent(event.phoneme, event.start, event.strength, event.index);
}

// Audio thread. Every live note is harmonised at once, except the joined notes of a run, which
// wait for the frames to confirm them.
void ChoirEngine::note(std::int64_t start, std::int32_t pitch, bool joined, float level)
{
    const ChoirSettings& s = stepSettings_;
    if (s.lyricSource() != LyricSource::live || pitch < 0)
        return;
    if (s.answer && s.choirMode() != ChoirMode::midi)
    {
        recordAnswerNote(start, pitch, joined, level);
        return;
    }
    if (!joined || s.copyRuns)
    {
        pendingRunNote_ = false;
        leadNote(start, pitch, joined, level);
    }
    else if (pitch == leadPitch_)
        pendingRunNote_ = false;
    else
    {
        pendingRunNote_ = true;
        pendingStart_ = start;
        pendingPitch_ = pitch;
        pendingLevel_ = level;
    }
}

// Audio thread. The live lead starts a phrase or falls silent.
void ChoirEngine::activity(std::int64_t sample, bool active)
{
    const ChoirSettings& s = stepSettings_;
    if (s.lyricSource() != LyricSource::live)
        return;
    if (active)
    {
        phraseStart_ = true;
        phraseStartTime_ = sample;
        return;
    }
    breathEvent(sample, sample, false);
    if (s.answer && s.choirMode() != ChoirMode::midi)
        closeLeadPhrase(sample);
    if (s.choirMode() == ChoirMode::midi || s.answer)
        return; // with answers the phrase closes there
    setSectionNotes(PartNotes{}, sample, false, 0.0f);
}

// Audio thread. Whether a joined lead note soon after the last chord passes over it.
bool ChoirEngine::keepsChord(std::int64_t time, std::int32_t pitch, bool legato) const noexcept
{
    if (!legato || pitch < 0 || static_cast<double>(time - lastChordTime_) >= 0.18 * sampleRate_)
        return false;
    const bool lead = leadVoiceInUse();
    bool any = false;
    for (std::size_t s = 0; s < static_cast<std::size_t>(kSectionCount); ++s)
        for (std::int32_t i = 0; i < currentNotes_.count[s]; ++i)
        {
            any = true;
            const std::int32_t d = pitchClass(currentNotes_.notes[s][static_cast<std::size_t>(i)] - pitch);
            if (d == 1 || d == 6 || d == 11 || (lead && (d == 2 || d == 10)))
                return false;
        }
    return any;
}

// Audio thread. The chord the working key implies under a lead pitch.
Chord ChoirEngine::impliedChord(std::int32_t pitch) noexcept
{
    const Key key = workingKey();
    if (key.root != chordFollower_.key.root || key.scale != chordFollower_.key.scale)
    {
        chordFollower_.key = key;
        chordFollower_.hasChord = false;
    }
    chordFollower_.raisedSeventh = hasRaisedSeventh(std::span<const float, 12>(pitchClassHistogram_), key);
    chordFollower_.uncertainNotes = uncertainNotes();
    return impliedChordForNote(chordFollower_, pitch, phraseStart_);
}

void ChoirEngine::showChord(const Chord& chord, std::uint8_t source) noexcept
{
    chordName(chord, display_.chordName.data(), display_.chordName.size());
    display_.chordConfidence = chord.confidence;
    display_.chordSource = source;
}

// Audio thread. One lead note becomes the sections' notes: a chosen and voiced chord in ARRANGE
// mode, the follow intervals in FOLLOW mode.
void ChoirEngine::leadNote(std::int64_t time, std::int32_t pitch, bool legato, float level) noexcept
{
    const ChoirSettings& s = stepSettings_;
    if (s.choirMode() == ChoirMode::midi)
    {
        leadPitch_ = pitch;
        return;
    }
    PartNotes notes;
    Chord chord;
    PlacementContext context;
    if (s.choirMode() == ChoirMode::arrange)
    {
        if (keepsChord(time, pitch, legato))
        {
            leadPitch_ = pitch;
            phraseStart_ = false;
            return;
        }
        bool low = false;
        std::uint8_t source = 0;
        if (heldKeyCount_ >= 2)
        {
            chord = detectChord(heldKeyMask_ & 0x0FFFu, pitchClass(heldKeyLowest_));
            chord.confidence = 1.0f;
            source = 1;
        }
        else if (sideChainPresent_ && chroma_.confidence() > 0.25f)
        {
            chord = chroma_.currentChord();
            chord.confidence = chroma_.confidence();
            source = 2;
            low = chord.confidence < 0.4f;
        }
        else
        {
            chord = impliedChord(pitch);
            low = s.key < 0 && trackedKeyConfidence_ < 0.4f;
        }
        const Chord before = previousChord_;
        const bool voicedBefore = chordVoicedBefore_;
        const bool changed = !chordVoicedBefore_ || !sameChord(chord, previousChord_);
        if (changed)
        {
            ++chordChangeCounter_;
            chordBefore_ = previousChord_;
            previousChord_ = chord;
        }
        chordRoot_ = chord.root;

        VoicingContext request;
        request.key = workingKey();
        request.chord = chord;
        request.previousChord = before;
        request.hasPrevious = voicedBefore ? 1 : 0;
        request.chordChanged = changed ? 1 : 0;
        request.leadPitch = pitch;
        request.previousLeadPitch = leadPitch_;
        request.phraseStart = phraseStart_ ? 1 : 0;
        request.uncertainChord = low ? 1 : 0;
        request.chordChangeCount = chordChangeCounter_;
        request.conductor = s.conductor;
        request.takeIndex = s.take;
        request.seed = hashCombine(s.seed, static_cast<std::uint64_t>(static_cast<std::int64_t>(s.take)));
        request.segmentIndex = voicingCounter_++;
        request.melody = s.melody;
        request.divisi = s.divisi;
        request.density = s.density;
        const Voicing voicing = voicer_.chooseVoicing(request, s.style, previousVoicingValid_ ? &previousVoicing_ : nullptr);
        previousVoicing_ = voicing;
        previousVoicingValid_ = true;
        chordVoicedBefore_ = true;
        divisiNotesForVoicing(voicer_, voicing, request, s.style, notes);
        showChord(chord, source);
        context.chord = &chord;
        context.phraseStart = phraseStart_;
    }
    else if (s.choirMode() == ChoirMode::follow)
    {
        const Key key = workingKey();
        const bool stack = s.followStack != 0;
        const bool diatonic = s.followDiatonic || stack;
        const bool free = leadVoiceInUse();
        const auto& steps = kHarmonyStacks[std::min<std::size_t>(s.followStack, kHarmonyStacks.size() - 1)];
        for (std::int32_t i = 0; i < kSectionCount; ++i)
        {
            const std::uint8_t choice = stack ? kFollowCustom : s.sections[i].follow;
            const std::int32_t custom = stack ? steps[static_cast<std::size_t>(i)] : s.sections[i].followCustom;
            notes.add(i, followNote(pitch, choice, custom, key, diatonic, i, free));
        }
        if (s.drone == kDroneChordRoots)
            chordRoot_ = impliedChord(pitch).root;
        display_.chordSource = 0;
    }
    phraseStart_ = false;
    leadPitch_ = pitch;
    setSectionNotes(notes, time, legato, std::clamp(0.4f * level + 0.6f, 0.3f, 1.0f), context);
}

// Audio thread. One segment of an arranged take becomes the sections' notes, voiced as the take
// voiced it.
void ChoirEngine::voiceSegment(const ChoirSettings& settings, const ArrangedTake& take, const TakeSegment& segment,
                               std::int64_t time) noexcept
{
    const bool legato = segment.noteOnset == 0;
    if (keepsChord(time, segment.leadPitch, legato))
    {
        leadPitch_ = segment.leadPitch;
        return;
    }
    VoicingContext request;
    request.key = take.key;
    request.chord = segment.chord;
    request.previousChord = Chord{};
    request.hasPrevious = 0;
    request.chordChanged = 1;
    request.leadPitch = segment.leadPitch;
    request.previousLeadPitch = -1;
    request.phraseStart = 0;
    request.uncertainChord = segment.chord.confidence < 0.4f ? 1 : 0;
    request.chordChangeCount = chordChanges_;
    request.conductor = settings.conductor;
    request.takeIndex = take.takeNumber;
    request.seed = take.seed;
    request.segmentIndex = 0;
    request.melody = performance_ != nullptr ? performance_->options.melody : -2;
    request.divisi = settings.divisi;
    request.density = settings.density;
    PartNotes notes;
    divisiNotesForVoicing(voicer_, segment.voicing, request, take.style, notes);
    leadPitch_ = segment.leadPitch;
    chordRoot_ = segment.chord.root;
    phraseStart_ = false;
    PlacementContext context;
    context.chord = &segment.chord;
    context.phraseStart = segment.phraseStart != 0 || segment.afterGap != 0;
    setSectionNotes(notes, time, legato, 0.85f, context);
    showChord(segment.chord, 3);
}

// Audio thread. Forgets the voicing history (the live voicer starts afresh).
void ChoirEngine::forgetVoicingHistory() noexcept
{
    previousVoicing_ = Voicing{};
    previousVoicingValid_ = false;
    chordVoicedBefore_ = false;
    previousChord_ = Chord{};
    chordBefore_ = Chord{};
    chordChangeCounter_ = 0;
    voicingCounter_ = 0;
}

// Audio thread. Returns the live-following state to its defaults.
void ChoirEngine::resetLiveFollowing() noexcept
{
    trackedKey_ = Key{};
    trackedKeyConfidence_ = -2.0f;
    pitchClassHistogram_.fill(0.0f);
    frameCount_ = voicedFrames_ = switchVotes_ = 0;
    uncertainMask_ = 0;
    leadLevelFloor_ = 0.004f;
    leadLevelMax_ = 0.0f;
    pendingRunNote_ = false;
    pendingStart_ = 0;
    pendingPitch_ = -1;
    pendingLevel_ = 0.0f;
    chordFollower_ = ChordFollower{};
    forgetVoicingHistory();
    heldKeyMask_ = 0;
    heldKeyCount_ = 0;
    heldKeyLowest_ = -1;
    leadPitch_ = -1;
    chordRoot_ = -1;
    lastChordTime_ = 0;
    phraseStart_ = true;
    display_ = LiveDisplay{};
}

} // namespace torvalune
