// Stand-in for CATapDescription. An Objective-C class on the target, so a small C++ class here with
// the same method names. Ownership: made with new, released with release() (retain() adds a holder).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFUUID.h>

enum CATapMuteBehavior : long { CATapUnmuted = 0, CATapMuted = 1, CATapMutedWhenTapped = 2 };

class CATapDescription {
 public:
  CATapDescription();
  // processes: an array of CFNumbers, one process object id each (the array is read, not kept).
  static CATapDescription* initStereoGlobalTapButExcludeProcesses(CFArrayRef processes);
  static CATapDescription* initStereoMixdownOfProcesses(CFArrayRef processes);

  void setName(const std::string& name) { name_ = name; }
  const std::string& name() const { return name_; }
  void setPrivate(bool value) { private_ = value; }
  bool isPrivate() const { return private_; }
  void setMuteBehavior(long value) { mute_behavior_ = value; }
  long muteBehavior() const { return mute_behavior_; }
  void setMono(bool value) { mono_ = value; }
  bool isMono() const { return mono_; }
  bool isMixdown() const { return mixdown_; }
  bool isExclusive() const { return exclusive_; }
  const std::vector<AudioObjectID>& processes() const { return processes_; }
  // "XXXXXXXX-XXXX-...": unique per description, the tap's UID once created.
  const std::string& UUIDString() const { return uuid_; }

  void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // Descriptions alive now (for leak checks).
  static long liveCount();

 private:
  ~CATapDescription();
  std::string name_;
  bool private_ = false;
  long mute_behavior_ = CATapUnmuted;
  bool mono_ = false;
  bool mixdown_ = true;
  bool exclusive_ = false;
  std::vector<AudioObjectID> processes_;
  std::string uuid_;
  std::atomic<long> refs_{1};
};
