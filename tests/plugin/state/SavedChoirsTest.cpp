/*
 * Saves, lists and loads choirs as XML files in the user's choirs folder, and feeds the reader
 * damaged or hostile text. Most tests make a PluginTestHost first, because the static folder
 * functions work on the home it provides, then go through the processor or write files directly
 * with writeChoir. A choir is known by the name inside its file; the file name is derived from it
 * and serves as the name only when the attribute is missing. Failed saves must leave the folder
 * and the status as they were.
 */
#include "support/PluginTestHost.h"

#include "plugin/state/ChoirFile.h"
#include "settings/ParameterSpec.h"
#include "settings/presets/PresetLibrary.h"

#include <gtest/gtest.h>

#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace torvalune {
namespace {

using test::PluginTestHost;

float plainValue(TorvaluneProcessor& processor, const char* id)
{
    auto* p = processor.getParameters().getParameter(id);
    return p->convertFrom0to1(p->getValue());
}

// Lists files only, not folders, and sorts without regard to case, so expected lists must be
// written in that order.
juce::StringArray fileNames(const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& f : folder.findChildFiles(juce::File::findFiles, false, "*"))
        names.add(f.getFileName());
    names.sort(false);
    return names;
}

// An ASSERT in a helper leaves only the helper, so the calling test goes on after a failure here.
void writeChoir(const juce::String& fileName, const juce::String& xml)
{
    const auto folder = TorvaluneProcessor::choirsFolder();
    ASSERT_TRUE(folder.createDirectory());
    ASSERT_TRUE(folder.getChildFile(fileName).replaceWithText(xml));
}

TEST(SavedChoirs, FolderIsUnderTheRoamingFolder)
{
    PluginTestHost host;
    EXPECT_EQ(TorvaluneProcessor::choirsFolder().getFullPathName(),
              juce::String(host.home().pathFor(".config/Vornhale/Halvestra 2/Choirs")));
    // The listing must cope with a folder that does not exist yet.
    EXPECT_TRUE(TorvaluneProcessor::listSavedChoirs().empty());
}

TEST(SavedChoirs, SaveWritesTheChoirAndLoadBringsItBack)
{
    PluginTestHost host;
    auto& p = host.processor();
    p.applyPreset(5);
    // The file holds the seed as a signed 64-bit number, so this value, two below 2^64, is written
    // as -2 and must come back unchanged. It shows that no bits are lost at the top of the range.
    p.setSeed(0xfffffffffffffffeull);
    p.setSingerOffset(5, 0.25f, -1.5f);
    p.setParameter("leadx", 0.5f);
    ASSERT_TRUE(p.saveChoir("  Evening  "));
    EXPECT_EQ(p.getStatus(), "Saved in MY CHOIRS: Evening");
    EXPECT_EQ(p.getUserChoir(), "Evening");

    const auto file = TorvaluneProcessor::choirsFolder().getChildFile("Evening.xml");
    const auto text = file.loadFileAsString();
    EXPECT_TRUE(text.startsWith("<?xml"));
    EXPECT_TRUE(text.contains("\r\n"));
    const auto xml = juce::XmlDocument::parse(text);
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getTagName(), "HALVESTRA_CHOIR");
    EXPECT_EQ(xml->getAttributeName(0), "name");
    EXPECT_EQ(xml->getStringAttribute("name"), "Evening");
    EXPECT_EQ(xml->getStringAttribute("preset"), "5");
    EXPECT_EQ(xml->getStringAttribute("seed"), "-2");
    // One entry per moved singer, as index, two values and a closing semicolon. Singers at zero
    // are not written.
    EXPECT_EQ(xml->getStringAttribute("singerOffsets"), "5:0.25:-1.5;");
    juce::StringArray ids;
    for (const auto* child : xml->getChildWithTagNameIterator("PARAM"))
        ids.add(child->getStringAttribute("id"));
    // A choir leaves out settings that belong to the song or the session, so loading one does not
    // disturb them.
    for (const auto* left : {"mode", "key", "leadmute", "bypass", "quality", "morph"})
        EXPECT_FALSE(ids.contains(left)) << left;
    EXPECT_TRUE(ids.contains("leadx"));
    EXPECT_TRUE(ids.contains("leady"));
    EXPECT_EQ(ids.size(), static_cast<int>(parameterCount) - 18);
    // Table order, not the tree's sorted order.
    int last = -1;
    for (const auto& id : ids)
    {
        const auto* spec = findParameterSpec(id.toStdString());
        ASSERT_NE(spec, nullptr);
        // The distance of the found entry from the start of the table is its index; strictly
        // rising indexes prove both table order and the absence of duplicates.
        const auto index = static_cast<int>(spec - parameterSpecs().data());
        EXPECT_GT(index, last);
        last = index;
    }

    const auto leadx = plainValue(p, "leadx");
    // Moves preset and seed away first, so the checks below can pass only if loading restores
    // them.
    p.applyPreset(0);
    p.setSeed(1);
    ASSERT_TRUE(p.loadChoir("Evening"));
    EXPECT_EQ(p.getCurrentProgram(), 5);
    EXPECT_EQ(p.getSeed(), 0xfffffffffffffffeull);
    EXPECT_EQ(p.copySingerOffsets()[5], std::make_pair(0.25f, -1.5f));
    EXPECT_EQ(plainValue(p, "leadx"), leadx);
    EXPECT_EQ(p.getUserChoir(), "Evening");
    EXPECT_EQ(p.getStatus(), "Choir: Evening (MY CHOIRS)");
    // Names are matched with case, although the list is sorted without it.
    EXPECT_FALSE(p.loadChoir("evening"));
}

