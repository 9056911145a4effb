/*
 * Gives tests a way to the private scheduling calls and state of the engine. The functions are
 * static and hold nothing themselves: some forward a call, some return a copy, and those returning
 * a plain reference let a test change the engine in place. None of them checks its arguments or
 * keeps related fields consistent, so that is left to the test.
 */
#pragma once

#include "engine/core/ChoirEngine.h"

#include <initializer_list>

namespace torvalune {

// Reaches the step's private scheduling calls and state so the tests can drive them one by one.
struct EngineTestAccess
{
    // Turns a braced list into the pointer and count the engine takes, so {60, 64, 67} arrives as
    // a pointer and 3. The array behind the list lasts only for the calling expression, so the
    // pointer must not be used after the call.
    static void voiceNotes(ChoirEngine& e, std::int32_t s, std::initializer_list<std::int32_t> notes, std::int64_t t,
                           bool legato, float level = 0.8f, bool inTurn = false)
    {
        e.voiceNotes(s, notes.begin(), static_cast<std::int32_t>(notes.size()), t, legato, level, inTurn);
    }
    static std::int32_t singerNote(const ChoirEngine& e, std::int32_t s, std::int32_t i, std::int32_t n,
                                   std::initializer_list<std::int32_t> notes, std::int32_t group)
    {
        return e.singerNote(s, i, n, notes.begin(), static_cast<std::int32_t>(notes.size()), group);
    }
    static void phonemeEvent(ChoirEngine& e, std::uint8_t p, std::int64_t t, float level, std::int32_t number)
    {
        e.phonemeEvent(p, t, level, number);
    }
    static void breathEvent(ChoirEngine& e, std::int64_t from, std::int64_t to, bool all) { e.breathEvent(from, to, all); }
    static void joinVoice(ChoirEngine& e, std::int32_t slot) { e.joinVoice(slot); }
    static void releaseAllVoices(ChoirEngine& e) { e.releaseAllVoices(); }
    static void setLeadDelay(ChoirEngine& e, float samples) { e.setLeadDelay(samples); }
    // The live voice, so a test can empty its queue or add events to it. The slot is not
    // range-checked here and must lie from 0 to kSlotCount - 1.
    static SingerVoice& voice(ChoirEngine& e, std::int32_t slot) { return e.voices_[static_cast<std::size_t>(slot)]; }
    // Writable, and separate from the voice's own state: a slot can hold -1, no note, while its
    // voice still has noteOn set.
    static std::int32_t& slotNote(ChoirEngine& e, std::int32_t slot) { return e.slotNote_[static_cast<std::size_t>(slot)]; }
    static PartNotes& currentNotes(ChoirEngine& e) { return e.currentNotes_; }
    static void setLastPhoneme(ChoirEngine& e, std::uint8_t p, float level)
    {
        e.lastPhoneme_ = p;
        e.lastPhonemeLevel_ = level;
    }
    // Note placement and harmony decisions.
    static void setSectionNotes(ChoirEngine& e, const PartNotes& notes, std::int64_t t, bool legato, float level = 0.8f)
    {
        e.setSectionNotes(notes, t, legato, level);
    }
    // The notes are written through the out pointer, so the caller has to provide an array with
    // enough room.
    static std::int32_t droneNotes(const ChoirEngine& e, std::int32_t s, std::int32_t* out) { return e.droneNotes(s, out); }
    static std::int32_t avoidLeadClash(const ChoirEngine& e, std::int32_t note) { return e.avoidLeadClash(note); }
    static std::int32_t snapToKnownScale(const ChoirEngine& e, std::int32_t note) { return e.snapToKnownScale(note); }
    // Returns nothing: the result is the changed notes array, of which n entries are passed.
    static void placeAroundLead(const ChoirEngine& e, std::int32_t s, std::int32_t* notes, std::int32_t n, std::int32_t octave)
    {
        e.placeAroundLead(s, notes, n, octave);
    }
    static void testDroneRelease(ChoirEngine& e) { e.testDroneRelease(); }
    static void leadNote(ChoirEngine& e, std::int64_t t, std::int32_t pitch, bool legato, float level = 0.8f)
    {
        e.leadNote(t, pitch, legato, level);
    }
    static bool keepsChord(const ChoirEngine& e, std::int64_t t, std::int32_t pitch, bool legato)
    {
        return e.keepsChord(t, pitch, legato);
    }
    static void trackKey(ChoirEngine& e, std::int32_t note) { e.trackKey(note); }
    // A reference, so a test can put it back to -1 before checking which pitch the next call sets.
    static std::int32_t& leadPitch(ChoirEngine& e) { return e.leadPitch_; }
    static std::int32_t& voicedFrames(ChoirEngine& e) { return e.voicedFrames_; }
    static std::uint16_t& uncertainMask(ChoirEngine& e) { return e.uncertainMask_; }
    static ChoirSettings& stepSettings(ChoirEngine& e) { return e.stepSettings_; }
    static std::int64_t lastChordTime(const ChoirEngine& e) { return e.lastChordTime_; }
    static std::int32_t noteCounter(const ChoirEngine& e) { return e.noteCounter_; }
    static bool pendingRunNote(const ChoirEngine& e) { return e.pendingRunNote_; }
    // Writes the three fields as given and derives none from another. For held keys 60 and 64 the
    // count must be 2 and the lowest 60, with a mask that fits them.
    static void holdKeys(ChoirEngine& e, std::uint32_t mask, std::int32_t count, std::int32_t lowest)
    {
        e.heldKeyMask_ = mask;
        e.heldKeyCount_ = count;
        e.heldKeyLowest_ = lowest;
    }
    // The learned take's cursor.
    static std::uint64_t nextPhoneme(const ChoirEngine& e) { return e.nextPhoneme_; }
    static std::uint64_t nextNote(const ChoirEngine& e) { return e.nextNote_; }
    // Index of the next segment still to be started, not of the one that is sounding.
    static std::uint64_t nextSegment(const ChoirEngine& e) { return e.nextSegment_; }
    static std::uint64_t nextPhrase(const ChoirEngine& e) { return e.nextPhrase_; }
    static std::int32_t chordChanges(const ChoirEngine& e) { return e.chordChanges_; }
    // The position, in samples of the performance, at which the next step should begin if the host
    // runs on steadily.
    static double expectedPos(const ChoirEngine& e) { return e.expectedPos_; }
    static bool tracking(const ChoirEngine& e) { return e.tracking_; }
    static std::int32_t breathCounter(const ChoirEngine& e) { return e.breathCounter_; }
    // Refers to the live histogram, so values read earlier must be copied if they are to be
    // compared after another call.
    static const std::array<float, 12>& pitchClassHistogram(const ChoirEngine& e) { return e.pitchClassHistogram_; }
    static std::int32_t soundingCount(const ChoirEngine& e, int s)
    {
        return e.identities_.sections[static_cast<std::size_t>(s)].soundingCount;
    }
};

} // namespace torvalune
