// loadBankJson over a bank folder made from the input: the bank.json text before the first NUL
// byte, and the bytes after it as the unit file "x.wav". The folder also holds "a.wav" (a pulse
// train at 200 Hz, 8 kHz, 800 samples) and "s.wav" (a 16-bit stereo noise), so that seeds
// reach the unit finishing.

#include "banks/BankChecks.h"
#include "banks/BankJsonLoader.h"
#include "settings/dsp/WavFile.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

const std::filesystem::path& bankFolder()
{
    static const std::filesystem::path folder = [] {
        const std::filesystem::path path = torvalune::fuzz::scratchFolder() / "bank";
        std::filesystem::create_directories(path);
        std::vector<float> pulses(800, -0.02f);
        for (std::size_t i = 0; i < pulses.size(); i += 40)
            pulses[i] = 0.6f;
        torvalune::writeWavMono((path / "a.wav").string(), pulses, 8000.0);
        std::vector<float> noise(400);
        std::uint32_t state = 1;
        for (float& v : noise)
        {
            state = state * 1664525u + 1013904223u;
            v = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
        }
        torvalune::writeWavFloat((path / "s.wav").string(), {noise, noise}, 16000.0);
        return path;
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace torvalune;
    const auto [json, wav] = fuzz::splitAtNul(data, size);
    const std::filesystem::path& folder = bankFolder();
    fuzz::writeFile(folder / "bank.json", json);
    fuzz::writeFile(folder / "x.wav", wav);

    std::string error;
    const std::unique_ptr<SingerSourceBank> bank = loadBankJson(folder.string(), error, {});
    if (bank == nullptr)
    {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    fuzz::checkBank(*bank);
    return 0;
}
