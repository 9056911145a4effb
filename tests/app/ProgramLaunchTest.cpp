#include "app/TorvaluneStandaloneApp.h"

#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace torvalune {
namespace {

struct TopWindow
{
    std::string id;
    std::string title;
};

// The mapped top-level windows of the display, through the X client beside the tests.
std::vector<TopWindow> topWindows()
{
    juce::ChildProcess tool;
    if (!tool.start(juce::StringArray{TORVALUNE_X11_WINDOW_TOOL, "list"}))
        return {};
    const auto text = tool.readAllProcessOutput().toStdString();
    tool.waitForProcessToFinish(10000);
    std::vector<TopWindow> windows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (const auto space = line.find(' '); space != std::string::npos)
            windows.push_back({line.substr(0, space), line.substr(space + 1)});
    return windows;
}

std::vector<TopWindow> programWindows()
{
    std::vector<TopWindow> found;
    for (auto& w : topWindows())
        if (w.title == "Vornhale Halvestra")
            found.push_back(w);
    return found;
}

bool sendClose(const std::string& id)
{
    juce::ChildProcess tool;
    return tool.start(juce::StringArray{TORVALUNE_X11_WINDOW_TOOL, "close", juce::String(id)}, 0)
           && tool.waitForProcessToFinish(10000) && tool.getExitCode() == 0;
}

// The built program, started twice with a temporary home and no audio device, then closed the
// way a window manager closes a window.
TEST(StandaloneProgram, TwoLaunchesShareOneSettingsFileThatKeepsTheStateAfterAClose)
{
    test::TempFolder root{"torvalune-program"};
    test::ScopedEnvironment environment;
    environment.set("HOME", root.pathFor("home"));
    environment.set("XDG_CONFIG_HOME", root.pathFor("config"));
    environment.set("XDG_DATA_HOME", root.pathFor("home/.local/share"));
    environment.set("XDG_CACHE_HOME", root.pathFor("home/.cache"));
    environment.set("XDG_MUSIC_DIR", root.pathFor("home/Music"));
    // An empty sound configuration: no audio device, whatever the machine has.
    environment.set("ALSA_CONFIG_PATH", root.write("alsa.conf", "").string());
    for (const char* name : {"TORVALUNE_STATUS_FILE", "TORVALUNE_AUTOLOAD_DEMO", "TORVALUNE_AUTOLOAD_FILE",
                             "TORVALUNE_AUTOLOAD_BANK"})
        environment.set(name, std::nullopt);
    std::filesystem::create_directories(root.path() / "home");
    ASSERT_TRUE(programWindows().empty());

    juce::ChildProcess windowManagerAtoms;
    ASSERT_TRUE(windowManagerAtoms.start(juce::StringArray{TORVALUNE_X11_WINDOW_TOOL, "hold"}));
    char ready[6] = {};
    ASSERT_EQ(windowManagerAtoms.readProcessOutput(ready, 5), 5);
    ASSERT_STREQ(ready, "ready");
    struct Kill
    {
        juce::ChildProcess& process;
        ~Kill() { process.kill(); }
    } killAtEnd{windowManagerAtoms};

    std::vector<std::unique_ptr<juce::ChildProcess>> programs;
    for (int i = 0; i < 2; ++i)
    {
        programs.push_back(std::make_unique<juce::ChildProcess>());
        ASSERT_TRUE(programs.back()->start(juce::StringArray{TORVALUNE_STANDALONE_PROGRAM}, 0));
        // One at a time, so each start is seen opening its own window.
        ASSERT_TRUE(test::waitFor([&] { return programWindows().size() == static_cast<std::size_t>(i + 1); },
                                  std::chrono::seconds(120)))
            << "launch " << i;
    }

    // A close that reaches a window before its program listens for it is lost, as it would be for
    // a user: on a busy machine the window manager's close is sent again while the window stays.
    for (const auto& window : programWindows())
        ASSERT_TRUE(sendClose(window.id));
    for (auto& program : programs)
    {
        bool finished = false;
        for (int attempt = 0; attempt < 12 && !finished; ++attempt)
        {
            finished = program->waitForProcessToFinish(5000);
            if (!finished)
                for (const auto& window : programWindows())
                    sendClose(window.id);
        }
        ASSERT_TRUE(finished);
        EXPECT_EQ(program->getExitCode(), 0u);
    }
    EXPECT_TRUE(programWindows().empty());

    // One settings file, at <XDG_CONFIG_HOME>/Vornhale Halvestra/.
    std::vector<std::filesystem::path> settingsFiles;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path()))
        if (entry.path().extension() == ".settings")
            settingsFiles.push_back(entry.path());
    ASSERT_EQ(settingsFiles.size(), 1u);
    EXPECT_EQ(settingsFiles[0], root.path() / "config/Vornhale Halvestra/Vornhale Halvestra.settings");

    const juce::File file(settingsFiles[0].string());
    juce::PropertiesFile saved(file, TorvaluneStandaloneApp::settingsOptions());
    for (const char* key : {"filterState", "shouldMuteInput", "windowX", "windowY"})
        EXPECT_TRUE(saved.containsKey(key)) << key;
    EXPECT_TRUE(saved.getBoolValue("shouldMuteInput", false));
    juce::MemoryBlock state;
    ASSERT_TRUE(state.fromBase64Encoding(saved.getValue("filterState")));
    ASSERT_GE(state.getSize(), 4u);
    EXPECT_EQ(std::string(static_cast<const char*>(state.getData()), 4), "VC2!");
}

// With no display the program says so in one line and ends with a failure status, making no
// window (it used to crash reading a primary display that does not exist).
TEST(StandaloneProgram, WithoutADisplayItSaysSoAndFails)
{
    test::TempFolder root{"torvalune-program-headless"};
    test::ScopedEnvironment environment;
    environment.set("HOME", root.pathFor("home"));
    environment.set("XDG_CONFIG_HOME", root.pathFor("config"));
    environment.set("ALSA_CONFIG_PATH", root.write("alsa.conf", "").string());
    environment.set("DISPLAY", "");
    environment.set("WAYLAND_DISPLAY", std::nullopt);
    std::filesystem::create_directories(root.path() / "home");

    juce::ChildProcess program;
    ASSERT_TRUE(program.start(juce::StringArray{TORVALUNE_STANDALONE_PROGRAM}));
    const auto output = program.readAllProcessOutput().toStdString();
    ASSERT_TRUE(program.waitForProcessToFinish(60000));
    EXPECT_EQ(program.getExitCode(), 1u);
    // A debug build of the framework announces its version first; that line is not the program's.
    std::string said = output;
    if (said.rfind("JUCE v", 0) == 0)
        said.erase(0, said.find('\n') + 1);
    EXPECT_EQ(said, std::string(TorvaluneStandaloneApp::kNoDisplayMessage) + "\n");
}

} // namespace
} // namespace torvalune
