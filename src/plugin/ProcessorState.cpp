/*
 * Saves and restores the processor's settings as XML, with the program and harmony variation as
 * root attributes beside the parameter tree.
 */
#include "plugin/TorvaluneProcessor.h"

namespace torvalune {

// The host's state: the parameter tree and the program under the root "TORVALUNE", in the
// framework's binary container.
void TorvaluneProcessor::getStateInformation(juce::MemoryBlock& data)
{
    juce::XmlElement root("TORVALUNE");
    root.setAttribute("program", getCurrentProgram());
    root.setAttribute("harmonyVariation", static_cast<int>(harmonyVariation.load()));
    // The root element takes ownership of the released child.
    if (auto tree = parameters.copyState().createXml())
        root.addChildElement(tree.release());
    copyXmlToBinary(root, data);
}

void TorvaluneProcessor::setStateInformation(const void* data, int size)
{
    const auto root = getXmlFromBinary(data, size);
    // Foreign or unreadable data leaves the current state untouched.
    if (root == nullptr || !root->hasTagName("TORVALUNE"))
        return;
    if (const auto* tree = root->getChildByName(parameters.state.getType()))
        parameters.replaceState(juce::ValueTree::fromXml(*tree));
    // A missing program reads as 0, and a number past the end becomes the last program.
    currentProgram.store(std::clamp(root->getIntAttribute("program", 0), 0, getNumPrograms() - 1));
    // State without this attribute keeps the present variation.
    harmonyVariation.store(root->getIntAttribute("harmonyVariation", harmonyVariation.load()));
}

} // namespace torvalune
