// Version texts, Unicode trimming and lowercasing.
#include <gtest/gtest.h>

#include "src/vpio_mic/os_version.h"
#include "src/vpio_mic/text_rules.h"

namespace tovali::vpio_mic {
namespace {

TEST(VersionText, MajorBeforeTheFirstDot) {
  struct Case {
    const char* text;
    uint32_t major;
  };
  for (Case c : {Case{"13.6.1", 13}, Case{"14.0", 14}, Case{"15", 15}, Case{"+15.1", 15}, Case{"026.1", 26},
                 Case{"4294967295", 4294967295u}, Case{"4294967296", 0}, Case{"", 0}, Case{".1", 0}, Case{"+", 0},
                 Case{"-14", 0}, Case{"14a.1", 0}, Case{" 14", 0}, Case{"abc", 0}, Case{"1\xff", 0}}) {
    EXPECT_EQ(major_of_version_text(c.text), c.major) << c.text;
  }
}

TEST(LabelFolding, TrimsUnicodeWhiteSpaceAndLowercasesFully) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (Case c : {Case{"  USB Microphone \t\n", "usb microphone"},
                 Case{"\xC2\xA0\xE3\x80\x80MacBook\xE2\x80\x83", "macbook"},    // no-break, ideographic, em spaces
                 Case{"\x0B\xC2\x85Mic\x0C", "mic"},                            // vertical tab, next line, form feed
                 Case{"\xC3\x84RGER \xC3\x9C", "\xC3\xA4rger \xC3\xBC"},        // ÄRGER Ü
                 Case{"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ: final sigma
                 Case{"\xC4\xB0", "i\xCC\x87"},                                 // İ: two code points
                 Case{"   ", ""}, Case{"", ""}}) {
    EXPECT_EQ(fold_label(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tovali::vpio_mic
