/*
 * Finds source bank folders, loads a chosen one on a background thread and hands the result to the
 * engine and to getBank(). setBankFolder() stores the path, marks it pending and wakes the loader
 * thread, whose loop calls loadPendingBanks(). That method takes the bank from a process-wide
 * cache or reads the folder, then publishes it. bankChanged marks a request the loader has not
 * picked up yet, while bankPending stays set until a pass ends, with or without a bank, and no
 * newer request has come in.
 */
#include "plugin/TorvaluneProcessor.h"

#include "banks/BankDirectoryLoader.h"
#include "platform/Environment.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace torvalune {

namespace {

// The last loaded bank of the process, shared by every processor, and the folder one of them is
// loading now (others wait for it rather than read the same folder again).
struct BankCache
{
    std::mutex mutex;
    std::condition_variable changed;
    std::string loading;
    // Changes only together with bank after a successful load, so the two always match.
    std::string folder;
    std::shared_ptr<const SingerSourceBank> bank;
};

BankCache& bankCache()
{
    // Built on first use and kept until the process ends, so the last bank stays in memory even
    // when no processor holds it.
    static BankCache cache;
    return cache;
}

} // namespace

juce::File TorvaluneProcessor::userBanksFolder()
{
    return juce::File(juce::String::fromUTF8(platform::folderVariable("APPDATA").c_str()))
        .getChildFile("Vornhale")
        .getChildFile("Torvalune")
        .getChildFile("Banks");
}

juce::File TorvaluneProcessor::findFirstBankFolder(const juce::File& banksFolder)
{
    if (!banksFolder.isDirectory())
        return {};
    auto children = banksFolder.findChildFiles(juce::File::findDirectories, false);
    // Sorting makes the choice repeatable, and ignoring case puts "alto" before "Zeta", which a
    // plain character comparison would reverse.
    std::sort(children.begin(), children.end(), [](const juce::File& a, const juce::File& b) {
        return a.getFullPathName().compareIgnoreCase(b.getFullPathName()) < 0;
    });
    for (const auto& child : children)
        if (child.getChildFile("bank.json").existsAsFile())
            return child;
    return {};
}

bool TorvaluneProcessor::setBankFolder(const juce::String& folder)
{
    if (folder.isEmpty() || !juce::File(folder).isDirectory())
        return false;
    {
        const juce::ScopedLock lock(jobLock);
        pendingBankFolder = folder;
    }
    {
        // The file says "not ready" before the flag is seen, and no writer can say "ready"
        // in between.
        const std::lock_guard writing(statusWriteLock);
        writeStatusFileHoldingLock(false);
        bankPending.store(true);
        bankChanged.store(true);
    }
    if (bankLoader == nullptr)
        bankLoader = std::make_unique<BankLoader>(*this);
    if (!bankLoader->isThreadRunning())
        bankLoader->startThread(juce::Thread::Priority::low);
    bankLoader->wake();
    return true;
}

juce::String TorvaluneProcessor::getPendingBankFolder() const
{
    const juce::ScopedLock lock(jobLock);
    return pendingBankFolder;
}

// The returned pointer keeps its bank alive after a later load replaces it here.
std::shared_ptr<const SingerSourceBank> TorvaluneProcessor::getBank() const
{
    const juce::ScopedLock lock(stateLock);
    return bank;
}

juce::String TorvaluneProcessor::getBankText() const
{
    const juce::ScopedLock lock(stateLock);
    return bankText;
}

TorvaluneProcessor::BankLoader::BankLoader(TorvaluneProcessor& owner)
    : juce::Thread("Torvalune bank loader"), processor(owner)
{
}

void TorvaluneProcessor::BankLoader::run()
{
    while (!threadShouldExit())
    {
        processor.loadPendingBanks(*this);
        event.wait(500);
    }
}

// Bank loader thread. The cache's mutex is never held together with jobLock or stateLock.
void TorvaluneProcessor::loadPendingBanks(juce::Thread& thread)
{
    if (!bankChanged.load())
        return;
    // Cleared before the path is read: a folder set after this point raises the flag again and
    // gets another turn of the loop.
    bankChanged.store(false);
    auto& cache = bankCache();
    while (!thread.threadShouldExit())
    {
        juce::String path;
        {
            const juce::ScopedLock lock(jobLock);
            path = pendingBankFolder;
        }
        const auto folder = path.toStdString();
        setStatus("Loading source bank " + juce::File(path).getFileName() + "...");

        std::shared_ptr<const SingerSourceBank> loaded;
        bool loadHere = false;
        {
            std::unique_lock lock(cache.mutex);
            // The 100 ms limit lets a waiting thread notice its own exit request. A load of a
            // different folder is not waited for.
            while (cache.loading == folder && !thread.threadShouldExit())
                cache.changed.wait_for(lock, std::chrono::milliseconds(100));
            if (thread.threadShouldExit())
                return;
            // Also reached after waiting: if the other processor's load failed, there is no match
            // and this thread tries the folder itself.
            if (cache.bank == nullptr || cache.folder != folder)
            {
                cache.loading = folder;
                loadHere = true;
            }
            else
            {
                loaded = cache.bank;
            }
        }
        std::string error;
        if (loadHere)
        {
            try
            {
                const auto cancelled = [&thread] { return thread.threadShouldExit(); };
                loaded = readBankFolder ? readBankFolder(folder, error, cancelled)
                                        : loadBankDirectory(folder, error, cancelled);
            }
            catch (const std::exception& e)
            {
                // The exception stops here so that the loading mark is still cleared below;
                // otherwise those waiting for this folder would go on waiting.
                error = e.what();
            }
            {
                const std::lock_guard lock(cache.mutex);
                cache.loading.clear();
                if (loaded != nullptr)
                {
                    cache.bank = loaded;
                    cache.folder = folder;
                }
            }
            cache.changed.notify_all();
        }

        // A failed load leaves the engine, bank, bankText and bankFolder as they were; a cancelled
        // one also shows no message.
        if (loaded == nullptr)
        {
            if (!thread.threadShouldExit())
                setStatus("Bank not loaded: " + juce::String::fromUTF8(error.c_str()));
        }
        else
        {
            {
                const juce::ScopedLock lock(stateLock);
                bankText = juce::String::fromUTF8(loaded->describe().c_str());
                bankFolder = path;
            }
            // Called without stateLock. getBank() returns the new bank only after the engine has
            // received it.
            engine.setBank(loaded);
            {
                const juce::ScopedLock lock(stateLock);
                bank = loaded;
            }
            setStatus("The singers are ready.");
        }
        if (!bankChanged.exchange(false))
            break;
    }
    // Under the status lock, so that a folder set meanwhile keeps its pending mark.
    const std::lock_guard writing(statusWriteLock);
    if (!bankChanged.load())
        bankPending.store(false);
    writeStatusFileHoldingLock(!jobsPending.load());
}

} // namespace torvalune
