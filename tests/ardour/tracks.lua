-- Run by ardour-lua (Ardour's headless session tool) from check_tracks.sh, which hands over its
-- inputs in the environment (the tool would read a negative number as an option):
-- TORVALUNE_ARDOUR_SESSION (a folder to make), TORVALUNE_ARDOUR_PLUGIN (the plug-in's name),
-- TORVALUNE_ARDOUR_HZ and TORVALUNE_ARDOUR_PEAK_DB (the sine's frequency and peak in dBFS).
-- Makes a session on the running JACK server with a mono and a stereo track, each playing a sine
-- from Ardour's own generator into the plug-in, and prints each track's metered output peak (after
-- the plug-in, before the panner) as "peak <track> <channels> <dBFS>". Fails with a reason.
local folder, plugin_name = os.getenv("TORVALUNE_ARDOUR_SESSION"), os.getenv("TORVALUNE_ARDOUR_PLUGIN")
local hz, peak_db = tonumber(os.getenv("TORVALUNE_ARDOUR_HZ")), tonumber(os.getenv("TORVALUNE_ARDOUR_PEAK_DB"))
assert(folder and plugin_name and hz and peak_db, "the TORVALUNE_ARDOUR_* inputs are not all set")

assert(AudioEngine:set_backend("JACK", "", "") ~= nil, "no JACK backend")
assert(AudioEngine:start(false) == 0, "Ardour could not join the JACK server")
assert(create_session(folder, "tracks", 48000), "no session could be made in " .. folder)

-- Tracks of `channels` inputs with strict I/O (as Ardour makes new tracks). All ports are made
-- before any plug-in loads: a port made while a plug-in is being set up can time out in JACK.
local function new_track(name, channels)
  local list = Session:new_audio_track(channels, channels, nil, 1, name, ARDOUR.PresentationInfo.max_order,
                                       ARDOUR.TrackMode.Normal, true)
  assert(list:size() == 1, "no track " .. name)
  local track = list:front()
  track:set_strict_io(true)
  return track
end

-- Ardour's sine generator, then the plug-in.
local function insert_plugins(track, channels)
  local generator = ARDOUR.LuaAPI.new_luaproc(Session, "SinGen")
  assert(not generator:isnil(), "no sine generator")
  ARDOUR.LuaAPI.set_processor_param(generator, 0, hz)
  ARDOUR.LuaAPI.set_processor_param(generator, 1, peak_db)
  assert(track:add_processor_by_index(generator, 0, nil, true) == 0, "the generator was not inserted")
  local plugin = ARDOUR.LuaAPI.new_plugin(Session, plugin_name, ARDOUR.PluginType.VST3, "")
  assert(not plugin:isnil(), "the plug-in " .. plugin_name .. " is not in Ardour's VST3 cache")
  assert(track:add_processor_by_index(plugin, 1, nil, true) == 0, "the plug-in was not inserted on " .. track:name())
  local insert = plugin:to_plugininsert()
  assert(insert:input_streams():n_audio() == channels, track:name() .. ": the plug-in takes "
         .. insert:input_streams():n_audio() .. " channels")
end

local tracks = { new_track("mono", 1), new_track("stereo", 2) }
insert_plugins(tracks[1], 1)
insert_plugins(tracks[2], 2)
Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)

-- The engine's latency, the plug-ins' start and the meter's rise take a moment: wait up to 20 s
-- for both tracks to sound (a silent track stays silent and fails below), then meter 1.5 s.
local function level(track) return track:peak_meter():meter_level(0, ARDOUR.MeterType.MeterPeak) end
for _ = 1, 200 do
  if level(tracks[1]) > -90 and level(tracks[2]) > -90 then break end
  os.execute("sleep 0.1")
end
os.execute("sleep 0.5")
local peaks = { -math.huge, -math.huge }
for _ = 1, 15 do
  os.execute("sleep 0.1")
  for i, track in ipairs(tracks) do
    peaks[i] = math.max(peaks[i], level(track))
  end
end
for i, track in ipairs(tracks) do
  print(string.format("peak %s %d %.3f", track:name(), track:n_inputs():n_audio(), peaks[i]))
end
Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
close_session()
