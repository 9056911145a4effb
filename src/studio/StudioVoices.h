#pragma once

#include "ai/ContentEncoder.h"
#include "ai/TimbreProfile.h"
#include "ai/VoiceFile.h"

#include <string>

namespace torvalune::studio {

// The voice data every studio render and content encoding needs. One set per process: made
// empty, loaded once by `load` on one thread, then published as std::shared_ptr<const
// StudioVoices> and only read, by any number of threads at once.
class StudioVoices
{
public:
    ContentEncoder contentEncoder;
    TimbreProfile timbreProfile;
    VoiceFile vowels;           // "ai/vowels.cvw" when present
    bool vowelIdentity = false; // "vowels" is [vowels >= 3, rows >= 1, 768]
    std::string note;           // why the AI part is absent, when it is

    StudioVoices() = default;
    StudioVoices(const StudioVoices&) = delete;
    StudioVoices& operator=(const StudioVoices&) = delete;

    // Loads "<folder>/content.cvw", "<folder>/profiles.cvw" and, while the AI edition is on, the
    // AI part under "<folder>/ai". False (with the reader's message in `error`) when one of the
    // first two fails; true otherwise, whatever became of the AI part.
    bool load(const std::string& folder, std::string& error);

    // Content encoder valid and timbre profile loaded.
    bool isReady() const noexcept;
};

// True when the vowels file holds a "vowels" tensor the AI preparation can read: three
// dimensions [V, K, 768] with V >= 3 (it reads vowel 2) and K >= 1 (it takes rows modulo K).
bool vowelTableUsable(const VoiceFile& vowels);

// TORVALUNE_STUDIO_VOICES when set and non-empty; else roamingProductFolder() + "/Voices" when
// installed there, else commonProductFolder() + "/Voices" when installed there, else the roaming
// folder.
std::string studioVoicesFolder();

// Both "<folder>/content.cvw" and "<folder>/profiles.cvw" open for reading (the second tried
// only when the first opens). Nothing is read.
bool studioVoicesInstalled(const std::string& folder);

} // namespace torvalune::studio
