/*
 * Gives tests and benchmarks direct reach into a ChoirEngine through static functions that take
 * the engine as their first argument. The struct keeps no state of its own: readers return a value
 * or a reference to the engine's live object, some functions hand out writable references, and
 * others forward to the engine's own methods. A test can put state in place, make one scheduling
 * call and read back what it left. Nothing here locks or checks an index, so calls must not
 * overlap process and an index must name an existing entry.
 */
#pragma once

#include "engine/core/ChoirEngine.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace torvalune {

// The tests' and benchmarks' way into the engine: its sizes and the state of the thread in
// process (read only while process is not running), and the step's private scheduling calls so
// the tests can drive them one by one.
struct EngineTestAccess
{
    // Sizes and configuration, valid after prepare.
    static std::int32_t analysisHop(const ChoirEngine& e) { return e.analysisHop_; }
    static std::int32_t lookahead(const ChoirEngine& e) { return e.lookahead_; }
    static std::int32_t analysisSpan(const ChoirEngine& e) { return e.analysisSpan_; }
    static std::int32_t stepSize(const ChoirEngine& e) { return e.stepSize_; }
    static std::int32_t subBlock(const ChoirEngine& e) { return e.subBlock_; }
    static std::int32_t spreadSamples(const ChoirEngine& e) { return e.spreadSamples_; }
    // Measures the first ring only, so that ring must exist; the other rings are not compared with
    // it.
    static std::size_t ringLength(const ChoirEngine& e) { return e.outputRings_[0].size(); }

    // Transport, events and hand-offs.
    static std::int64_t hostOffset(const ChoirEngine& e) { return e.hostOffset_; }
    static std::int64_t hostStepPosition(const ChoirEngine& e) { return e.hostStepPosition_; }
    static std::int64_t inputPosition(const ChoirEngine& e) { return e.inputPosition_; }
    static std::int32_t eventCount(const ChoirEngine& e) { return e.eventCount_; }
    // The index counts from the front of the FIFO and is not checked against eventCount. After
    // three pushEvent calls on an empty FIFO, the valid indexes are 0, 1 and 2.
    static const EngineEvent& event(const ChoirEngine& e, std::int32_t i)
    {
        return e.eventFifo_[static_cast<std::size_t>(i)];
    }
    static const ChoirSettings& incomingSettings(const ChoirEngine& e) { return e.incomingSettings_; }
    static std::uint64_t identitySeed(const ChoirEngine& e) { return e.identitySeed_; }
    static bool usePrerendered(const ChoirEngine& e) { return e.usePrerendered_; }
    // Returns the address the engine holds, so a test can check which cache is in use by comparing
    // pointers. No ownership passes to the caller.
    static const PhraseCache* phraseCache(const ChoirEngine& e) { return e.phraseCache_; }
    // As in the other indexed accessors, the slot is signed but cast to std::size_t. A negative
    // slot would turn into a huge index, not count from the end.
    static const PrerenderedSingerRenderer& prerendered(const ChoirEngine& e, std::int32_t slot)
    {
        return e.prerendered_[static_cast<std::size_t>(slot)];
    }

    // The settings pass: performance values, gains, slots and the two stages.
    static const ConductorShape& conductor(const ChoirEngine& e) { return e.conductor_; }
    static const SectionPerformance& sectionPerformance(const ChoirEngine& e, std::int32_t s)
    {
        return e.sectionPerformance_[static_cast<std::size_t>(s)];
    }
    // Reads the target value for the section, which is not a gain measured from the output.
    static float sectionGain(const ChoirEngine& e, std::int32_t s)
    {
        return e.sectionGainTarget_[static_cast<std::size_t>(s)];
    }
    static float formantRatio(const ChoirEngine& e, std::int32_t s)
    {
        return e.formantRatio_[static_cast<std::size_t>(s)];
    }
    static bool slotEnabled(const ChoirEngine& e, std::int32_t slot)
    {
        return e.slotEnabled_[static_cast<std::size_t>(slot)];
    }
    // Read from a different array than slotEnabled, so a test that cares about both states has to
    // ask for both.
    static bool slotActive(const ChoirEngine& e, std::int32_t slot)
    {
        return e.slotActive_[static_cast<std::size_t>(slot)];
    }
    static std::int32_t layoutCount(const ChoirEngine& e) { return e.layoutCount_; }
    static const StageLayout& stageLayout(const ChoirEngine& e) { return e.stageLayout_; }
    static float presetMicWeight(const ChoirEngine& e) { return e.presetMicWeight_; }
    static const StageAcoustics& choirStage(const ChoirEngine& e) { return e.choirStage_; }
    static const StageAcoustics& leadStage(const ChoirEngine& e) { return e.leadStage_; }
    static bool leadStaged(const ChoirEngine& e) { return e.leadStaged_; }
    static float leadWeight(const ChoirEngine& e) { return e.leadWeight_; }
    // The reference follows the live player. To compare its state before and after a step, copy
    // the values needed before running the step.
    static const EnsembleLayerPlayer& ensemblePlayer(const ChoirEngine& e, std::int32_t s)
    {
        return e.ensemblePlayers_[static_cast<std::size_t>(s)];
    }

