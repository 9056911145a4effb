/*
 * Finds the folder of voice files and loads them. The content encoder and the timbre profiles are
 * required; the vowel table is an extra that the AI edition reads if it is there. The folder is
 * chosen by opening files, without looking at what they hold.
 */
#include "studio/StudioVoices.h"

#include "platform/Environment.h"
#include "settings/ProductFolders.h"

#include <fstream>

namespace torvalune::studio {

namespace {

constexpr int kVowelFrameSize = 768;
constexpr int kVowelsRead = 3; // the AI preparation reads vowels 0 to 2

bool opensForReading(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return file.is_open();
}

} // namespace

bool StudioVoices::load(const std::string& folder, std::string& error)
{
    // The first failure ends the load with its reason in error; the second file is not tried.
    if (!contentEncoder.load(folder + "/content.cvw", error))
        return false;
    if (!timbreProfile.load(folder + "/profiles.cvw", error))
        return false;

    if (!aiEditionEnabled())
    {
        note = "this edition sings with the lead's own voice, re-shaped";
        return true;
    }

    const std::string aiFolder = folder + "/ai";
    const std::string vowelsPath = aiFolder + "/vowels.cvw";
    if (opensForReading(vowelsPath))
    {
        // A missing or unreadable vowel file does not fail the load: its message is dropped and
        // vowelIdentity stays or becomes false.
        std::string ignored;
        vowelIdentity = readVoiceFile(vowels, vowelsPath, ignored) && vowelTableUsable(vowels);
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
    // The rank is tested first, so the shape is not indexed past its end. A table of 5 x 2 x 768
    // passes, one of 2 x 2 x 768 does not.
    return table.shape.size() == 3 && table.shape[0] >= kVowelsRead && table.shape[1] >= 1
           && table.shape[2] == kVowelFrameSize;
}

std::string studioVoicesFolder()
{
    // A folder set in the environment is taken unchecked, even when the files are not there.
    if (const auto chosen = platform::environmentVariable("TORVALUNE_STUDIO_VOICES"); chosen && !chosen->empty())
        return *chosen;
    const std::string roaming = roamingProductFolder() + "/Voices";
    if (studioVoicesInstalled(roaming))
        return roaming;
    const std::string common = commonProductFolder() + "/Voices";
    if (studioVoicesInstalled(common))
        return common;
    // With nothing installed the roaming folder is still returned, so callers get a path in either
    // case.
    return roaming;
}

bool studioVoicesInstalled(const std::string& folder)
{
    return opensForReading(folder + "/content.cvw") && opensForReading(folder + "/profiles.cvw");
}

} // namespace torvalune::studio