TEST(SavedChoirs, NamesMapToFilesWithoutLosingAChoir)
{
    struct Case
    {
        std::vector<juce::String> saves;
        std::vector<juce::String> files; // the folder afterwards, sorted ignoring case
        std::vector<juce::String> names; // savedChoirNames afterwards
    };
    const juce::String long130 = juce::String::repeatedString("x", 130);
    // Characters unfit for a file name are dropped, and a name with nothing left becomes Choir.
    // "A/B" is stored as AB.xml; "AB" would want the same file but is another choir, so it gets
    // "AB 2.xml". Saving "A/B" again finds its own file and overwrites it. The long name is cut to
    // 128 characters in the file name only and stays whole inside the file.
    const Case cases[] = {
        {{" Mine "}, {"Mine.xml"}, {"Mine"}},
        {{"A/B: \"c\"?"}, {"AB c.xml"}, {"A/B: \"c\"?"}},
        {{"///"}, {"Choir.xml"}, {"///"}},
        {{"A/B", "AB"}, {"AB 2.xml", "AB.xml"}, {"A/B", "AB"}},
        {{"A/B", "AB", "A/B"}, {"AB 2.xml", "AB.xml"}, {"A/B", "AB"}},
        {{"Mine", "Mine"}, {"Mine.xml"}, {"Mine"}},
        {{long130}, {juce::String::repeatedString("x", 128) + ".xml"}, {long130}},
    };
    for (const auto& c : cases)
    {
        PluginTestHost host;
        for (const auto& name : c.saves)
            EXPECT_TRUE(host.processor().saveChoir(name)) << name;
        const auto files = fileNames(TorvaluneProcessor::choirsFolder());
        EXPECT_EQ(files, juce::StringArray(c.files.data(), static_cast<int>(c.files.size())))
            << files.joinIntoString("|");
        const auto names = TorvaluneProcessor::savedChoirNames();
        EXPECT_EQ(names, juce::StringArray(c.names.data(), static_cast<int>(c.names.size())))
            << names.joinIntoString("|");
    }
    PluginTestHost host;
    EXPECT_FALSE(host.processor().saveChoir("   "));
    // A blank name is refused before the folder is created.
    EXPECT_FALSE(TorvaluneProcessor::choirsFolder().exists());
}

TEST(SavedChoirs, SavingANameAnOlderFileCarriesReplacesThatFile)
{
    PluginTestHost host;
    // The save has to find this file by the name inside it, since its file name gives no hint.
    // Leaving it in place would give two files for one choir.
    writeChoir("old file.xml", "<HALVESTRA_CHOIR name=\"Mine\" preset=\"2\"/>");
    ASSERT_TRUE(host.processor().saveChoir("Mine"));
    EXPECT_EQ(fileNames(TorvaluneProcessor::choirsFolder()), juce::StringArray("Mine.xml"));
    EXPECT_EQ(TorvaluneProcessor::savedChoirNames(), juce::StringArray("Mine"));
}

