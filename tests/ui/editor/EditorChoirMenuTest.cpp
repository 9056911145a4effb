/*
 * Drives the editor's choir menu against a real plugin processor and checks what it lists, what a
 * choice changes and how it follows the host. One combo box carries three kinds of choice, told
 * apart by item id: presets use their index plus 1, saved choirs count up from 10000 and keys from
 * 20000. A test opens the editor, makes a choice or changes the processor directly, then reads the
 * menu tree back as flat entries. Changes made directly on the processor reach the box through an
 * editor tick or an explicit rebuild, so tests run one before checking them.
 */
#include "support/MessagePump.h"
#include "support/PluginTestHost.h"
#include "settings/presets/PresetLibrary.h"
#include "ui/Theme.h"
#include "ui/TorvaluneEditor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace torvalune::test {
namespace {

using ui::TorvaluneEditor;

// A copy of what the tests compare in a menu item. The subMenu pointer is borrowed from the menu
// it was read from, so entries must be read again after anything that may rebuild that menu.
struct Entry
{
    juce::String text;
    int id = 0;
    bool separator = false, ticked = false;
    const juce::PopupMenu* subMenu = nullptr;
    juce::Colour colour;
};

// The entries of one menu level, in order.
std::vector<Entry> entries(const juce::PopupMenu& menu)
{
    std::vector<Entry> out;
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
    {
        const auto& item = it.getItem();
        // Separators are kept as entries of their own, so they count in the positions the tests
        // index by.
        out.push_back({item.text, item.itemID, item.isSeparator, item.isTicked, item.subMenu.get(), item.colour});
    }
    return out;
}

class ChoirMenuFixture : public ::testing::Test
{
protected:
    // Declared before the editor so that it is destroyed after it: the editor is created by this
    // host's processor.
    PluginTestHost host;
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    // Each test calls this itself, before any use of view(), box(), root() or choose(), which
    // dereference the editor. That leaves room to prepare the processor first, as the saved choirs
    // test does.
    void open() { editor.reset(host.processor().createEditor()); }
    TorvaluneEditor& view() { return dynamic_cast<TorvaluneEditor&>(*editor); }
    juce::ComboBox& box() { return view().choirMenuBox(); }
    std::vector<Entry> root() { return entries(*box().getRootMenu()); }
    float parameter(const char* id) { return host.processor().getParameters().getRawParameterValue(id)->load(); }
    void choose(int id)
    {
        // The silent selection keeps the box from notifying anyone, so the direct call below is
        // the one run of the handler and has finished when this returns.
        box().setSelectedId(id, juce::dontSendNotification);
        view().onChoirMenuChange();
    }
};

TEST_F(ChoirMenuFixture, ListsTheCatalogueByCategoryThenTheKeys)
{
    open();
    const auto items = root();
    const auto& library = presetLibrary();
    // The smallest valid menu is one category, the separator and the key entry; the indexing from
    // the end below relies on it.
    ASSERT_GE(items.size(), 3u);
    EXPECT_EQ(items.front().text, presetAt(library.catalogueOrder.front()).category); // no MY CHOIRS
    EXPECT_TRUE(items[items.size() - 2].separator);
    EXPECT_EQ(items.back().text, "KEY: AUTO");

    // Every catalogue preset once, in catalogue order, under its category, with id index + 1.
    std::vector<int> ids;
    // Stops short of the last two entries, the separator and the key submenu.
    for (std::size_t i = 0; i + 2 < items.size(); ++i)
    {
        ASSERT_NE(items[i].subMenu, nullptr) << items[i].text;
        for (const auto& preset : entries(*items[i].subMenu))
        {
            EXPECT_EQ(presetAt(preset.id - 1).name, preset.text);
            EXPECT_EQ(presetAt(preset.id - 1).category, items[i].text);
            ids.push_back(preset.id - 1);
        }
    }
    // Comparing the whole flattened list catches a missing, repeated or misplaced preset, which
    // the per-item checks above would let through.
    EXPECT_EQ(ids, std::vector<int>(library.catalogueOrder.begin(), library.catalogueOrder.end()));

    const auto keys = entries(*items.back().subMenu);
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].text, "AUTO - the key of your vocal");
    EXPECT_EQ(keys[0].id, 20000);
    EXPECT_EQ(keys[0].colour, ui::colour(ui::colours::gold));
    EXPECT_TRUE(keys[1].separator);
    EXPECT_EQ(keys[2].text, "MAJOR");
    EXPECT_EQ(keys[3].text, "MINOR");
    EXPECT_FALSE(keys[2].ticked);
    const auto minor = entries(*keys[3].subMenu);
    ASSERT_EQ(minor.size(), 12u);
    EXPECT_EQ(minor[3].text, "D# MINOR");
    // Key ids are 20001 + 2 * semitone + scale, with 0 for major and 1 for minor: D# is semitone
    // 3, so 20001 + 6 + 1 = 20008.
    EXPECT_EQ(minor[3].id, 20008);

    EXPECT_EQ(box().getSelectedId(), host.processor().getCurrentProgram() + 1);
    EXPECT_EQ(box().getText(), presetAt(host.processor().getCurrentProgram()).name);
}

