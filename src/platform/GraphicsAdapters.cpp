/*
 * Holds one process-wide enumerator behind a mutex and runs it on request, giving an empty list
 * while none is installed.
 */
#include "platform/GraphicsAdapters.h"

#include <mutex>
#include <utility>

namespace torvalune::platform {
namespace {

std::mutex& enumeratorMutex()
{
    static std::mutex mutex;
    return mutex;
}

GraphicsAdapterEnumerator& installedEnumerator()
{
    static GraphicsAdapterEnumerator enumerator;
    return enumerator;
}

} // namespace

std::vector<GraphicsAdapter> enumerateGraphicsAdapters()
{
    GraphicsAdapterEnumerator enumerator;
    {
        const std::lock_guard lock(enumeratorMutex());
        // Copied so that the call runs outside the lock; an enumerator may therefore install
        // another one without deadlocking.
        enumerator = installedEnumerator();
    }
    if (enumerator)
        return enumerator();
    return {};
}

GraphicsAdapterEnumerator setGraphicsAdapterEnumerator(GraphicsAdapterEnumerator enumerator)
{
    const std::lock_guard lock(enumeratorMutex());
    return std::exchange(installedEnumerator(), std::move(enumerator));
}

} // namespace torvalune::platform
