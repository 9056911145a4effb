#pragma once

#include "support/ai/VoiceFileBytes.h"

#include <string>
#include <vector>

namespace torvalune::test {

struct ProfileSingerEntry
{
    std::string name;
    std::string kind = "woman"; // "man", "child" or anything else
    float median = 60.0f;
    std::string source;
};

// A profiles.cvw with every tensor the envelope reads: two classes (centroids 0 and 1 in every
// value), one pitch band plus band 0, every count 100, a gently falling envelope per singer
// (singer k 0.1 k higher), a small loudness slope and a loudness reference of -20 dB.
inline std::string fullProfileFileBytes(const std::vector<ProfileSingerEntry>& singers)
{
    const auto s = static_cast<std::int32_t>(singers.size());
    std::vector<float> centroids(2 * 768, 0.0f);
    std::fill(centroids.begin() + 768, centroids.end(), 1.0f);
    std::vector<float> table, classMean, slope, loudRef;
    for (std::int32_t k = 0; k < s; ++k)
    {
        for (int c = 0; c < 2; ++c)
            for (int band = 0; band < 2; ++band)
                for (int j = 0; j < 128; ++j)
                    table.push_back(-1.0f - 0.02f * static_cast<float>(j) + 0.1f * static_cast<float>(k + c));
        for (int c = 0; c < 2; ++c)
            for (int j = 0; j < 128; ++j)
                classMean.push_back(-1.5f - 0.02f * static_cast<float>(j));
        for (int j = 0; j < 128; ++j)
            slope.push_back(0.01f);
        loudRef.push_back(-20.0f);
    }
    std::string meta = "{\"classes\":2,\"pitchN\":1,\"singers\":[";
    for (std::size_t k = 0; k < singers.size(); ++k)
        meta += (k ? "," : "") + std::string("{\"name\":\"") + singers[k].name + "\",\"kind\":\"" + singers[k].kind
                + "\",\"median\":" + std::to_string(singers[k].median) + ",\"source\":\"" + singers[k].source + "\"}";
    meta += "]}";
    return voiceFileBytes({{"centroids", {2, 768}, centroids},
                           {"table", {s, 2, 2, 128}, table},
                           {"counts", {s, 2, 2}, std::vector<float>(static_cast<std::size_t>(s) * 4, 100.0f)},
                           {"class_mean", {s, 2, 128}, classMean},
                           {"slope", {s, 128}, slope},
                           {"loud_ref", {s}, loudRef}},
                          meta);
}

} // namespace torvalune::test
