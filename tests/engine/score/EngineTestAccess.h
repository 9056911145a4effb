#pragma once

#include "engine/core/ChoirEngine.h"

#include <initializer_list>

namespace torvalune {

// Reaches the step's private scheduling calls and state so the tests can drive them one by one.
struct EngineTestAccess
{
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
    static SingerVoice& voice(ChoirEngine& e, std::int32_t slot) { return e.voices_[static_cast<std::size_t>(slot)]; }
    static std::int32_t& slotNote(ChoirEngine& e, std::int32_t slot) { return e.slotNote_[static_cast<std::size_t>(slot)]; }
    static PartNotes& currentNotes(ChoirEngine& e) { return e.currentNotes_; }
    static void setLastPhoneme(ChoirEngine& e, std::uint8_t p, float level)
    {
        e.lastPhoneme_ = p;
        e.lastPhonemeLevel_ = level;
    }
    static std::int32_t soundingCount(const ChoirEngine& e, int s)
    {
        return e.identities_.sections[static_cast<std::size_t>(s)].soundingCount;
    }
};

} // namespace torvalune
