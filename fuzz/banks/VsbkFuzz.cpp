// loadVsbkBank over a folder made from the input: manifest.json before the first NUL byte, the
// bytes after it as units.bin.

#include "banks/BankChecks.h"
#include "banks/VsbkBankLoader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace torvalune;
    const auto [manifest, bin] = fuzz::splitAtNul(data, size);
    const std::filesystem::path folder = fuzz::scratchFolder() / "voice";
    fuzz::writeFile(folder / "manifest.json", manifest);
    fuzz::writeFile(folder / "units.bin", bin);

    SingerSourceBank bank;
    std::string error;
    if (!loadVsbkBank(bank, folder.string(), 1, "voice", error))
    {
        FUZZ_CHECK(!error.empty());
        FUZZ_CHECK(bank.singers.empty());
        return 0;
    }
    FUZZ_CHECK(bank.singers.size() == 1);
    FUZZ_CHECK(bank.singers[0].sampled);
    for (const SingerSource& singer : bank.singers)
        fuzz::checkUnits(singer.units);
    return 0;
}