TEST(SavedChoirs, HandEditedFilesLoadWhatTheyCan)
{
    PluginTestHost host;
    auto& p = host.processor();
    const auto* choirParam = "leadx";
    // Extension and tag are accepted in any case, and the preset is read leniently: blanks and a
    // plus sign are skipped and reading stops at the first letter, giving 4.
    writeChoir("lower.XML", "<halvestra_choir name=\"Lower\" preset=\" +4xyz\" seed=\"12\"/>");
    writeChoir("bare.xml", "<HALVESTRA_CHOIR/>");
    // Of the singer offsets only the last survives: 120 is no valid singer, "2:1" has too few
    // parts, "4:1:1:1" too many, and singer 6 has a nan. A bad entry costs only itself, not the
    // whole list. Unknown parameter ids are passed over in the same way.
    writeChoir("odd.xml",
               "<HALVESTRA_CHOIR name=\"Odd\" preset=\"3\" variation=\"99\" singerOffsets=\"120:1:1;2:1;4:1:1:1;6:0.5:nan;7:0.5:0.25;\">"
               "<param id=\"leadx\" value=\"0.75\"/><PARAM id=\"nope\" value=\"1\"/>"
               "<PARAM id=\"mode\" value=\"1\"/><PARAM id=\"leady\" value=\"nan\"/>"
               "<PARAM id=\"drylevel\" value=\"1e30\"/></HALVESTRA_CHOIR>");
    // From here on come entries the list must leave out: a foreign tag, text that is not XML, a
    // hidden file, another extension, a folder and a pipe. Opening a pipe that has no writer would
    // normally block.
    writeChoir("other.xml", "<SOMETHING name=\"Other\"/>");
    writeChoir("broken.xml", "HALVESTRA_CHOIR name=Broken");
    writeChoir(".hidden.xml", "<HALVESTRA_CHOIR name=\"Hidden\"/>");
    writeChoir("notes.txt", "<HALVESTRA_CHOIR name=\"Text\"/>");
    ASSERT_TRUE(TorvaluneProcessor::choirsFolder().getChildFile("sub.xml").createDirectory());
    // A pipe is skipped at once: the list is made on the message thread.
    ASSERT_EQ(::mkfifo(TorvaluneProcessor::choirsFolder().getChildFile("pipe.xml").getFullPathName().toRawUTF8(), 0600), 0);
    // The file without a name attribute is listed under its file name without the extension.
    EXPECT_EQ(TorvaluneProcessor::savedChoirNames(), juce::StringArray("bare", "Lower", "Odd"))
        << TorvaluneProcessor::savedChoirNames().joinIntoString("|");

    // The bare file has no seed, so this one must survive loading, while a missing preset means
    // preset 0 with that preset's own variation.
    p.setSeed(99);
    ASSERT_TRUE(p.loadChoir("bare"));
    EXPECT_EQ(p.getCurrentProgram(), 0);
    EXPECT_EQ(p.getHarmonyVariation(), presetAt(0).variantIndex);
    EXPECT_EQ(p.getSeed(), 99u);

    ASSERT_TRUE(p.loadChoir("Lower"));
    EXPECT_EQ(p.getCurrentProgram(), 4);
    EXPECT_EQ(p.getSeed(), 12u);

    // Read just before loading, since the nan in the file must leave the parameter at the value it
    // has now.
    const auto leady = plainValue(p, "leady");
    ASSERT_TRUE(p.loadChoir("Odd"));
    EXPECT_EQ(p.getCurrentProgram(), 3);
    // Variation 99 is limited to the preset's last one; the outer max covers a preset without
    // variants.
    EXPECT_EQ(p.getHarmonyVariation(), std::max(static_cast<int>(presetAt(3).variants.size()) - 1, 0));
    EXPECT_EQ(plainValue(p, choirParam), 0.75f);
    EXPECT_EQ(plainValue(p, "mode"), 1.0f); // song parameters found in a file are applied
    EXPECT_EQ(plainValue(p, "leady"), leady);
    EXPECT_TRUE(std::isfinite(plainValue(p, "drylevel")));
    const auto offsets = p.copySingerOffsets();
    for (std::size_t i = 0; i < offsets.size(); ++i)
        EXPECT_EQ(offsets[i], i == 7 ? std::make_pair(0.5f, 0.25f) : std::make_pair(0.0f, 0.0f)) << i;
    EXPECT_FALSE(p.loadChoir("Other"));
    EXPECT_FALSE(p.loadChoir("Hidden"));
}

