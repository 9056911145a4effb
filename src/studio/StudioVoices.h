#pragma once

#include "ai/AiSingers.h"
#include "ai/ContentEncoder.h"
#include "ai/ContentVecModel.h"
#include "ai/TimbreProfile.h"
#include "ai/VoiceFile.h"

#include <cstdint>
#include <memory>
#include <string>

namespace torvalune::studio {

// Size limit of the AI singers' on-disk chunk cache: 6 GiB.
inline constexpr std::uint64_t kStudioChunkCacheLimit = 6442450944ull;

// The voice data every studio render and content encoding needs. One set per process: made
// empty, loaded once by `load` on one thread, then published as std::shared_ptr<const
// StudioVoices> and only read, by any number of threads at once (the AI singers synchronise
// their own run-time state).
class StudioVoices
{
public:
    ContentEncoder contentEncoder;
    TimbreProfile timbreProfile;
    // Always allocated, empty until loaded: callers ask isLoaded(), never for null.
    std::unique_ptr<AiSingers> aiSingers = AiSingers::create();
    std::unique_ptr<ContentVecModel> contentModel = ContentVecModel::create();
    VoiceFile vowels;           // "ai/vowels.cvw" when present
    bool vowelIdentity = false; // "vowels" is [vowels >= 3, rows >= 1, 768]
    std::string note;           // why the AI part is absent, when it is

    StudioVoices() = default;
    StudioVoices(const StudioVoices&) = delete;
    StudioVoices& operator=(const StudioVoices&) = delete;

    // Loads "<folder>/content.cvw", "<folder>/profiles.cvw" and, while the AI edition is on, the
    // AI part under "<folder>/ai": the singers (unless TORVALUNE_STUDIO_NO_AI is present; their
    // error goes to `note` and ends the load), their chunk cache (unless
    // TORVALUNE_STUDIO_NO_CHUNK_CACHE is present; in TORVALUNE_STUDIO_CHUNK_CACHE when that is
    // non-empty, else localProductFolder() + "/chunks"), the content model (only when
    // "ai/content.mlpackage/Manifest.json" opens) and the vowels. False (with the reader's
    // message in `error`) when one of the first two files fails; true otherwise, whatever became
    // of the AI part. Paths are the folder text with the suffixes appended as they are.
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
