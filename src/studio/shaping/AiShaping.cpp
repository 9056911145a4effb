/*
 * Fits AI-sung audio to its guide's sample count and leaves the sound itself unchanged.
 * shapeAiPart takes the length from the part's preparation and hands the work to shapeAiAudio; the
 * breath, dehiss and level functions leave the samples as they are, and the curve and amount
 * functions give zeros.
 */
#include "studio/shaping/AiShaping.h"

#include "studio/shaping/StudioAiPrep.h"

namespace torvalune::studio {

void shapeAiAudio(const std::vector<float>& ai48k, const StudioPart&, const double*, std::size_t, std::uint64_t guideSamples,
                  const SlotFinishParams&, std::vector<float>& reference, std::vector<float>& out, const std::vector<float>*)
{
    reference = ai48k;
    // Longer audio loses its end and shorter audio gains silence: for 48000 guide samples, 47000
    // sung ones get 1000 zeros appended.
    reference.resize(guideSamples, 0.0f);
    out = reference;
}
std::vector<float> shapeAiPart(const StudioPart& part, const StudioAiPrep& prep, std::vector<float> ai48k,
                               const std::vector<float>* extra, bool)
{
    std::vector<float> reference, out;
    // Both buffers come back with prep.guideSamples samples; only the shaped one is returned, and
    // the reference is dropped.
    shapeAiAudio(ai48k, part, prep.guideRms.data(), prep.guideRms.size(), prep.guideSamples, prep.finish, reference, out, extra);
    return out;
}
BreathPassResult breathPass(float*, std::int64_t, const SlotFinishParams&, std::int64_t) { return {}; }
BreathPassResult breathPass(std::vector<float>& audio, const SlotFinishParams& finish, std::int64_t offset)
{
    return breathPass(audio.data(), static_cast<std::int64_t>(audio.size()), finish, offset);
}
std::vector<float> dehiss(const std::vector<float>& audio, double, const std::vector<float>&, int, float) { return audio; }
void matchLevelEnvelope(std::vector<float>&, const double*, std::size_t, double) {}
std::vector<float> envelopeWarpTarget(const std::vector<float>&, const std::vector<float>&, int frames, float)
{
    // The curve holds 128 values per frame, so 3 frames give 384. A negative count becomes 0
    // before the cast, which would otherwise turn it into an enormous size.
    return std::vector<float>(static_cast<std::size_t>(128 * (frames > 0 ? frames : 0)), 0.0f);
}
std::vector<float> spectrumDifference(const std::vector<float>&, const std::vector<float>&, const std::vector<float>&, int frames)
{
    return std::vector<float>(static_cast<std::size_t>(128 * (frames > 0 ? frames : 0)), 0.0f);
}
float finishAmountIn(std::string_view, std::string_view) { return 0.0f; }
float dehissAmountFor(std::string_view) { return 0.0f; }
float airCutAmountFor(std::string_view) { return 0.0f; }

} // namespace torvalune::studio
