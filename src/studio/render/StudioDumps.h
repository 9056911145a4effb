#pragma once

#include "ai/TimbreProfile.h"
#include "studio/StudioPart.h"

#include <string>
#include <vector>

namespace torvalune {
struct PhraseCache;
}

namespace torvalune::studio {

// "guide_%02d.wav" of a slot.
std::string guideFileName(int slot);

// parts.json's text: the render rate, the f0 grid and one line per part (slot, guide file,
// singer name, kind, tract, f0 per grid frame), numbers as a default output stream writes them.
std::string partsJson(const std::vector<StudioPart>& parts, const std::vector<ProfileSinger>& singers,
                      double sampleRate);

// The dump after the singer choice: creates `folder` with its parents (throws
// std::filesystem::filesystem_error when it cannot), writes parts.json and, unless partsOnly,
// every part's guide as a float WAV at the render's rate. Files that cannot be written are
// skipped.
void writeStudioDump(const std::string& folder, bool partsOnly, const std::vector<StudioPart>& parts,
                     const std::vector<ProfileSinger>& singers, const PhraseCache& guides, double sampleRate);

// The preview dump of a streamed render: every part's slot of the studio cache as
// "<folder>/slot_%02d.wav" (float, mono, the render's rate); the folder is created with its
// parents (throws when it cannot). Files that cannot be written are skipped.
void writePreviewDump(const std::string& folder, const std::vector<StudioPart>& parts, const PhraseCache& cache,
                      double sampleRate);

} // namespace torvalune::studio