TEST_F(ChoirMenuFixture, AKeyChoiceSetsScaleBeforeKeyAndKeepsTheChoirShown)
{
    open();
    // Notes the id of each parameter change as it arrives, so the order of the two writes can be
    // checked as well as their final values.
    struct Recorder : juce::AudioProcessorValueTreeState::Listener
    {
        std::vector<juce::String> order;
        void parameterChanged(const juce::String& id, float) override { order.push_back(id); }
    } recorder;
    auto& parameters = host.processor().getParameters();
    parameters.addParameterListener("key", &recorder);
    parameters.addParameterListener("scale", &recorder);
    const int choir = box().getSelectedId();

    choose(20014); // F# minor
    // The recorder is a local that the host outlives, so it must be unregistered before it goes
    // out of scope; doing it here also keeps the later choices out of the recorded order.
    parameters.removeParameterListener("key", &recorder);
    parameters.removeParameterListener("scale", &recorder);
    // With the scale written first, a listener reacting to the key change already finds the
    // matching scale.
    EXPECT_EQ(recorder.order, (std::vector<juce::String>{"scale", "key"}));
    EXPECT_EQ(parameter("scale"), 1.0f);
    // The key parameter keeps 0 for AUTO, so a key is stored as semitone + 1: 20014 - 20001 = 13,
    // which is semitone 6 with remainder 1, giving key 7 and scale 1.
    EXPECT_EQ(parameter("key"), 7.0f);
    // A key id passes through the same box as the choirs, so the handler has to put the choir's
    // selection back.
    EXPECT_EQ(box().getSelectedId(), choir);

    const auto items = root();
    EXPECT_EQ(items.back().text, "KEY: F# MINOR");
    const auto keys = entries(*items.back().subMenu);
    EXPECT_NE(keys[0].colour, ui::colour(ui::colours::gold));
    EXPECT_FALSE(keys[2].ticked);
    EXPECT_TRUE(keys[3].ticked);
    // Gold marks the single current key, while the tick on the parent submenu shows which scale it
    // is in.
    for (const auto& item : entries(*keys[3].subMenu))
        EXPECT_EQ(item.colour == ui::colour(ui::colours::gold), item.id == 20014) << item.text;
    for (const auto& item : entries(*keys[2].subMenu))
        EXPECT_NE(item.colour, ui::colour(ui::colours::gold)) << item.text;

    choose(20001 + 2 * 11); // B major
    EXPECT_EQ(parameter("scale"), 0.0f);
    EXPECT_EQ(parameter("key"), 12.0f);
    EXPECT_EQ(root().back().text, "KEY: B MAJOR");

    choose(20000);
    EXPECT_EQ(parameter("key"), 0.0f);
    EXPECT_EQ(root().back().text, "KEY: AUTO");
    EXPECT_EQ(box().getSelectedId(), choir);
}

TEST_F(ChoirMenuFixture, FollowsTheHostButNeverUnderAnOpenPopup)
{
    open();
    auto& p = host.processor();
    const auto& order = presetLibrary().catalogueOrder;
    // Picks a listed program that differs from the current one, so that following the host shows
    // as a visible change.
    const int other = order.back() == p.getCurrentProgram() ? order.front() : order.back();

    p.setCurrentProgram(other);
    p.setParameter("key", 3.0f);
    box().showPopup();
    ASSERT_TRUE(box().isPopupActive());
    // Both host changes are pending here, yet a tick during an open popup must leave the menu and
    // the selection as they were.
    view().tickForTest();
    EXPECT_EQ(root().back().text, "KEY: AUTO");
    EXPECT_NE(box().getSelectedId(), other + 1);

    box().hidePopup();
    int changes = 0;
    // Counts change notifications from here on, replacing any handler the box held.
    box().onChange = [&] { ++changes; };
    view().tickForTest();
    // Combo box notifications can be posted as messages, so the queue is drained to let a late one
    // reach the counter.
    dispatchPendingMessages();
    EXPECT_EQ(root().back().text, "KEY: D MAJOR");
    EXPECT_EQ(box().getSelectedId(), other + 1);
    // A program change alone reselects without a rebuild.
    ASSERT_GE(order.size(), 2u);
    // Must differ from the program just shown: if that was the first in the order, the second is
    // taken.
    const int third = order.front() == other ? order[1] : order.front();
    p.setCurrentProgram(third);
    view().tickForTest();
    dispatchPendingMessages();
    EXPECT_EQ(box().getSelectedId(), third + 1);
    EXPECT_EQ(changes, 0); // following the host is no choice of the user's
}

