/*
 * Runs a voice-processing (echo-cancelling) microphone on macOS. A VoiceProcessingIO audio unit is
 * set up for input only, with mono 32-bit float output on bus 1. Its input callback renders each
 * slice into a scratch buffer and sends a copy down a block channel, and a separate emit thread
 * drains the receiving end. A SessionCell holds at most one running session under its mutex:
 * starting swaps the new session in and tears down whatever was there, and stopping takes the
 * session out. Teardown raises the stop flag, stops and disposes of the unit, drops the input
 * context to close the channel, then joins the thread.
 */
#include "src/vpio_mic/vpio_mic.h"

#include <pthread.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "base/output_line.h"
#include "src/vpio_mic/device_choice.h"
#include "src/vpio_mic/os_version.h"
#include "src/vpio_mic/vpio_emit.h"

namespace tovali::vpio_mic {
namespace {

// Handed to the thread starter for each session's emit thread, and set directly on the thread
// where the platform is not macOS.
constexpr char kEmitThreadName[] = "vpio-mic-emit";

// Shortest decimal form; whole numbers without a fractional part.
std::string rate_text(double rate) {
  // to_chars with a format but no precision writes the shortest fixed text that reads back to the
  // same double, so 48000.0 becomes "48000" and 44100.5 stays "44100.5"; 400 bytes holds the
  // longest fixed form of any finite double.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, rate, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Builds error texts such as "EnableAGC failed: -50", carrying the raw OSStatus.
std::string failed(const char* label, OSStatus status) {
  return std::string(label) + " failed: " + std::to_string(status);
}

// The value is passed by address with its own size, so this helper fits only properties whose data
// is a 32-bit integer.
Result<void> set_unit_property_u32(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                                   AudioUnitElement element, UInt32 value, const char* label) {
  const OSStatus st = AudioUnitSetProperty(unit, property, scope, element, &value, sizeof value);
  if (st != 0) return err(failed(label, st));
  return ok();
}

Result<void> set_ducking_config(AudioUnit unit, const char* label) {
  // Advanced ducking off and the lowest ducking level, so other audio playing on the system is
  // lowered as little as the unit allows while it captures.
  const AUVoiceIOOtherAudioDuckingConfiguration config{false, kAUVoiceIOOtherAudioDuckingLevelMin};
  const OSStatus st = AudioUnitSetProperty(unit, kAUVoiceIOProperty_OtherAudioDuckingConfiguration,
                                           kAudioUnitScope_Global, 0, &config, sizeof config);
  if (st != 0) return err(failed(label, st));
  return ok();
}

// Sets the unit up: input and output on, the device, the input format read back and given to the
// capture side, gain control, ducking and the input callback. Answers the input rate; on an error
// the caller disposes of the unit.
Result<double> configure_vpio_unit(AudioUnit unit, AudioObjectID device, VpioInputContext* context) {
  // Element 1 is the input bus; a failure here is only logged, and setup goes on.
  if (auto r = set_unit_property_u32(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, 1,
                                     "EnableIO(input)");
      !r.ok())
    write_line(stderr, "[VPIO] " + r.error() + " (non-fatal: input is on by default)\n");
  // Element 0 is the output bus; switching it off makes the unit capture-only, and unlike the
  // input switch a failure here aborts setup.
  if (auto r = set_unit_property_u32(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, 0,
                                     "EnableIO(output)");
      !r.ok())
    return std::move(r).take_error();
  // The device is set on the input element, so capture comes from the chosen device.
  if (auto r = set_unit_property_u32(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, device,
                                     "CurrentDevice(input bus)");
      !r.ok())
    return std::move(r).take_error();

  AudioStreamBasicDescription format{};
  UInt32 size = sizeof format;
  // Reads the format the unit presents on the output side of bus 1 to learn the hardware rate; the
  // test !(rate > 0) also rejects a NaN rate, not only zero or a negative one.
  const OSStatus read =
      AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &format, &size);
  const double rate = format.mSampleRate;
  if (read != 0 || !(rate > 0))
    return err("StreamFormat read failed: " + std::to_string(read) + " (rate " + rate_text(rate) + ")");

  // Only the rate is kept from the format read back: one packed float32 channel, 4 bytes per frame
  // and per packet, which matches the float scratch buffer the callback renders into.
  AudioStreamBasicDescription mono{};
  mono.mSampleRate = rate;
  mono.mFormatID = kAudioFormatLinearPCM;
  mono.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  mono.mBytesPerPacket = 4;
  mono.mFramesPerPacket = 1;
  mono.mBytesPerFrame = 4;
  mono.mChannelsPerFrame = 1;
  mono.mBitsPerChannel = 32;
  if (OSStatus st =
          AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &mono, sizeof mono);
      st != 0)
    return err(failed("StreamFormat(bus1 out)", st));