    // The mix at the end of the last step: gains, echo delay in samples, main-output peak.
    static float choirGain(const ChoirEngine& e) { return e.choirGain_; }
    static float leadGain(const ChoirEngine& e) { return e.leadGain_; }
    static float roomGain(const ChoirEngine& e) { return e.roomGain_; }
    static std::int32_t echoDelay(const ChoirEngine& e) { return e.echoDelay_; }
    static float outputPeak(const ChoirEngine& e) { return e.outputPeak_; }

    // The live lead, the harmony decisions and the learned take's cursor.
    static const LeadInput& leadInput(const ChoirEngine& e) { return e.leadInput_; }
    static float leadInGate(const ChoirEngine& e) { return e.leadInGate_; }
    static bool leadInGateOpen(const ChoirEngine& e) { return e.leadInGateOpen_; }
    static float leadDelay(const ChoirEngine& e) { return e.leadDelay_; }
    // One number for the whole engine; soundingCount further down reads a separate count kept for
    // each section.
    static std::int32_t stepSoundingCount(const ChoirEngine& e) { return e.stepSoundingCount_; }
    static std::int32_t chordRoot(const ChoirEngine& e) { return e.chordRoot_; }
    static std::int32_t droneSection(const ChoirEngine& e) { return e.droneSection_; }
    static std::int64_t droneReleaseAt(const ChoirEngine& e) { return e.droneReleaseAt_; }
    static const Key& trackedKey(const ChoirEngine& e) { return e.trackedKey_; }
    static float trackedKeyConfidence(const ChoirEngine& e) { return e.trackedKeyConfidence_; }
    static const LiveDisplay& liveDisplay(const ChoirEngine& e) { return e.display_; }
    static double takePosSeconds(const ChoirEngine& e) { return e.takePosSeconds_; }
    static bool takePlaying(const ChoirEngine& e) { return e.takePlaying_; }

