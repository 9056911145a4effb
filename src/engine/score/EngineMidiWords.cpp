/*
 * Turns keyboard events into section notes and, in MIDI mode, into sung syllables. processMidi
 * collects key changes until a chord settles, then makes one decision: it sets the section notes
 * itself, or raises a word-start or word-end flag, or asks leadNote to revoice the current lead
 * pitch. scheduleStepWords turns those flags into timed phonemes and must run after processMidi in
 * the same step, because the next processMidi call clears them. Each phoneme also enters a
 * time-ordered timeline, from which writeStepFrames draws the lead frames last, once the step's
 * marks are in.
 */
#include "engine/core/ChoirEngine.h"

#include "analysis/partwriter/LiveVoicing.h"
#include "settings/PhonemeTable.h"

#include <algorithm>
#include <cmath>

namespace torvalune {

namespace {

constexpr std::uint8_t kHeldMidiNotes = 1; // chord source shown for the keyboard's chords

// Counts are compared before notes, so entries beyond a section's count play no part. The order
// within a section matters: the same pitches in another order are unequal.
bool samePartNotes(const PartNotes& a, const PartNotes& b) noexcept
{
    for (std::size_t s = 0; s < static_cast<std::size_t>(kSectionCount); ++s)
    {
        if (a.count[s] != b.count[s])
            return false;
        for (std::size_t i = 0; i < a.count[s]; ++i)
            if (a.notes[s][i] != b.notes[s][i])
                return false;
    }
    return true;
}

// The draw number of the step words' phonemes, apart from those of the lead's own phonemes.
std::int32_t stepDrawNumber(std::int32_t counter) noexcept
{
    // The sum is made unsigned so that a large counter wraps instead of overflowing. Counter 5
    // gives 1073741829.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(counter) + (1u << 30));
}

} // namespace

// Audio thread. Takes the MIDI events due before the end of the step (later ones stay in order),
// keeps the held keys and, once a chord settled (12 ms after its last change or 30 ms after its
// first), decides what the keyboard means in the current mode.
void ChoirEngine::processMidi(const ChoirSettings& settings) noexcept
{
    stepWordStart_ = false;
    stepWordEnd_ = false;
    const std::int64_t stepEnd = mixedPosition_ + stepSize_;
    std::int32_t taken = 0;
    for (; taken < eventCount_ && eventFifo_[static_cast<std::size_t>(taken)].position < stepEnd; ++taken)
    {
        const EngineEvent& e = eventFifo_[static_cast<std::size_t>(taken)];
        const std::size_t key = e.note & 127u;
        switch (e.kind)
        {
        case kMidiNoteOn:
            if (e.velocity > 0)
            {
                // A key struck again under the pedal counts as down, no longer as merely
                // sustained, so lifting the pedal later does not drop it.
                keyDown_[key] = true;
                sustained_[key] = false;
                keyVelocity_[key] = e.velocity;
                newNoteOn_ = true;
                lastVelocity_ = static_cast<float>(std::min<std::uint8_t>(e.velocity, 127)) / 127.0f;
                break;
            }
            [[fallthrough]];
        case kMidiNoteOff:
            // Under the pedal a released key moves from down to sustained and stays in heldCount_.
            // A note-on with velocity 0 arrives here too.
            keyDown_[key] = false;
            if (pedal_)
                sustained_[key] = true;
            break;
        case kMidiSustain:
            pedal_ = e.velocity > 63;
            if (!pedal_)
                sustained_.fill(false);
            break;
        case kMidiAllNotesOff:
            keyDown_.fill(false);
            sustained_.fill(false);
            pedal_ = false;
            break;
        default:
            break;
        }
        // The count is taken after each event, not once per step, so a moment with no key held is
        // noticed even if a new key follows within the same step.
        const std::int32_t before = heldCount_;
        heldCount_ = 0;
        for (std::size_t n = 0; n < keyDown_.size(); ++n)
            heldCount_ += keyDown_[n] || sustained_[n] ? 1 : 0;
        if (before > 0 && heldCount_ == 0)
            allReleased_ = true;
        if (!chordPending_)
        {
            chordPending_ = true;
            firstChange_ = e.position;
        }
        lastChange_ = e.position;
    }
    if (taken > 0)
    {
        // Events at or beyond the step end move to the front in their order. The scan above stops
        // at the first of these, so it relies on the queue being sorted by position.
        std::copy(eventFifo_.begin() + taken, eventFifo_.begin() + eventCount_, eventFifo_.begin());
        eventCount_ -= taken;
        // The live following reads the held keys as the keyboard leaves them.
        heldKeyMask_ = 0;
        heldKeyCount_ = 0;
        heldKeyLowest_ = -1;
        for (std::int32_t n = 0; n < 128; ++n)
            if (keyDown_[static_cast<std::size_t>(n)] || sustained_[static_cast<std::size_t>(n)])
            {
                // The mask holds pitch classes while the count holds keys, so an octave C sets one
                // bit but counts two. leadNote takes its chord from the keyboard from a count of
                // two.
                heldKeyMask_ |= 1u << pitchClass(n);
                if (heldKeyLowest_ < 0)
                    heldKeyLowest_ = n;
                ++heldKeyCount_;
            }
    }

    if (!chordPending_)
        return;
    const double rate = sampleRate_;
    // Waiting goes on only while both limits are unmet. At 48 kHz they are 576 and 1440 samples:
    // keys at 0, 500, 1000 and 1500 keep renewing the first limit, but the second forces a
    // decision at the first step ending at 1440 or later.
    if (static_cast<double>(stepEnd - lastChange_) < 0.012 * rate && static_cast<double>(stepEnd - firstChange_) < 0.03 * rate)
        return;

    const std::int32_t d = heldCount_;
    // The decision is dated back to the first change, so the wait does not shift the time handed
    // to the notes and words.
    const std::int64_t e = firstChange_;
    chordPending_ = false;
    // allReleased_ catches a release and new strike inside one waiting period, where decidedCount_
    // is still above zero. Such a chord starts the next syllable directly, without the previous
    // one's coda, since no word end is raised. Changing keys while others stay held keeps the
    // syllable.
    const bool newChord = d >= 1 && (decidedCount_ == 0 || allReleased_);
    const bool struck = newNoteOn_;
    newNoteOn_ = false;
    allReleased_ = false;
    decidedCount_ = d;

    if (settings.choirMode() == ChoirMode::midi && d >= 1)
    {
        std::array<std::int32_t, 128> held{};
        std::int32_t count = 0;
        for (std::int32_t n = 0; n < 128; ++n)
            if (keyDown_[static_cast<std::size_t>(n)] || sustained_[static_cast<std::size_t>(n)])
                held[static_cast<std::size_t>(count++)] = n;
        const std::int32_t perSection = settings.divisi == 0 || settings.density < 0.34f ? 1
                                        : settings.density < 0.67f                       ? 2
                                                                                         : 3;
        PartNotes core;
        // The core is assigned without the fill option and kept as the reference for the next
        // change, so notes added by filling never enter that reference. A new chord is assigned
        // without one.
        assignHeldNotesToSections(held.data(), count, HeldNoteOptions{false, perSection}, core,
                                  coreValid_ && !newChord ? &coreAssignment_ : nullptr);
        coreAssignment_ = core;
        coreValid_ = true;
        PartNotes notes;
        assignHeldNotesToSections(held.data(), count, HeldNoteOptions{settings.midiFill, perSection}, notes,
                                  newChord ? nullptr : &coreAssignment_);
        bool legato = false;
        // Cancels a release still waiting for the end of an earlier coda. Left in place, it could
        // silence the sections at an outdated time once the keys next go up.
        stepRelease_ = -1;
        if (newChord)
        {
            ++syllableCounter_;
            stepWordStart_ = true;
            stepWordStartAt_ = e;
            for (std::int32_t v = 0; v < kSlotCount; ++v)
            {
                // Each enabled singer's timing offset is drawn once per new chord, keyed by the
                // syllable counter; later key changes within the syllable keep it.
                const auto k = static_cast<std::size_t>(v);
                if (slotEnabled_[k])
                    slotOnsetMs_[k] = noteHumanisation(identities_.slot(v), sectionPerformance_[k / kSingersPerSection],
                                                       static_cast<std::uint32_t>(syllableCounter_), lastVelocity_, false)
                                          .timingMs;
            }
        }
        else
            legato = !(struck && samePartNotes(notes, soundingAssignment_)); // a struck repeat re-attacks
        soundingAssignment_ = notes;
        // The level runs from 0.4 upwards to 1.0 at full velocity; velocity 64 gives about 0.70.
        // It follows the last key struck, not the loudest.
        setSectionNotes(notes, e, legato, 0.6f * lastVelocity_ + 0.4f);
        display_.chordSource = kHeldMidiNotes;
    }
    else if (settings.choirMode() == ChoirMode::midi)
    {
        stepWordEnd_ = true;
        stepWordEndAt_ = e;
        // While a step syllable sounds, the notes must outlast the key release so that the glide
        // and coda are still sung; scheduleStepWords then ends them through stepRelease_.
        if (!(settings.lyricSource() == LyricSource::step && syllableSounding_))
            setSectionNotes(PartNotes{}, e, false, 0.0f); // otherwise the step words end the syllable first
    }
    else if (settings.choirMode() == ChoirMode::arrange && d >= 2)
    {
        bool sings = false;
        for (const std::uint8_t c : currentNotes_.count)
            sings = sings || c > 0;
        // Sent as a joined note, so keepsChord may leave the sounding chord unchanged shortly
        // after the last one. With fewer than two keys nothing is revoiced here.
        if (leadPitch_ >= 0 && sings)
            leadNote(e, leadPitch_, true, 0.7f); // the current lead note on the keyboard's chord
    }
}

// Audio thread: a timeline entry in time order; when full the oldest goes first.
void ChoirEngine::addTimelineMark(std::int64_t time, std::uint8_t phoneme) noexcept
{
    if (timelineCount_ == kTimelineSize)
    {
        std::copy(timeline_.begin() + 1, timeline_.end(), timeline_.begin());
        --timelineCount_;
    }
    std::int32_t i = timelineCount_;
    // Only strictly later marks move up, so a mark with an equal time lands after the existing one
    // and wins when writeStepFrames searches from the end.
    for (; i > 0 && timeline_[static_cast<std::size_t>(i - 1)].sample > time; --i)
        timeline_[static_cast<std::size_t>(i)] = timeline_[static_cast<std::size_t>(i - 1)];
    timeline_[static_cast<std::size_t>(i)] = StepPhonemeMark{time, phoneme};
    ++timelineCount_;
}

// Audio thread. One phoneme of the step words to every voice, and into the timeline the
// synthetic lead frames are drawn from.
void ChoirEngine::stepPhoneme(std::int64_t time, std::uint8_t phoneme, float level) noexcept
{
    phonemeEvent(phoneme, time, level, stepDrawNumber(phonemeCounter_));
    addTimelineMark(time, phoneme);
}

// Audio thread. Sings the lyrics syllable by syllable on the MIDI chords: a new chord sends the
// next syllable's onset and nucleus, all keys up its glide, coda and a silence; since no lead
// sings, the lead frame ring gets synthetic frames from the phoneme timeline.
void ChoirEngine::scheduleStepWords() noexcept
{
    const double rate = sampleRate_;
    const std::int64_t stepStart = mixedPosition_;
    const std::int64_t stepEnd = stepStart + stepSize_;
    const std::vector<Syllable>* syllables =
        performance_ != nullptr && !performance_->analysis.syllables.empty() ? &performance_->analysis.syllables : nullptr;
    // Phoneme durations count samples at the performance's rate: 4410 samples at 44.1 kHz become
    // 4800 at 48 kHz.
    const double scale = performance_ != nullptr && performance_->sampleRate > 0.0 ? rate / performance_->sampleRate : 1.0;
    const auto length = [&](const PhonemeRef& ref) -> std::int64_t {
        if (ref.duration > 0)
            return std::llrint(static_cast<double>(ref.duration) * scale);
        // A phoneme without a measured duration gets 80% of its table length, held between 25 and
        // 160 ms: 100 ms gives 80, 20 ms gives 25.
        const double table = phonemeInfo(ref.phoneme).durationMs * 0.001 * rate * 0.8;
        return std::llrint(std::clamp(table, 0.025 * rate, 0.16 * rate));
    };
    const auto sendAll = [&](const std::vector<PhonemeRef>& refs, std::int64_t& t) {
        for (const PhonemeRef& ref : refs)
        {
            stepPhoneme(t, ref.phoneme, 0.8f);
            t += length(ref);
        }
    };

    if (stepWordStart_)
    {
        std::int64_t t = stepWordStartAt_;
        if (syllables != nullptr)
        {
            // The lyrics repeat from the start after the last syllable. The chosen index is kept
            // so that the later key release finds the matching glide and coda.
            currentSyllable_ = syllableIndex_ % static_cast<std::int32_t>(syllables->size());
            ++syllableIndex_;
            const Syllable& syl = (*syllables)[static_cast<std::size_t>(currentSyllable_)];
            sendAll(syl.onset, t);
            stepPhoneme(t, phonemeForFormantRow(syl.vowelRow), 0.8f);
        }
        else
        {
            currentSyllable_ = -1;
            stepPhoneme(t, 4, 0.8f); // AH
        }
        wordStartTime_ = stepWordStartAt_;
        syllableSounding_ = true;
        stepRelease_ = -1;
    }

    if (stepWordEnd_ && syllableSounding_)
    {
        std::int64_t t = stepWordEndAt_;
        // The index was chosen in an earlier step and the performance may have changed since, so
        // it is checked against the present list.
        if (syllables != nullptr && currentSyllable_ >= 0 && currentSyllable_ < static_cast<std::int32_t>(syllables->size()))
        {
            const Syllable& syl = (*syllables)[static_cast<std::size_t>(currentSyllable_)];
            if (syl.glideRow >= 0)
            {
                stepPhoneme(t, phonemeForFormantRow(syl.glideRow), 0.8f);
                t += std::llrint(0.07 * rate);
            }
            sendAll(syl.coda, t);
        }
        stepPhoneme(t, 0, 0.0f);
        // The notes end where the coda ends, which may lie several steps ahead; -1 means no
        // release is waiting.
        stepRelease_ = t;
        syllableSounding_ = false;
        if (static_cast<double>(stepWordEndAt_ - wordStartTime_) > 1.2 * rate)
            breathEvent(t, t, false);
    }

    // heldCount_ changes at once, but a new chord is decided only after settling. Keys pressed
    // meanwhile therefore hold back the release until processMidi cancels it.
    if (stepRelease_ >= 0 && stepRelease_ < stepEnd && heldCount_ == 0)
    {
        setSectionNotes(PartNotes{}, stepRelease_, false, 0.0f);
        stepRelease_ = -1;
    }

    writeStepFrames();
}

// Audio thread: the synthetic lead frames of the step's hops from the phoneme timeline.
void ChoirEngine::writeStepFrames() noexcept
{
    const std::int64_t stepStart = mixedPosition_;
    const std::int64_t stepEnd = stepStart + stepSize_;
    const std::int64_t hop = std::max(1, analysisHop_);
    const float loudness = std::clamp(0.55f * lastVelocity_ + 0.45f, 0.0f, 1.0f);
    // Rounds up to the first hop at or after the step start for either sign: with a hop of 64,
    // start 100 gives index 2 and start -100 gives -1. Consecutive steps thus neither skip nor
    // repeat a frame.
    std::int64_t i = stepStart >= 0 ? (stepStart + hop - 1) / hop : -((-stepStart) / hop);
    for (; i * hop < stepEnd; ++i)
    {
        std::uint8_t p = 0;
        // The newest mark not later than the frame applies, so a vowel lasts until the next mark.
        // Marks ahead of the frame wait for later steps, and with none reached the phoneme stays
        // 0.
        for (std::int32_t j = timelineCount_ - 1; j >= 0; --j)
            if (timeline_[static_cast<std::size_t>(j)].sample <= i * hop)
            {
                p = timeline_[static_cast<std::size_t>(j)].phoneme;
                break;
            }
        AnalysisFrame f;
        f.phoneme = p;
        const PhonemeInfo& info = phonemeInfo(p);
        if (info.voiced != 0)
        {
            f.clarity = 1.0f;
            f.rms = 0.2f;
            f.loudness = loudness;
            if (info.vowelRow >= 0)
            {
                const VowelFormantRow& row = vowelFormants(info.vowelRow);
                for (std::uint8_t& r : f.vowelRows)
                    r = static_cast<std::uint8_t>(info.vowelRow);
                f.f1 = row.F1;
                f.f2 = row.F2;
                f.f3 = row.F3;
            }
        }
        else if (p != 0)
        {
            // Unvoiced sounds get a low level and keep the default clarity; phoneme 0 leaves the
            // whole frame at its defaults.
            f.rms = 0.05f;
            f.loudness = 0.5f;
        }
        frameRing_.store(i, f);
    }
}

// Audio thread (engine reset): no key held, no chord pending, no syllable sounding.
void ChoirEngine::resetMidiWords() noexcept
{
    keyDown_.fill(false);
    sustained_.fill(false);
    keyVelocity_.fill(0);
    pedal_ = false;
    heldCount_ = 0;
    chordPending_ = false;
    firstChange_ = lastChange_ = 0;
    allReleased_ = false;
    newNoteOn_ = false;
    decidedCount_ = 0;
    coreAssignment_ = PartNotes{};
    coreValid_ = false;
    soundingAssignment_ = PartNotes{};
    stepWordStart_ = stepWordEnd_ = false;
    stepWordStartAt_ = stepWordEndAt_ = 0;
    syllableIndex_ = 0;
    currentSyllable_ = -1;
    wordStartTime_ = 0;
    syllableSounding_ = false;
    stepRelease_ = -1;
    // Clearing the count is enough, as entries beyond it are not read.
    timelineCount_ = 0;
}

} // namespace torvalune
