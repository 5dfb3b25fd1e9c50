// The factory, the COM entry points and the properties, through the function table as the server calls them.
#include <cstring>

#include "plugin_fixture.h"

namespace tovali::testing {
namespace {

// Short names for the scopes that are passed to the fixture helpers and written into the property
// addresses below.
constexpr uint32_t kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr uint32_t kInput = kAudioObjectPropertyScopeInput;
constexpr uint32_t kOutput = kAudioObjectPropertyScopeOutput;

// The factory returns the driver only for the plug-in type UUID. Every other UUID, including the
// driver interface and IUnknown, gives null, and so does a null UUID.
TEST_F(PlugInTest, TheFactoryAnswersOneReferenceForThePlugInTypeOnly) {
  auto factory = load_factory();
  EXPECT_EQ(factory(nullptr, kAudioServerPlugInDriverInterfaceUUID), nullptr);
  EXPECT_EQ(factory(nullptr, IUnknownUUID), nullptr);
  EXPECT_EQ(factory(nullptr, nullptr), nullptr);
  // A UUID freshly created from the same bytes is a different object from the constant. A match
  // here shows that the factory compares UUIDs by their bytes rather than by pointer.
  CFUUIDRef same = CFUUIDCreateFromUUIDBytes(nullptr, CFUUIDGetUUIDBytes(kAudioServerPlugInTypeUUID));
  EXPECT_EQ(factory(nullptr, same), driver_) << "equal, not identical, UUIDs match";
  CFRelease(same);
  EXPECT_EQ(factory(nullptr, kAudioServerPlugInTypeUUID), driver_);
  // The reserved slot of the function table stays null, as the COM layout of the interface
  // expects.
  EXPECT_EQ(t_->_reserved, nullptr);
}

TEST_F(PlugInTest, QueryInterfaceAnswersIUnknownAndTheDriverInterface) {
  // Live CF object count before the queries. It is compared again at the end, so that no query
  // leaves an object behind.
  const long live = TovaliCFLiveObjectCount();
  struct Case {
    CFUUIDRef uuid;
    HRESULT status;
    bool gives_driver;
  };
  // A UUID that no interface uses, built from arbitrary bytes. It stands for any unknown
  // interface.
  CFUUIDRef other = CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  for (Case c : {Case{IUnknownUUID, S_OK, true}, Case{kAudioServerPlugInDriverInterfaceUUID, S_OK, true},
                 Case{kAudioServerPlugInTypeUUID, E_NOINTERFACE, false}, Case{other, E_NOINTERFACE, false}}) {
    // The out pointer starts non-null, so a refused query must actively write null into it rather
    // than leave it alone.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(t_->QueryInterface(driver_, CFUUIDGetUUIDBytes(c.uuid), &out), c.status);
    EXPECT_EQ(out, c.gives_driver ? static_cast<void*>(driver_) : nullptr);
  }
  // Pins the numeric value of E_NOINTERFACE, so the cases above cannot pass through a differently
  // defined constant.
  EXPECT_EQ(static_cast<uint32_t>(E_NOINTERFACE), 0x80000004u);
  // A null out pointer is refused with 'nope' rather than E_NOINTERFACE, and so is a self pointer
  // that is not the driver.
  EXPECT_EQ(t_->QueryInterface(driver_, CFUUIDGetUUIDBytes(IUnknownUUID), nullptr), fourcc("nope"));
  void* out = nullptr;
  int not_the_driver = 0;
  EXPECT_EQ(t_->QueryInterface(&not_the_driver, CFUUIDGetUUIDBytes(IUnknownUUID), &out), fourcc("nope"));
  EXPECT_EQ(TovaliCFLiveObjectCount(), live) << "the UUID made from the bytes is released";
}

// AddRef and Release answer 1 whatever has happened before. Five releases in a row still leave the
// driver answering properties, so no count reaches zero and nothing is freed.
TEST_F(PlugInTest, ReferenceCountingCountsNothing) {
  EXPECT_EQ(t_->AddRef(driver_), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t_->Release(driver_), 1u);
  EXPECT_TRUE(has(3, fourcc("lnam")));
  EXPECT_EQ(get_string(3, fourcc("lnam")), "Tovali Virtual Mic");
}

// Initialize accepts an empty host interface. Creating and destroying devices are refused with
// 'unop', while the client, configuration-change and end-of-IO calls all answer 0, even with null
// arguments.
TEST_F(PlugInTest, LifecycleCallsAnswerAsFixed) {
  AudioServerPlugInHostInterface host{};
  EXPECT_EQ(t_->Initialize(driver_, &host), 0);
  AudioObjectID id = 99;
  EXPECT_EQ(t_->CreateDevice(driver_, nullptr, nullptr, &id), fourcc("unop"));
  EXPECT_EQ(t_->DestroyDevice(driver_, 3), fourcc("unop"));
  EXPECT_EQ(t_->AddDeviceClient(driver_, 3, nullptr), 0);
  EXPECT_EQ(t_->RemoveDeviceClient(driver_, 3, nullptr), 0);
  EXPECT_EQ(t_->PerformDeviceConfigurationChange(driver_, 3, 0, nullptr), 0);
  EXPECT_EQ(t_->AbortDeviceConfigurationChange(driver_, 3, 0, nullptr), 0);
  EXPECT_EQ(t_->EndIOOperation(driver_, 3, 0, 0, 0, nullptr), 0);
}

// One row of the four-byte table: the object, the selector as four characters, and the expected
// value.
struct U32Case {
  AudioObjectID object;
  const char* selector;
  uint32_t value;
};

// The 'clas' rows show objects 1 to 4 answering the plug-in, box, device and stream classes.
// Single-entry lists, such as 'ownd' on the plug-in (2) or 'stm#' on the device (4), take the same
// four-byte path as plain values.
TEST_F(PlugInTest, FourByteValuesAndOneEntryLists) {
  const U32Case cases[] = {
      {1, "bcls", fourcc("aobj")},
      {1, "clas", fourcc("aplg")},
      {1, "stdv", 0},
      {1, "ownd", 2},
      {1, "box#", 2},
      {1, "dev#", 3},
      {2, "bcls", fourcc("aobj")},
      {2, "clas", fourcc("abox")},
      {2, "stdv", 1},
      {2, "iden", 0},
      {2, "tran", fourcc("virt")},
      {2, "bhau", 1},
      {2, "bhvi", 0},
      {2, "bhmi", 0},
      {2, "bpro", 0},
      {2, "bxon", 1},
      {2, "bxof", 0},
      {2, "bdv#", 3},
      {3, "bcls", fourcc("aobj")},
      {3, "clas", fourcc("adev")},
      {3, "stdv", 1},
      {3, "ownd", 4},
      {3, "tran", fourcc("virt")},
      {3, "akin", 3},
      {3, "clkd", 0},
      {3, "livn", 1},
      {3, "goin", 0},
      {3, "hidn", 0},
      {3, "ltnc", 0},
      {3, "saft", 0},
      {3, "stm#", 4},
      {3, "ring", 48000},
      {4, "bcls", fourcc("aobj")},
      {4, "clas", fourcc("astr")},
      {4, "stdv", 3},
      {4, "sact", 1},
      {4, "sdir", 1},
      {4, "term", fourcc("micr")},
      {4, "schn", 1},
      {4, "ltnc", 0},
  };
  for (const auto& c : cases) {
    // Names the failing row by object and selector, since a failure inside the loop otherwise does
    // not say which row it came from.
    SCOPED_TRACE(std::to_string(c.object) + " " + c.selector);
    const uint32_t sel = fourcc(c.selector);
    EXPECT_TRUE(has(c.object, sel));
    UInt32 size = 0;
    EXPECT_EQ(size_of(c.object, sel, &size), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(get_u32(c.object, sel), c.value);
    // A three-byte buffer is one byte short of every value here. The call must refuse with '!siz'
    // and reset the written size from 7 to 0.
    uint32_t small = 0;
    UInt32 out = 7;
    EXPECT_EQ(get(c.object, sel, &small, 3, &out), fourcc("!siz"));
    EXPECT_EQ(out, 0u);
  }
}

// Each string property answers an 8-byte size, the width of a CFStringRef on 64-bit targets. The
// empty text for 'rsrc' on the plug-in is still answered as a string.
TEST_F(PlugInTest, StringsAreNewCopiesTheCallerReleases) {
  const long live = TovaliCFLiveObjectCount();
  struct Case {
    AudioObjectID object;
    const char* selector;
    const char* text;
  };
  for (Case c : {Case{1, "lmak", "Corvantide Inc."}, Case{1, "rsrc", ""}, Case{2, "lnam", "Tovali Virtual Mic"},
                 Case{2, "lmak", "Corvantide Inc."}, Case{2, "snum", "00000001"}, Case{2, "fwvn", "1.0"},
                 Case{2, "buid", "TovaliVirtualMic_Box_UID"}, Case{3, "lnam", "Tovali Virtual Mic"},
                 Case{3, "lmak", "Corvantide Inc."}, Case{3, "uid ", "TovaliVirtualMic_UID"},
                 Case{3, "muid", "com.corvantide.tovali.audio.model"}}) {
    const uint32_t sel = fourcc(c.selector);
    EXPECT_EQ(get_string(c.object, sel), c.text) << c.object << " " << c.selector;
    UInt32 size = 0;
    EXPECT_EQ(size_of(c.object, sel, &size), 0);
    EXPECT_EQ(size, 8u);
  }
  // Compared with the count taken before the loop, so the strings fetched in the loop leave no
  // live object behind.
  EXPECT_EQ(TovaliCFLiveObjectCount(), live);
}

TEST_F(PlugInTest, TheDeviceNameNeedsAStringReferenceSizedBuffer) {
  // Filled with 0xAB so that any byte the driver writes shows up.
  unsigned char buf[16];
  std::memset(buf, 0xAB, sizeof buf);
  UInt32 out = 99;
  // Seven bytes is one short of a CFStringRef. The call is refused with '!siz', the size is reset
  // to 0 and the buffer is left untouched.
  EXPECT_EQ(get(3, fourcc("lnam"), buf, 7, &out), fourcc("!siz"));
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(buf[0], 0xAB) << "nothing written";
  // With 16 bytes the driver writes exactly the 8-byte reference and reports 8. It leaves bytes 8
  // to 15 alone, as the last check shows.
  EXPECT_EQ(get(3, fourcc("lnam"), buf, 16, &out), 0);
  EXPECT_EQ(out, 8u);
  CFStringRef s;
  // The reference is copied out with memcpy because the byte buffer has no pointer alignment. It
  // is then released, because the driver handed over a string of its own.
  std::memcpy(&s, buf, sizeof s);
  CFRelease(s);
  EXPECT_EQ(buf[8], 0xAB);
}

// The UID arrives as a CFStringRef qualifier and the answer is the object id. The answer is 0
// unless the UID matches exactly: a different case, a different box spelling, or the box UID sent
// to the device query all give 0. A null UID also gives 0, with status 0.
TEST_F(PlugInTest, UIDTranslationsMatchExactly) {
  struct Case {
    const char* selector;
    CFStringRef uid;
    uint32_t id;
  };
  for (Case c : {Case{"uidd", CFSTR("TovaliVirtualMic_UID"), 3}, Case{"uidb", CFSTR("TovaliVirtualMic_Box_UID"), 2},
                 Case{"uidd", CFSTR("tovalivirtualmic_uid"), 0}, Case{"uidb", CFSTR("TovaliVirtualMic_box_UID"), 0},
                 Case{"uidd", CFSTR("TovaliVirtualMic_Box_UID"), 0}, Case{"uidd", nullptr, 0}}) {
    const uint32_t sel = fourcc(c.selector);
    // 0xFFFF is not an id that any row expects, so a miss must actively write 0.
    uint32_t id = 0xFFFF;
    UInt32 out = 0;
    EXPECT_EQ(get(1, sel, &id, sizeof id, &out, kGlobal, sizeof c.uid, &c.uid), 0);
    EXPECT_EQ(out, 4u);
    EXPECT_EQ(id, c.id) << c.selector;
  }
}

// Each of these is refused with '!siz': a null qualifier pointer, a qualifier of 4 or 0 bytes
// where a CFStringRef needs 8, and a 3-byte output buffer. The size query needs no qualifier and
// answers 4.
TEST_F(PlugInTest, UIDTranslationsRefuseAShortQualifierOrBuffer) {
  CFStringRef uid = CFSTR("TovaliVirtualMic_UID");
  uint32_t id = 0;
  UInt32 out = 9;
  EXPECT_EQ(get(1, fourcc("uidd"), &id, 4, &out, kGlobal, sizeof uid, nullptr), fourcc("!siz"));
  EXPECT_EQ(get(1, fourcc("uidd"), &id, 4, &out, kGlobal, 4, &uid), fourcc("!siz"));
  EXPECT_EQ(get(1, fourcc("uidb"), &id, 4, &out, kGlobal, 0, &uid), fourcc("!siz"));
  EXPECT_EQ(get(1, fourcc("uidd"), &id, 3, &out, kGlobal, sizeof uid, &uid), fourcc("!siz"));
  // After the refusals the written size is 0, down from its starting 9.
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(size_of(1, fourcc("uidd"), &out), 0);
  EXPECT_EQ(out, 4u);
}

// The device publishes 'stm#' in every scope. The list holds stream 4 in the global and input
// scopes and is empty in the output scope.
TEST_F(PlugInTest, TheStreamListDependsOnTheScope) {
  for (uint32_t scope : {kGlobal, kInput, kOutput}) EXPECT_TRUE(has(3, fourcc("stm#"), scope));
  for (uint32_t scope : {kGlobal, kInput}) {
    uint32_t ids[4] = {0, 0, 0, 0};
    UInt32 out = 0;
    EXPECT_EQ(get(3, fourcc("stm#"), ids, sizeof ids, &out, scope), 0);
    EXPECT_EQ(out, 4u);
    EXPECT_EQ(ids[0], 4u);
    // The four-slot buffer receives only one id and a written size of 4, so the remaining slots
    // stay zero.
    EXPECT_EQ(ids[1], 0u) << "only the entries there are";
  }
  // The size starts at 99, so the 0 answered for the output scope must really be written.
  UInt32 size = 99;
  EXPECT_EQ(size_of(3, fourcc("stm#"), &size, kOutput), 0);
  EXPECT_EQ(size, 0u);
  uint32_t ids[2] = {7, 7};
  UInt32 out = 99;
  EXPECT_EQ(get(3, fourcc("stm#"), ids, sizeof ids, &out, kOutput), 0);
  EXPECT_EQ(out, 0u);
  // The sentinel 7s survive: an empty list writes no bytes, even into a buffer that has room.
  EXPECT_EQ(ids[0], 7u);
}

// The box's owned-object list and the device's control list are both empty. Each answers size 0
// and written size 0, and a zero-byte buffer is accepted as well as a large one.
TEST_F(PlugInTest, EmptyListsAnswerSizeZeroWhateverTheBuffer) {
  for (auto [object, selector] : {std::pair<AudioObjectID, uint32_t>{2, fourcc("ownd")}, {3, fourcc("ctrl")}}) {
    UInt32 size = 99;
    EXPECT_EQ(size_of(object, selector, &size), 0);
    EXPECT_EQ(size, 0u);
    unsigned char big[256];
    UInt32 out = 99;
    EXPECT_EQ(get(object, selector, big, sizeof big, &out), 0);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(get(object, selector, big, 0, &out), 0);
  }
}

// The nominal rate is one 8-byte double, 48000. The list of available rates is one 16-byte range
// whose minimum and maximum are both 48000.
TEST_F(PlugInTest, RatesAndFormats) {
  double rate = 0;
  UInt32 out = 0;
  EXPECT_EQ(get(3, fourcc("nsrt"), &rate, sizeof rate, &out), 0);
  EXPECT_EQ(out, 8u);
  EXPECT_EQ(rate, 48000.0);
  AudioValueRange range{};
  EXPECT_EQ(get(3, fourcc("nsr#"), &range, sizeof range, &out), 0);
  EXPECT_EQ(out, 16u);
  EXPECT_EQ(range.mMinimum, 48000.0);
  EXPECT_EQ(range.mMaximum, 48000.0);

  // The virtual and the physical format selectors answer the same 40-byte description. A 39-byte
  // buffer is one byte short and is refused.
  for (const char* sel : {"sfmt", "pft "}) {
    AudioStreamBasicDescription f{};
    EXPECT_EQ(get(4, fourcc(sel), &f, sizeof f, &out), 0);
    EXPECT_EQ(out, 40u);
    EXPECT_EQ(f.mSampleRate, 48000.0);
    EXPECT_EQ(f.mFormatID, fourcc("lpcm"));
    EXPECT_EQ(f.mFormatFlags, 9u);
    EXPECT_EQ(f.mBytesPerPacket, 4u);
    EXPECT_EQ(f.mFramesPerPacket, 1u);
    EXPECT_EQ(f.mBytesPerFrame, 4u);
    EXPECT_EQ(f.mChannelsPerFrame, 1u);
    EXPECT_EQ(f.mBitsPerChannel, 32u);
    EXPECT_EQ(f.mReserved, 0u);
    EXPECT_EQ(get(4, fourcc(sel), &f, 39, &out), fourcc("!siz"));
  }
  // Ranged descriptions are 56 bytes: the 40-byte format followed by a 16-byte rate range pinned
  // to 48000.
  for (const char* sel : {"sfma", "pfta"}) {
    AudioStreamRangedDescription r{};
    EXPECT_EQ(get(4, fourcc(sel), &r, sizeof r, &out), 0);
    EXPECT_EQ(out, 56u);
    EXPECT_EQ(r.mFormat.mFormatID, fourcc("lpcm"));
    EXPECT_EQ(r.mSampleRateRange.mMinimum, 48000.0);
    EXPECT_EQ(r.mSampleRateRange.mMaximum, 48000.0);
  }
}

// Ids 0 and 5 lie outside the tree, and the other rows ask an object for a selector it does not
// publish. Each one answers false to HasProperty and 'who?' to the size, get and set calls.
// IsPropertySettable still returns 0, with settable false.
TEST_F(PlugInTest, ObjectsOutsideTheTreeAndUnpublishedSelectors) {
  struct Case {
    AudioObjectID object;
    uint32_t selector;
  };
  for (Case c : {Case{0, fourcc("lnam")}, Case{5, fourcc("lnam")}, Case{5, fourcc("clas")}, Case{3, fourcc("dflt")},
                 Case{3, fourcc("sflt")}, Case{3, fourcc("fsiz")}, Case{3, fourcc("lmod")}, Case{1, fourcc("piid")},
                 Case{2, fourcc("uid ")}, Case{4, fourcc("lnam")}}) {
    SCOPED_TRACE(c.object);
    AudioObjectPropertyAddress a{c.selector, kGlobal, 0};
    EXPECT_FALSE(t_->HasProperty(driver_, c.object, 0, &a));
    // Starts true, so the false answer must be written.
    Boolean settable = true;
    EXPECT_EQ(t_->IsPropertySettable(driver_, c.object, 0, &a, &settable), 0);
    EXPECT_FALSE(settable);
    UInt32 size = 0;
    EXPECT_EQ(t_->GetPropertyDataSize(driver_, c.object, 0, &a, 0, nullptr, &size), fourcc("who?"));
    uint32_t data = 0;
    EXPECT_EQ(t_->GetPropertyData(driver_, c.object, 0, &a, 0, nullptr, 4, &size, &data), fourcc("who?"));
    EXPECT_EQ(t_->SetPropertyData(driver_, c.object, 0, &a, 0, nullptr, 4, &data), fourcc("who?"));
  }
}

// A null address makes HasProperty answer false. The other calls refuse a null address, size or
// data pointer with 'nope'.
TEST_F(PlugInTest, NullArgumentsAreRefused) {
  AudioObjectPropertyAddress a{fourcc("lnam"), kGlobal, 0};
  UInt32 size = 0;
  uint64_t data = 0;
  Boolean flag = false;
  EXPECT_FALSE(t_->HasProperty(driver_, 3, 0, nullptr));
  EXPECT_EQ(t_->IsPropertySettable(driver_, 3, 0, nullptr, &flag), fourcc("nope"));
  EXPECT_EQ(t_->IsPropertySettable(driver_, 3, 0, &a, nullptr), fourcc("nope"));
  EXPECT_EQ(t_->GetPropertyDataSize(driver_, 3, 0, nullptr, 0, nullptr, &size), fourcc("nope"));
  EXPECT_EQ(t_->GetPropertyDataSize(driver_, 3, 0, &a, 0, nullptr, nullptr), fourcc("nope"));
  EXPECT_EQ(t_->GetPropertyData(driver_, 3, 0, nullptr, 0, nullptr, 8, &size, &data), fourcc("nope"));
  EXPECT_EQ(t_->GetPropertyData(driver_, 3, 0, &a, 0, nullptr, 8, nullptr, &data), fourcc("nope"));
  EXPECT_EQ(t_->GetPropertyData(driver_, 3, 0, &a, 0, nullptr, 8, &size, nullptr), fourcc("nope"));
  EXPECT_EQ(t_->SetPropertyData(driver_, 3, 0, nullptr, 0, nullptr, 8, &data), fourcc("nope"));
}

// Settability depends on both object and selector. The box's 'bxon', 'iden' and 'lnam' and the
// stream's 'sact' are settable, while the same 'lnam' on the device is not. Setting an unsettable
// property answers 'who?'.
TEST_F(PlugInTest, SettablePropertiesAreAcceptedAndIgnored) {
  struct Case {
    AudioObjectID object;
    uint32_t selector;
    bool settable;
  };
  for (Case c : {Case{2, fourcc("bxon"), true}, Case{2, fourcc("iden"), true}, Case{2, fourcc("lnam"), true},
                 Case{4, fourcc("sact"), true}, Case{3, fourcc("lnam"), false}, Case{2, fourcc("lmak"), false},
                 Case{3, fourcc("nsrt"), false}, Case{1, fourcc("lmak"), false}}) {
    AudioObjectPropertyAddress a{c.selector, kGlobal, 0};
    // Starts as the opposite of the expected answer, so the call must write it.
    Boolean settable = !c.settable;
    EXPECT_EQ(t_->IsPropertySettable(driver_, c.object, 0, &a, &settable), 0);
    EXPECT_EQ(bool(settable), c.settable) << c.object;
    uint32_t zero = 0;
    EXPECT_EQ(t_->SetPropertyData(driver_, c.object, 0, &a, 0, nullptr, 4, &zero),
              c.settable ? 0 : int32_t(fourcc("who?")));
  }
  // Settable writes succeed but change nothing. After another name is set here, and zeros were set
  // in the loop, the box still answers its original name, 1 for 'bxon' and 0 for 'iden'.
  AudioObjectPropertyAddress name{fourcc("lnam"), kGlobal, 0};
  CFStringRef other = CFSTR("Someone Else's Mic");
  EXPECT_EQ(t_->SetPropertyData(driver_, 2, 0, &name, 0, nullptr, sizeof other, &other), 0);
  EXPECT_EQ(get_string(2, fourcc("lnam")), "Tovali Virtual Mic");
  EXPECT_EQ(get_u32(2, fourcc("bxon")), 1u);
  EXPECT_EQ(get_u32(2, fourcc("iden")), 0u);
}

}  // namespace
}  // namespace tovali::testing
