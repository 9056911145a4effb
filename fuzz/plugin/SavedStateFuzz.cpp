// setStateInformation over any bytes, on one processor made once. HOME and the XDG folders point
// at the scratch folder; paths a state names outside it are treated as missing, so an input
// never reads or blocks on the machine's own files. Restoring never throws and always leaves a
// state that saves and restores again.

#include "support/FuzzSupport.h"

#include "plugin/TorvaluneProcessor.h"
#include "settings/ParameterSpec.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

torvalune::TorvaluneProcessor& processor()
{
    static auto* made = [] {
        const auto home = torvalune::fuzz::scratchFolder();
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        ::unsetenv("APPDATA");
        ::unsetenv("LOCALAPPDATA");
        // Kept for the whole process and never torn down: at exit the framework's own statics
        // would already be gone. Both stay reachable, so the leak check does not count them.
        static auto* juce = new juce::ScopedJuceInitialiser_GUI();
        (void)juce;
        auto* p = new torvalune::TorvaluneProcessor();
        const juce::File root(juce::String(home.string()));
        p->restorablePath = [root](const juce::File& f) { return f.isAChildOf(root); };
        return p;
    }();
    return *made;
}

// A restore with an analysis re-arranges on the worker; the state is compared once that has run.
void waitForTheWorker(const torvalune::TorvaluneProcessor& p)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (p.jobsOrBankPending() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace torvalune;
    auto& p = processor();
    p.setStateInformation(data, static_cast<int>(std::min<std::size_t>(size, 1 << 24)));
    waitForTheWorker(p);

    FUZZ_CHECK(p.getCurrentProgram() >= 0 && p.getCurrentProgram() < p.getNumPrograms());
    for (const auto& [x, y] : p.copySingerOffsets())
        FUZZ_CHECK(std::isfinite(x) && std::isfinite(y));
    for (const auto& spec : parameterSpecs())
    {
        auto* parameter = p.getParameters().getParameter(spec.id);
        FUZZ_CHECK(parameter != nullptr && std::isfinite(parameter->getValue()));
    }

    juce::MemoryBlock saved;
    p.getStateInformation(saved);
    FUZZ_CHECK(saved.getSize() > 9);
    p.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    waitForTheWorker(p);
    juce::MemoryBlock again;
    p.getStateInformation(again);
    FUZZ_CHECK(again == saved);
    return 0;
}