    // The step's scheduling calls and the state they leave.
    static void voiceNotes(ChoirEngine& e, std::int32_t s, std::initializer_list<std::int32_t> notes, std::int64_t t,
                           bool legato, float level = 0.8f, bool inTurn = false)
    {
        // The engine takes a pointer and a count, so {60, 64, 67} arrives as three notes and an
        // empty list as a count of 0. The list's array lives only until the calling expression
        // ends, which covers this call but no later use of the pointer.
        e.voiceNotes(s, notes.begin(), static_cast<std::int32_t>(notes.size()), t, legato, level, inTurn);
    }
    static std::int32_t singerNote(const ChoirEngine& e, std::int32_t s, std::int32_t i, std::int32_t n,
                                   std::initializer_list<std::int32_t> notes, std::int32_t group)
    {
        // The engine is const here, so a test can ask for several singers in turn, giving the same
        // notes each time, without scheduling anything through voiceNotes.
        return e.singerNote(s, i, n, notes.begin(), static_cast<std::int32_t>(notes.size()), group);
    }
    static void phonemeEvent(ChoirEngine& e, std::uint8_t p, std::int64_t t, float level, std::int32_t number)
    {
        e.phonemeEvent(p, t, level, number);
    }
    static void breathEvent(ChoirEngine& e, std::int64_t from, std::int64_t to, bool all) { e.breathEvent(from, to, all); }
    static void joinVoice(ChoirEngine& e, std::int32_t slot) { e.joinVoice(slot); }
    static void releaseAllVoices(ChoirEngine& e) { e.releaseAllVoices(); }
    // Goes through the engine's own setter instead of writing the member that leadDelay reads, so
    // whatever else the setter does also happens in the test.
    static void setLeadDelay(ChoirEngine& e, float samples) { e.setLeadDelay(samples); }
    // Writable, so a test can drive or alter one voice directly, without the scheduling calls
    // above.
    static SingerVoice& voice(ChoirEngine& e, std::int32_t slot) { return e.voices_[static_cast<std::size_t>(slot)]; }
    // Assigning through this reference changes only the stored note; it does not call the slot's
    // voice.
    static std::int32_t& slotNote(ChoirEngine& e, std::int32_t slot) { return e.slotNote_[static_cast<std::size_t>(slot)]; }
    static PartNotes& currentNotes(ChoirEngine& e) { return e.currentNotes_; }
    static void setLastPhoneme(ChoirEngine& e, std::uint8_t p, float level)
    {
        // Both members are written together so that the phoneme and its level stay a pair. No
        // phonemeEvent is made, so this sets up a remembered phoneme without scheduling one.
        e.lastPhoneme_ = p;
        e.lastPhonemeLevel_ = level;
    }
    // Note placement and harmony decisions.
    static void setSectionNotes(ChoirEngine& e, const PartNotes& notes, std::int64_t t, bool legato, float level = 0.8f)
    {
        // No PlacementContext is given, which leaves that choice to the engine. Use the overload
        // below to control it.
        e.setSectionNotes(notes, t, legato, level);
    }
    // The type of the fourth argument picks the overload: a bool means legato, a PlacementContext
    // comes here. Legato is then fixed to false and the level to 0.8, the same level the other
    // overload uses by default.
    static void setSectionNotes(ChoirEngine& e, const PartNotes& notes, std::int64_t t, const PlacementContext& context)
    {
        e.setSectionNotes(notes, t, false, 0.8f, context);
    }
    // Notes are written to the caller's array. Its size is not passed along, so the caller must
    // provide enough room for whatever the section can produce.
    static std::int32_t droneNotes(const ChoirEngine& e, std::int32_t s, std::int32_t* out) { return e.droneNotes(s, out); }
    static std::int32_t avoidLeadClash(const ChoirEngine& e, std::int32_t note) { return e.avoidLeadClash(note); }
    static std::int32_t snapToKnownScale(const ChoirEngine& e, std::int32_t note) { return e.snapToKnownScale(note); }
    // The engine is const but the notes are not: the array is open to being rewritten in place and
    // must hold at least n entries. Keep a copy to compare with the notes that went in.
    static void placeAroundLead(const ChoirEngine& e, std::int32_t s, std::int32_t* notes, std::int32_t n, std::int32_t octave)
    {
        e.placeAroundLead(s, notes, n, octave);
    }
    // The word test belongs to the engine's own method name. This runs that method and asserts
    // nothing itself.
    static void testDroneRelease(ChoirEngine& e) { e.testDroneRelease(); }
    static void leadNote(ChoirEngine& e, std::int64_t t, std::int32_t pitch, bool legato, float level = 0.8f)
    {
        e.leadNote(t, pitch, legato, level);
    }
    // Takes the same time, pitch and legato as leadNote but a const engine, so a test can ask the
    // question before it sends the note.
    static bool keepsChord(const ChoirEngine& e, std::int64_t t, std::int32_t pitch, bool legato)
    {
        return e.keepsChord(t, pitch, legato);
    }
    static void trackKey(ChoirEngine& e, std::int32_t note) { e.trackKey(note); }
    // Writing here sets the pitch alone and skips everything leadNote would do. That suits tests
    // of a single decision, such as avoidLeadClash, that need the engine in a given state.
    static std::int32_t& leadPitch(ChoirEngine& e) { return e.leadPitch_; }
    static std::int32_t& voicedFrames(ChoirEngine& e) { return e.voicedFrames_; }
    static std::uint16_t& uncertainMask(ChoirEngine& e) { return e.uncertainMask_; }
    // These are the settings processMidi below passes to the engine, so change them before making
    // that call.
    static ChoirSettings& stepSettings(ChoirEngine& e) { return e.stepSettings_; }
    static std::int64_t lastChordTime(const ChoirEngine& e) { return e.lastChordTime_; }
    static std::int32_t noteCounter(const ChoirEngine& e) { return e.noteCounter_; }
    static bool pendingRunNote(const ChoirEngine& e) { return e.pendingRunNote_; }
    static void holdKeys(ChoirEngine& e, std::uint32_t mask, std::int32_t count, std::int32_t lowest)
    {
        // The three values are stored as given and not derived from each other, so the caller must
        // pass a mask, count and lowest key that agree. heldCount reads a different member and
        // does not show this change.
        e.heldKeyMask_ = mask;
        e.heldKeyCount_ = count;
        e.heldKeyLowest_ = lowest;
    }
    // Feeds the side-chain chord analysis directly and marks the side-chain present.
    static void pushSideChain(ChoirEngine& e, const float* samples, std::int32_t n)
    {
        // The flag stays set after the call, as nothing here clears it. Use a fresh engine for a
        // case that needs the side-chain absent.
        e.sideChainPresent_ = true;
        e.chroma_.push(samples, n);
    }
    static const ChromaAnalyser& chroma(const ChoirEngine& e) { return e.chroma_; }
    // The learned take's cursor.
    static std::uint64_t nextPhoneme(const ChoirEngine& e) { return e.nextPhoneme_; }
    static std::uint64_t nextNote(const ChoirEngine& e) { return e.nextNote_; }
    static std::uint64_t nextSegment(const ChoirEngine& e) { return e.nextSegment_; }
    static std::uint64_t nextPhrase(const ChoirEngine& e) { return e.nextPhrase_; }
    static std::int32_t chordChanges(const ChoirEngine& e) { return e.chordChanges_; }
    static double expectedPos(const ChoirEngine& e) { return e.expectedPos_; }
    static bool tracking(const ChoirEngine& e) { return e.tracking_; }
    static std::int32_t breathCounter(const ChoirEngine& e) { return e.breathCounter_; }
    // A reference to the live twelve values, so copy the array before trackKey if the test
    // compares old and new.
    static const std::array<float, 12>& pitchClassHistogram(const ChoirEngine& e) { return e.pitchClassHistogram_; }
    // Call and response.
    static std::int64_t answerDelay(const ChoirEngine& e, double x) { return e.answerDelay(x); }
    static std::int64_t nextGridTime(const ChoirEngine& e, std::int64_t t, std::int32_t type) { return e.nextGridTime(t, type); }
    static BeatGrid& beatGrid(ChoirEngine& e) { return e.beatGrid_; }
    static void closeLeadPhrase(ChoirEngine& e, std::int64_t now) { e.closeLeadPhrase(now); }
    static void scheduleAnswers(ChoirEngine& e) { e.scheduleAnswers(); }
    static void scheduleLearnedAnswers(ChoirEngine& e, double v, double d, double r) { e.scheduleLearnedAnswers(v, d, r); }
    static std::int32_t answerPending(const ChoirEngine& e) { return e.answerPending_; }
    static const AnswerPhrase& headAnswer(const ChoirEngine& e) { return e.answers_[static_cast<std::size_t>(e.answerHead_)]; }
    // The answers form a ring of four, counted from the head: k = 0 is the entry headAnswer
    // returns, and with the head at 3, k = 2 gives (3 + 2) % 4 = 1. k must not be negative and is
    // not checked against answerPending.
    static AnswerPhrase& answer(ChoirEngine& e, std::int32_t k) { return e.answers_[static_cast<std::size_t>((e.answerHead_ + k) % 4)]; }
    static std::int64_t& mixedPosition(ChoirEngine& e) { return e.mixedPosition_; }
    // Changes the section only; the time droneReleaseAt reads keeps its old value.
    static void setDroneSection(ChoirEngine& e, std::int32_t s) { e.droneSection_ = s; }
    // Stores the pointer without copying the performance, so the test must keep the object alive
    // for as long as the engine may read it.
    static void setPerformance(ChoirEngine& e, const CapturedPerformance* p) { e.performance_ = p; }
    // MIDI keyboard and step words.
    static void pushEvent(ChoirEngine& e, std::int64_t at, std::uint8_t kind, std::uint8_t note, std::uint8_t velocity)
    {
        // Appends and counts in one step: with eventCount at 2, the event goes to index 2 and the
        // count becomes 3. Events stay in the order they were pushed, and the caller must leave
        // room in the FIFO.
        e.eventFifo_[static_cast<std::size_t>(e.eventCount_++)] = EngineEvent{at, kind, note, velocity};
    }
    static void processMidi(ChoirEngine& e) { e.processMidi(e.stepSettings_); }
    static void scheduleStepWords(ChoirEngine& e) { e.scheduleStepWords(); }
    static std::int32_t heldCount(const ChoirEngine& e) { return e.heldCount_; }
    static std::int32_t syllableIndex(const ChoirEngine& e) { return e.syllableIndex_; }
    static std::int32_t timelineCount(const ChoirEngine& e) { return e.timelineCount_; }
    // Marks are read by position in the timeline; keep i below timelineCount.
    static const StepPhonemeMark& timeline(const ChoirEngine& e, std::int32_t i) { return e.timeline_[static_cast<std::size_t>(i)]; }
    static std::int32_t phonemeCounter(const ChoirEngine& e) { return e.phonemeCounter_; }
    static LeadFrameRing& frameRing(ChoirEngine& e) { return e.frameRing_; }
    static std::int32_t soundingCount(const ChoirEngine& e, int s)
    {
        // The count comes from the engine's identities, so it is available for each section
        // separately, unlike stepSoundingCount.
        return e.identities_.sections[static_cast<std::size_t>(s)].soundingCount;
    }
};

} // namespace torvalune
