/*
 * Copies positions, room bounds and one voice's spatial readings from the engine's own objects
 * into plain snapshot records; both functions overwrite only their own fields and leave the rest
 * of the record as it was.
 */
#include "engine/handoff/StageSnapshot.h"

#include "engine/stage/StageAcoustics.h"

namespace torvalune {

void snapshotStage(StageSnapshot& snapshot, const StageAcoustics& stage) noexcept
{
    snapshot.reverbTime = stage.geometry.reverbTime;
    snapshot.mainArray = {stage.mainArray.x, stage.mainArray.y, stage.mainArray.z};
    snapshot.roomPair = {stage.roomPair.x, stage.roomPair.y, stage.roomPair.z};
    // The snapshot's array sets the count, so the stage must hold at least that many close
    // microphones.
    for (std::size_t j = 0; j < snapshot.closeMics.size(); ++j)
    {
        const MicCapsule& mic = stage.closeMics[j];
        snapshot.closeMics[j] = {mic.x, mic.y, mic.z};
    }
    const RoomGeometry& room = stage.geometry;
    snapshot.roomBounds = {room.xMin, room.xMax, room.yMin, room.yMax, room.ceiling};
}

void snapshotReadings(SingerSnap& singer, const VoiceReadings& readings) noexcept
{
    singer.distanceToMain = readings.distanceToMain;
    singer.distanceToClose = readings.distanceToClose;
    singer.meanMainGain = readings.meanMainGain;
    singer.reflectionLevel = readings.reflectionLevel;
    singer.cutoffHz = readings.cutoffHz;
}

} // namespace torvalune
