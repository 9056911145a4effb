#include "app/TorvaluneStandaloneApp.h"

#include "platform/Environment.h"
#include "platform/RegularFile.h"
#include "plugin/state/StateText.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <cstdio>

namespace torvalune {

namespace {

const char* const kApplicationName = "Vornhale Halvestra";

// The settings hold the processor's state, whose frames are bounded well below this.
constexpr std::uint64_t kMaxSettingsBytes = std::uint64_t{256} << 20;

// True when the framework's binary properties format begins the text ("PROP", or "CROP"
// compressed): that reader parses no XML of the file itself.
bool isBinarySettings(const std::string& bytes)
{
    return bytes.size() >= 4 && (std::memcmp(bytes.data(), "PROP", 4) == 0 || std::memcmp(bytes.data(), "CROP", 4) == 0);
}

} // namespace

bool TorvaluneStandaloneApp::settingsFileIsRefused(const juce::File& file)
{
    std::uint64_t size = 0;
    platform::OpenFailure failure = platform::OpenFailure::none;
    const auto handle = platform::openRegularFile(file.getFullPathName().toStdString(), &size, &failure);
    if (handle == nullptr)
        return failure == platform::OpenFailure::notRegular;
    if (size > kMaxSettingsBytes)
        return true;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!bytes.empty() && std::fread(bytes.data(), 1, bytes.size(), handle.get()) != bytes.size())
        return true;
    if (isBinarySettings(bytes))
        return false;
    return !juce::CharPointer_UTF8::isValidString(bytes.data(), static_cast<int>(bytes.size()))
           || xmlTextIsRefused(bytes.data(), bytes.size());
}

juce::PropertiesFile* TorvaluneStandaloneApp::checkedUserSettings()
{
    const auto file = appProperties.getStorageParameters().getDefaultFile();
    // Set aside, not deleted: the user's file stays for a look, and the program starts afresh.
    if (settingsFileIsRefused(file))
        file.moveFileTo(file.getSiblingFile(file.getFileName() + ".refused"));
    auto* settings = appProperties.getUserSettings();
    // The one value the window parses as XML (a binary settings file holds it unchecked).
    if (settings != nullptr && xmlTextIsRefused(settings->getValue("audioSetup")))
        settings->removeValue("audioSetup");
    return settings;
}

TorvaluneStandaloneApp::TorvaluneStandaloneApp() { appProperties.setStorageParameters(settingsOptions()); }

TorvaluneStandaloneApp::~TorvaluneStandaloneApp() = default;

juce::PropertiesFile::Options TorvaluneStandaloneApp::settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = kApplicationName;
    options.filenameSuffix = ".settings";
    // An absolute folder: the framework would otherwise read an empty name as ~/.<name>.
    options.folderName = juce::String::fromUTF8(platform::knownFolder(platform::KnownFolder::RoamingAppData).c_str())
                         + "/" + kApplicationName;
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    return options;
}

const juce::String TorvaluneStandaloneApp::getApplicationName() { return kApplicationName; }

const juce::String TorvaluneStandaloneApp::getApplicationVersion() { return "1.0.0"; }

bool TorvaluneStandaloneApp::moreThanOneInstanceAllowed() { return true; }

void TorvaluneStandaloneApp::initialise(const juce::String&)
{
    // Without a display the framework's window would read a primary display that does not exist.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
    {
        std::fprintf(stderr, "%s\n", kNoDisplayMessage);
        setApplicationReturnValue(1);
        quit();
        return;
    }
    // The window makes the holder, which makes the processor, restores its state from the
    // settings and starts the audio device; MIDI inputs open by themselves.
    const auto background = juce::LookAndFeel::getDefaultLookAndFeel().findColour(
        juce::ResizableWindow::backgroundColourId);
    mainWindow.reset();
    mainWindow = std::make_unique<StandaloneWindow>(getApplicationName(), background, checkedUserSettings(),
                                                    false, juce::String(), nullptr,
                                                    juce::Array<juce::StandalonePluginHolder::PluginInOuts>(), true);
    mainWindow->setVisible(true);
}

void TorvaluneStandaloneApp::shutdown()
{
    mainWindow.reset();
    appProperties.saveIfNeeded();
}

void TorvaluneStandaloneApp::anotherInstanceStarted(const juce::String&) {}

void TorvaluneStandaloneApp::systemRequestedQuit()
{
    if (mainWindow != nullptr)
        mainWindow->pluginHolder->savePluginState();
    if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
    {
        juce::Timer::callAfterDelay(kQuitRetryMs, [] {
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        });
    }
    else
        quit();
}

} // namespace torvalune