  // Gain control is required; unlike ducking, a failure here ends setup.
  if (auto r = set_unit_property_u32(unit, kAUVoiceIOProperty_VoiceProcessingEnableAGC, kAudioUnitScope_Global, 0, 1,
                                     "EnableAGC");
      !r.ok())
    return std::move(r).take_error();
  // Ducking is tried here and again after start; a failure at this point is only logged.
  if (auto r = set_ducking_config(unit, "OtherAudioDuckingConfiguration"); !r.ok())
    write_line(stderr, "[VPIO] ducking config not applied (non-fatal): " + r.error() + "\n");
  // Caps a slice at kScratchFrames, the size the scratch buffer starts at, so the callback should
  // not normally need to grow it.
  if (auto r = set_unit_property_u32(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                                     kScratchFrames, "MaximumFramesPerSlice");
      !r.ok())
    return std::move(r).take_error();

  // The context pointer is what the callback receives; it must stay valid as long as the unit can
  // call back, which is why teardown disposes of the unit before freeing it.
  const AURenderCallbackStruct callback{vpio_input_callback, context};
  if (OSStatus st = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0,
                                         &callback, sizeof callback);
      st != 0)
    return err(failed("SetInputCallback", st));
  // Becomes in_rate for the emit thread and the start message.
  return rate;
}

}  // namespace

SessionCell::SessionCell() = default;

// Runs when the last owner of the cell lets go. A stored session's unit is not stopped, so the
// thread is detached (destroying a joinable std::thread would call std::terminate) and the context
// is released rather than freed while callbacks may still use it.
SessionCell::~SessionCell() {
  if (!session) return;
  // The unit keeps calling back into its context until the process ends: neither is freed.
  if (session->emit_thread.joinable()) session->emit_thread.detach();
  (void)session->input_context.release();
}

OSStatus vpio_input_callback(void* context, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time,
                             UInt32 /*bus*/, UInt32 frames, AudioBufferList* /*data*/) {
  // The pointer registered as the callback's context in configure_vpio_unit.
  auto* ctx = static_cast<VpioInputContext*>(context);
  // Grows only when a request is larger than the buffer, for example 8192 frames against the first
  // 4096; the buffer never shrinks.
  if (ctx->scratch.size() < frames) ctx->scratch.resize(frames, 0.0f);
  // The unit's own list argument is not used: one mono buffer pointing at scratch, frames * 4
  // bytes long, is built on each call.
  AudioBufferList list;
  list.mNumberBuffers = 1;
  list.mBuffers[0].mNumberChannels = 1;
  list.mBuffers[0].mDataByteSize = frames * static_cast<UInt32>(sizeof(float));
  list.mBuffers[0].mData = ctx->scratch.data();
  // Pulls the processed input from bus 1 into scratch; on an error that status goes back to the
  // unit and nothing is sent.
  const OSStatus st = AudioUnitRender(ctx->unit, flags, time, 1, frames, &list);
  if (st != 0) return st;
  // Copies only the first frames samples, since scratch may be longer, and it must be copied
  // because scratch is overwritten on the next call.
  ctx->sender.send(SampleBlock::copy_of(std::span<const float>(ctx->scratch.data(), frames)));
  return 0;
}

