/*
 * Instantiates the voice for UnitRenderer once, matching the header's extern declaration.
 */
#include "engine/voice/SingerVoiceImpl.h"

namespace torvalune {

template class BasicSingerVoice<UnitRenderer>;

} // namespace torvalune
