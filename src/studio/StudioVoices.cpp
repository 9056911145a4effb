#include "studio/StudioVoices.h"

#include "ai/AiPrep.h"
#include "platform/Environment.h"
#include "platform/RegularFile.h"
#include "settings/ProductFolders.h"
#include "studio/StudioJob.h"
#include "studio/render/StudioHelpers.h"

#include <type_traits>

namespace torvalune::studio {

namespace {

constexpr int kVowelFrameSize = 768;
constexpr int kVowelsRead = 3; // the AI preparation reads vowels 0 to 2

// The AI singers stop between chunks when the render's cancel flag is set: the part's AiPrep
// points at StudioProgress::cancel itself.
static_assert(std::is_same_v<decltype(AiPrep::cancel), const decltype(StudioProgress::cancel)*>);

// A pipe or device under a voice file's name would block the worker's open (and then the
// processor's destructor, which joins it), so only a regular file counts.
bool opensForReading(const std::string& path)
{
    return platform::openRegularFile(path) != nullptr;
}

} // namespace

bool StudioVoices::load(const std::string& folder, std::string& error)
{
    if (!contentEncoder.load(folder + "/content.cvw", error))
        return false;
    if (!timbreProfile.load(folder + "/profiles.cvw", error))
        return false;

    if (!aiEditionEnabled())
    {
        note = "this edition sings with the lead's own voice, re-shaped";
        return true;
    }

    const std::string userData = localProductFolder();
    if (present("TORVALUNE_STUDIO_NO_AI"))
        return true;
    const std::string aiFolder = folder + "/ai";
    if (!loadAiSingers(*aiSingers, aiFolder, note))
        return true;

    if (!present("TORVALUNE_STUDIO_NO_CHUNK_CACHE"))
    {
        const auto chosen = platform::environmentVariable("TORVALUNE_STUDIO_CHUNK_CACHE");
        aiSingers->setChunkCache(chosen && !chosen->empty() ? *chosen : userData + "/chunks", kStudioChunkCacheLimit);
    }

    // The model's own failure leaves it empty and changes nothing else.
    if (opensForReading(folder + "/ai/content.mlpackage/Manifest.json"))
    {
        std::string dropped;
        loadContentVec(*contentModel, aiFolder, dropped);
    }

    const std::string vowelsPath = aiFolder + "/vowels.cvw";
    if (opensForReading(vowelsPath))
    {
        std::string dropped;
        if (readVoiceFile(vowels, vowelsPath, dropped))
            vowelIdentity = vowelTableUsable(vowels);
        else
            vowels = VoiceFile{};
    }
    return true;
}

bool StudioVoices::isReady() const noexcept
{
    return contentEncoder.valid && timbreProfile.loaded;
}

bool vowelTableUsable(const VoiceFile& vowels)
{
    if (!vowels.hasTensor("vowels"))
        return false;
    const VoiceTensor& table = vowels.tensor("vowels");
    return table.shape.size() == 3 && table.shape[0] >= kVowelsRead && table.shape[1] >= 1
           && table.shape[2] == kVowelFrameSize;
}

std::string studioVoicesFolder()
{
    if (const auto chosen = platform::environmentVariable("TORVALUNE_STUDIO_VOICES"); chosen && !chosen->empty())
        return *chosen;
    const std::string roaming = roamingProductFolder() + "/Voices";
    if (studioVoicesInstalled(roaming))
        return roaming;
    const std::string common = commonProductFolder() + "/Voices";
    if (studioVoicesInstalled(common))
        return common;
    return roaming;
}

bool studioVoicesInstalled(const std::string& folder)
{
    return opensForReading(folder + "/content.cvw") && opensForReading(folder + "/profiles.cvw");
}

} // namespace torvalune::studio
