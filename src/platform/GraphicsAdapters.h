#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace torvalune::platform {

// One graphics adapter as the system's enumeration reports it; its position in the list is its
// enumeration index.
struct GraphicsAdapter
{
    std::string description;           // UTF-8, as the driver words it
    std::uint64_t dedicatedMemory = 0; // bytes of dedicated video memory
    bool software = false;             // a software rasteriser, not hardware
    bool readable = true;              // false when the description could not be read
};

using GraphicsAdapterEnumerator = std::function<std::vector<GraphicsAdapter>()>;

// The machine's graphics adapters in enumeration order. This platform offers no adapter
// enumeration to the AI models, so the built-in enumerator gives an empty list; an installed
// enumerator replaces it. Safe from any thread.
std::vector<GraphicsAdapter> enumerateGraphicsAdapters();

// Installs an enumerator (an empty one restores the built-in) and returns the previous one.
GraphicsAdapterEnumerator setGraphicsAdapterEnumerator(GraphicsAdapterEnumerator enumerator);

} // namespace torvalune::platform
