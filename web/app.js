// Stand-in page: exercises the native commands through the window's IPC object.
(function () {
  "use strict";

  // Each command with the arguments it takes.
  const COMMANDS = {
    get_cursor_position: {},
    set_window_geometry: { x: 100, y: 100, width: 1000, height: 480 },
    get_app_channel: {},
    begin_external_auth: { baseUrl: "https://example.com" },
    open_external_url: { url: "https://example.com" },
    list_audio_devices: {},
    start_audio_capture: { mode: "mic", deviceId: null, source: "mic" },
    stop_audio_capture: { source: "mic" },
    vpio_mic_start: { deviceLabel: null },
    vpio_mic_stop: {},
    virtual_mic_start: {},
    virtual_mic_stop: {},
    virtual_mic_write: { samplesB64: "" },
    virtual_mic_is_installed: {},
    virtual_mic_is_loaded: {},
    virtual_mic_install: {},
    virtual_mic_uninstall: {},
    virtual_mic_diagnose: {},
    virtual_mic_consumer_pos: {},
    active_microphone_consumers: {},
    macos_screen_capture_status: {},
    macos_request_screen_capture: {},
    open_privacy_settings: { name: "microphone" },
  };
  const EVENTS = ["audio-chunk", "vpio-mic-stall", "auth-callback", "deep-link://new-url"];
  const MAX_EVENT_LINES = 200;

  const $ = (id) => document.getElementById(id);
  const ipc = window.__TOVALI_IPC__;

  function show(el, text, isError) {
    el.textContent = text;
    el.classList.toggle("error", !!isError);
  }

  function logEvent(name, payload) {
    const box = $("events");
    const line = new Date().toISOString().slice(11, 23) + " " + name + " " + JSON.stringify(payload);
    box.textContent = (line + "\n" + box.textContent).split("\n").slice(0, MAX_EVENT_LINES).join("\n");
  }

  // Peak of the little-endian 32-bit float samples in a chunk.
  function chunkLevel(samplesB64) {
    const raw = atob(samplesB64 || "");
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    const view = new DataView(bytes.buffer);
    let peak = 0;
    for (let i = 0; i + 4 <= bytes.length; i += 4) peak = Math.max(peak, Math.abs(view.getFloat32(i, true)));
    return Math.min(peak, 1);
  }

  const lastLog = {};
  function onAudioChunk(payload) {
    const meter = $("level-" + payload.source) || $("level-mic");
    meter.value = chunkLevel(payload.samples_b64);
    // Chunks arrive many times a second: log one a second per source.
    const now = Date.now();
    if (!lastLog[payload.source] || now - lastLog[payload.source] > 1000) {
      lastLog[payload.source] = now;
      logEvent("audio-chunk", { source: payload.source, sample_rate: payload.sample_rate, channels: payload.channels });
    }
  }

  const select = $("cmd");
  for (const name of Object.keys(COMMANDS)) select.add(new Option(name, name));
  select.addEventListener("change", () => { $("args").value = JSON.stringify(COMMANDS[select.value]); });
  $("args").value = JSON.stringify(COMMANDS[select.value]);

  if (!ipc) {
    show($("bridge"), "no native bridge: commands are unavailable", true);
    return;
  }

  Promise.all([ipc.invoke("plugin:app|name", {}), ipc.invoke("plugin:app|version", {})]).then(
    ([name, version]) => {
      $("product").textContent = name;
      $("version").textContent = "version " + version;
      document.title = name + " " + version;
    },
    (e) => show($("version"), "version unknown: " + e, true));

  // Listeners receive { event, payload }.
  for (const name of EVENTS) {
    ipc.listen(name, (ev) => (name === "audio-chunk" ? onAudioChunk(ev.payload) : logEvent(name, ev.payload)))
      .catch((e) => logEvent("listen " + name + " failed", String(e)));
  }

  $("call").addEventListener("submit", (ev) => {
    ev.preventDefault();
    let args;
    try {
      args = JSON.parse($("args").value || "{}");
    } catch (e) {
      show($("answer"), "arguments are not JSON: " + e.message, true);
      return;
    }
    const cmd = select.value;
    show($("answer"), cmd + " …");
    ipc.invoke(cmd, args).then(
      (v) => show($("answer"), cmd + " → " + JSON.stringify(v, null, 2)),
      (e) => show($("answer"), cmd + " ✗ " + (typeof e === "string" ? e : JSON.stringify(e)), true));
  });
})();