Result<void> start_vpio_session(shell::App& app, const std::optional<std::string>& device_label,
                                const std::shared_ptr<SessionCell>& cell, const VpioServices& services) {
  // Checked before anything is stopped, so on an older system a session already running is left
  // alone.
  const uint32_t major = read_os_major_version();
  if (major < 14) return err("VPIO mic requires macOS 14+ (ducking control); running " + std::to_string(major));

  // Stops the current session first so two units never capture at once. If another start stores a
  // session in the meantime, the exchange below still tears that one down.
  stop_vpio_session(cell);

  auto ids = system_device_ids();
  if (!ids.ok()) return std::move(ids).take_error();
  const auto candidates = input_devices_with_names(*ids);
  auto device = choose_input_device(candidates, device_label);
  if (!device.ok()) return std::move(device).take_error();

  // The sender goes into the callback's context and the receiver to the emit thread; closing the
  // sender is what ends the channel.
  auto channel = make_block_channel();
  if (!channel.ok()) return std::move(channel).take_error();
  auto [sender, receiver] = std::move(*channel);

  // Finds the system's voice-processing I/O unit; a missing component or a null instance is
  // reported as an error.
  const AudioComponentDescription desc{kAudioUnitType_Output, kAudioUnitSubType_VoiceProcessingIO,
                                       kAudioUnitManufacturer_Apple, 0, 0};
  AudioComponent component = AudioComponentFindNext(nullptr, &desc);
  if (!component) return err("VoiceProcessingIO component not found");
  AudioComponentInstance unit = nullptr;
  if (OSStatus st = AudioComponentInstanceNew(component, &unit); st != 0 || unit == nullptr)
    return err("AudioComponentInstanceNew failed: " + std::to_string(st));

  // Heap-allocated so its address, given to the unit as the callback context, stays fixed for the
  // unit's life.
  auto context = std::make_unique<VpioInputContext>();
  context->sender = std::move(sender);
  context->scratch.assign(kScratchFrames, 0.0f);
  context->unit = unit;

  // From here on a failure disposes of the unit before its context goes.
  auto fail = [&](std::string text, bool stop, bool uninitialize) -> Result<void> {
    if (stop) AudioOutputUnitStop(unit);
    if (uninitialize) AudioUnitUninitialize(unit);
    AudioComponentInstanceDispose(unit);
    context.reset();
    receiver.reset();
    return err(std::move(text));
  };

  auto rate = configure_vpio_unit(unit, *device, context.get());
  if (!rate.ok()) return fail(rate.error(), false, false);
  const double in_rate = *rate;
  if (OSStatus st = AudioUnitInitialize(unit); st != 0)
    return fail("AudioUnitInitialize failed: " + std::to_string(st), false, false);
  if (OSStatus st = AudioOutputUnitStart(unit); st != 0)
    return fail("AudioOutputUnitStart failed: " + std::to_string(st), false, true);

  // A second ducking attempt once the unit runs; its outcome is only logged, and the start still
  // succeeds.
  if (auto r = set_ducking_config(unit, "OtherAudioDuckingConfiguration(post-start)"); r.ok())
    write_line(stderr, "[VPIO] ducking config asserted post-start (level=min)\n");
  else
    write_line(stderr, "[VPIO] ERROR: ducking config FAILED post-start too \xe2\x80\x94 system audio will duck hard: " +
                           r.error() + "\n");

  auto session = std::make_unique<VpioSession>();
  // Shared between the session and the emit loop; teardown sets it to ask the loop to finish.
  session->stop_flag = std::make_shared<std::atomic<bool>>(false);
  // Shared with the thread's body only because a body must be copyable; the thread owns it.
  auto emit_context = std::make_shared<VpioEmitContext>();
  emit_context->receiver = std::move(receiver);
  emit_context->app = &app;
  emit_context->stop_flag = session->stop_flag;
  emit_context->in_rate = in_rate;
  // The body holds a copy of emit_context, and the loop moves the context out of it once the
  // thread runs.
  auto thread =
      services.start_emit_thread(kEmitThreadName, [emit_context] { vpio_emit_loop(std::move(*emit_context)); });
  emit_context.reset();  // with no thread, the receiving end goes here
  // The unit is already running here, so it is both stopped and uninitialized before disposal.
  if (!thread) return fail("worker spawn failed: " + thread.error(), true, true);
  session->emit_thread = std::move(*thread);
#ifndef __APPLE__
  // The thread also names itself, but only once it runs; here the name is there when the start answers.
  pthread_setname_np(session->emit_thread.native_handle(), kEmitThreadName);
#endif
  // The session is complete before it is published, so a concurrent stop never sees it half built.
  session->unit = unit;
  session->input_context = std::move(context);

  std::unique_ptr<VpioSession> previous;
  {
    std::lock_guard lock(cell->mu);
    // Only the swap happens under the mutex; the previous session is torn down outside the lock
    // because joining its thread can block.
    previous = std::exchange(cell->session, std::move(session));
  }
  if (previous) teardown_vpio_session(std::move(previous));

  write_line(stdout, "[VPIO] mic capture started (device " + std::to_string(*device) + ", in_rate " +
                         rate_text(in_rate) + ")\n");
  return ok();
}

void stop_vpio_session(const std::shared_ptr<SessionCell>& cell) {
  std::unique_ptr<VpioSession> session;
  {
    std::lock_guard lock(cell->mu);
    session = std::move(cell->session);
  }
  if (session) teardown_vpio_session(std::move(session));
}

void teardown_vpio_session(std::unique_ptr<VpioSession> session) {
  // Set before the unit stops so the emit loop can see the stop request.
  session->stop_flag->store(true, std::memory_order_release);
  AudioOutputUnitStop(session->unit);
  AudioUnitUninitialize(session->unit);
  AudioComponentInstanceDispose(session->unit);                      // no callback runs after this
  session->input_context.reset();                                    // disconnects the channel
  if (session->emit_thread.joinable()) session->emit_thread.join();  // queued blocks are still emitted first
  // Drops the session's share of the flag once the thread has been joined.
  session->stop_flag.reset();
}

Result<void> vpio_mic_start(shell::App& app, VpioMicState& state, const std::optional<std::string>& device_label) {
  // A local copy of the shared pointer keeps the cell alive for the whole call.
  const std::shared_ptr<SessionCell> cell = state.session;
  return start_vpio_session(app, device_label, cell, state.services);
}

Result<void> vpio_mic_stop(VpioMicState& state) {
  const std::shared_ptr<SessionCell> cell = state.session;
  // Always answers ok: with no session stored, stopping does nothing.
  stop_vpio_session(cell);
  return ok();
}

}  // namespace tovali::vpio_mic