TEST_F(ChoirMenuFixture, AProgramTheCatalogueDoesNotListShowsChoose)
{
    const auto& order = presetLibrary().catalogueOrder;
    // Stays -1 until the first preset index absent from the catalogue is found; if there is none,
    // the test is skipped.
    int unlisted = -1;
    for (int i = 0; i < presetCount() && unlisted < 0; ++i)
        if (std::find(order.begin(), order.end(), i) == order.end())
            unlisted = i;
    if (unlisted < 0)
        GTEST_SKIP() << "the catalogue lists every preset";
    open();
    host.processor().setCurrentProgram(unlisted);
    view().tickForTest();
    EXPECT_TRUE(box().getText().isEmpty());
    EXPECT_EQ(box().getTextWhenNothingSelected(), "CHOOSE");
}

TEST_F(ChoirMenuFixture, SavedChoirsComeFirstInNaturalOrderAndLoad)
{
    auto& p = host.processor();
    // Saved before the editor opens, so its first menu already has them. The names cover numeric
    // order, with 2 before 10, and two that differ only in case and must both be kept.
    for (const char* name : {"Choir 10", "choir 2", "Alto", "Choir 2"})
        ASSERT_TRUE(p.saveChoir(name)) << name;
    open();
    const auto items = root();
    ASSERT_EQ(items.front().text, "MY CHOIRS");
    const auto mine = entries(*items.front().subMenu);
    std::vector<juce::String> names;
    for (const auto& item : mine)
    {
        EXPECT_EQ(item.id, 10000 + static_cast<int>(names.size()));
        names.push_back(item.text);
    }
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "Alto");
    // The order between the two case variants is left open; only their place between Alto and
    // Choir 10 is fixed.
    EXPECT_TRUE(names[1].equalsIgnoreCase("choir 2") && names[2].equalsIgnoreCase("choir 2")) << names[1];
    EXPECT_EQ(names[3], "Choir 10");

    choose(10003);
    EXPECT_EQ(p.getUserChoir(), "Choir 10");
    view().tickForTest();
    EXPECT_EQ(box().getSelectedId(), 10003);
    EXPECT_EQ(box().getText(), "Choir 10");
    EXPECT_TRUE(box().getTooltip().startsWith("Choir 10: your choir (MY CHOIRS), made from ")) << box().getTooltip();

    // Four saved choirs take ids 10000 to 10003, so this is one past the end.
    choose(10000 + 4); // an index the list no longer has: nothing happens
    EXPECT_EQ(p.getUserChoir(), "Choir 10");

    const auto& order = presetLibrary().catalogueOrder;
    choose(order.front() + 1);
    view().tickForTest();
    // Choosing a built-in preset also clears the saved choir's name, which otherwise would still
    // decide the selection and tooltip.
    EXPECT_TRUE(p.getUserChoir().isEmpty());
    EXPECT_EQ(box().getSelectedId(), order.front() + 1);
    const auto& preset = presetAt(order.front());
    EXPECT_EQ(box().getTooltip(), juce::String(preset.name) + ": " + preset.description);
}

TEST_F(ChoirMenuFixture, ProposesAFreeNameOrTheLoadedChoirAndSavesFromThePanel)
{
    auto& p = host.processor();
    const int program = p.getCurrentProgram();
    const juce::String base = "MY " + juce::String(presetAt(program).name);
    open();
    EXPECT_EQ(view().proposedChoirName(), base);

    ASSERT_TRUE(p.saveChoir(base + " 2"));
    p.applyPreset(program); // back to the built-in choir: no saved choir loaded
    // The save above went straight to the processor rather than through the panel, so the menu is
    // rebuilt explicitly before a name is proposed.
    view().rebuildChoirMenu();
    EXPECT_EQ(view().proposedChoirName(), base); // only the second is taken

    view().openSavePanel();
    auto& panel = view().saveChoirPanel();
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(panel.nameField().getText(), base);
    panel.submit();
    EXPECT_FALSE(panel.isVisible());
    EXPECT_TRUE(view().listedChoirNames().contains(base)); // the menu was rebuilt after the save
    EXPECT_EQ(root().front().text, "MY CHOIRS");

    p.applyPreset(program);
    // The plain name and the one ending in 2 are now both taken, so the next free number is 3.
    EXPECT_EQ(view().proposedChoirName(), base + " 3");
    ASSERT_TRUE(p.loadChoir(base + " 2"));
    EXPECT_EQ(view().proposedChoirName(), base + " 2"); // taken, but saving again replaces it
}

} // namespace
} // namespace torvalune::test