TEST(SavedChoirs, NamesAreDistinctAndInNaturalOrder)
{
    PluginTestHost host;
    writeChoir("a.xml", "<HALVESTRA_CHOIR name=\"Choir 10\"/>");
    writeChoir("b.xml", "<HALVESTRA_CHOIR name=\"choir 9\"/>");
    writeChoir("c.xml", "<HALVESTRA_CHOIR name=\"Choir 10\" preset=\"7\"/>");
    writeChoir("d.xml", "<HALVESTRA_CHOIR name=\"Alto\"/>");
    writeChoir("e.xml", "<HALVESTRA_CHOIR name=\"\"/>");
    // Both files named "Choir 10" give one entry, and 9 comes before 10 because digits compare as
    // numbers. An empty name attribute counts as a name, unlike a missing one.
    EXPECT_EQ(TorvaluneProcessor::savedChoirNames(), juce::StringArray("", "Alto", "choir 9", "Choir 10"));
    // One name in two files: loading takes the first in folder order.
    ASSERT_TRUE(host.processor().loadChoir("Choir 10"));
    // a.xml has no preset and so gives 0; taking c.xml would give 7.
    EXPECT_EQ(host.processor().getCurrentProgram(), 0);
}

TEST(SavedChoirs, ReadOnlyFolderFailsAndKeepsTheOldFile)
{
    // Root ignores the permission bits, so the save would succeed and the test would prove
    // nothing.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    PluginTestHost host;
    auto& p = host.processor();
    ASSERT_TRUE(p.saveChoir("Mine"));
    const auto folder = TorvaluneProcessor::choirsFolder();
    const auto before = folder.getChildFile("Mine.xml").loadFileAsString();
    p.setStatus("status");
    // With a new seed, a save that slipped through would change the file's text and be noticed
    // below.
    p.setSeed(5);
    ASSERT_EQ(::chmod(folder.getFullPathName().toRawUTF8(), 0555), 0);
    EXPECT_FALSE(p.saveChoir("Mine"));
    EXPECT_FALSE(p.saveChoir("New"));
    ::chmod(folder.getFullPathName().toRawUTF8(), 0755);
    // The folder is writable again by now, so a failed check cannot leave a locked folder behind.
    // The single file name also shows that neither attempt left a temporary file.
    EXPECT_EQ(folder.getChildFile("Mine.xml").loadFileAsString(), before);
    EXPECT_EQ(p.getStatus(), "status");
    EXPECT_EQ(fileNames(folder), juce::StringArray("Mine.xml"));
}

TEST(SavedChoirs, UnwritableFolderFailsWithNothingChanged)
{
    // Runs as root too: a file where the folder should be cannot be written into.
    PluginTestHost host;
    auto& p = host.processor();
    const auto folder = TorvaluneProcessor::choirsFolder();
    // The parent has to exist before a plain file can take the folder's place.
    ASSERT_TRUE(folder.getParentDirectory().createDirectory());
    ASSERT_TRUE(folder.replaceWithText("not a folder"));
    p.setStatus("status");
    EXPECT_FALSE(p.saveChoir("Mine"));
    EXPECT_EQ(p.getStatus(), "status");
    EXPECT_EQ(p.getUserChoir(), "");
    EXPECT_EQ(folder.loadFileAsString(), "not a folder");
}

TEST(SavedChoirs, ReaderRefusesDeepAndForeignText)
{
    // Deep nesting must be refused without using up the stack.
    EXPECT_FALSE(readChoirFile(juce::String::repeatedString("<a>", 100000)).has_value());
    EXPECT_FALSE(readChoirFile("").has_value());
    EXPECT_FALSE(readChoirFile("<OTHER/>").has_value());
    const char invalid[] = "<HALVESTRA_CHOIR name=\"\xf0\x9f";
    // The text stops in the middle of a four-byte UTF-8 character. The length is passed without
    // the terminating zero, so the reader has to respect the given end.
    EXPECT_FALSE(readChoirFile(invalid, sizeof invalid - 1).has_value());
    // The entity refers to itself twice, so expanding it would never finish.
    EXPECT_FALSE(readChoirFile("<!DOCTYPE x [<!ENTITY a \"&a;&a;\">]><HALVESTRA_CHOIR name=\"&a;\"/>").has_value());
    // The framework's parser reads past the end of a cut hexadecimal reference.
    for (const char* text : {"<HALVESTRA_CHOIR name=\"a\">&#x", "<HALVESTRA_CHOIR>&#xAB", "<HALVESTRA_CHOIR name=\"&#x",
                             "<HALVESTRA_CHOIR>&#xZ;</HALVESTRA_CHOIR>", "<HALVESTRA_CHOIR>&#;</HALVESTRA_CHOIR>",
                             "<HALVESTRA_CHOIR>&#0;</HALVESTRA_CHOIR>", "<HALVESTRA_CHOIR>&#xD800;</HALVESTRA_CHOIR>",
                             "<HALVESTRA_CHOIR>&#x110000;</HALVESTRA_CHOIR>", "<HALVESTRA_CHOIR>&#1234567890123;</HALVESTRA_CHOIR>",
                             // A processing instruction followed by text inside an element makes it loop for ever.
                             "<H>OI<?xml version=\"1.0\"?>\r\n\rm=\n",
                             "<HALVESTRA_CHOIR name=\"a\" seed=\"1\" name=\"b\"/>",
                             // An unknown entity's text is parsed again as elements, past its end.
                             "<H>&<H>&#xA;", "<HALVESTRA_CHOIR name=\"&a;\"/>", "<HALVESTRA_CHOIR name=\"&amp\"/>",
                             "<HALVESTRA_CHOIR name=\"a & b\"/>", "<HALVESTRA_CHOIR name=\"&AMP;\"/>"})
        EXPECT_FALSE(readChoirFile(text, std::strlen(text)).has_value()) << text;
    // Decimal and hexadecimal references and the five named XML entities are the forms that must
    // work: 38 is the ampersand, and 263A becomes the three bytes e2 98 ba.
    const auto escaped = readChoirFile("<HALVESTRA_CHOIR name=\"A&#38;B&#x263A;&amp;&lt;&gt;&quot;&apos;\"/>");
    ASSERT_TRUE(escaped.has_value());
    EXPECT_EQ(escaped->name, juce::String::fromUTF8("A&B\xe2\x98\xba&<>\"'"));
    const auto choir = readChoirFile("<Halvestra_Choir name=\"x\" seed=\"-1\"/>");
    ASSERT_TRUE(choir.has_value());
    EXPECT_EQ(choir->seed, -1);
    // An absent attribute stays empty instead of becoming 0, so the loader can tell the two apart.
    EXPECT_FALSE(choir->variation.has_value());
}

// A value that names NaN or infinity anywhere, in any case, is dropped even where its digits read
// as a number, in plain ASCII text and in text with other characters.
TEST(SavedChoirs, ReaderDropsValuesNamingNanOrInfinity)
{
    // "1na" stays because it stops short of "nan", and the accented word stays although it is no
    // number. "1e999" names nothing but is too large for a double and becomes infinity. The last
    // literal is split because a hexadecimal escape would otherwise take in the 0 that follows.
    const struct
    {
        const char* value;
        bool kept;
    } cases[] = {{"0.5", true},     {"-2e3", true},    {"1na", true},        {"\xc3\xa9t\xc3\xa9", true},
                 {"nan", false},    {"1NaN", false},   {"-InF", false},      {"0.5 infinity", false},
                 {"1e999", false},  {"nAn2", false},   {"\xc3\xa9" "0inf", false}};
    for (const auto& c : cases)
    {
        const auto text = juce::String::fromUTF8("<HALVESTRA_CHOIR><PARAM id=\"p\" value=\"") + juce::String::fromUTF8(c.value)
                          + "\"/></HALVESTRA_CHOIR>";
        const auto choir = readChoirFile(text);
        ASSERT_TRUE(choir.has_value()) << c.value;
        // Only the parameter is dropped; the choir around it is still read.
        EXPECT_EQ(choir->parameters.size(), c.kept ? 1u : 0u) << c.value;
    }
}

} // namespace
} // namespace torvalune
