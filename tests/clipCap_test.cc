// Clipboard capture: the marker matcher byte by byte, the delivery to the
// clipboard step by step, its failure messages, and the capture limit.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "clipCap.h"
#include "fake_platform.h"

namespace {

using fake::Platform;

// Both markers are nine bytes long, CR LF included, and share their first two bytes. A marker that
// ends up inside the text therefore adds 9 to a count below.
const std::string S = "@-CaP%$\r\n";
const std::string E = "@-Ecp%$\r\n";

std::string wrote(unsigned n) {
    return "\n***** Wrote " + std::to_string(n) + " characters to the clipboard buffer ****\n";
}

class CaptureTest : public ::testing::Test {
  protected:
    // The matcher keeps its state and text outside the fixture, so a capture left open by one test
    // would swallow the next test's bytes. Hence the reset on both sides of a test.
    void SetUp() override {
        fftCaptureReset();
        pf.reset();
    }
    void TearDown() override { fftCaptureReset(); }

    // Runs the bytes through the matcher one at a time and returns what was printed meanwhile. It
    // resets nothing, so a second call goes on from the state the first one left; the checks for a
    // return to idle depend on that.
    std::string feed(const std::string& bytes) {
        ::testing::internal::CaptureStdout();
        for (char b : bytes) fftCaptureCheck(b, 0);
        return ::testing::internal::GetCapturedStdout();
    }

    Platform& pf = Platform::get();
};

struct MatchCase {
    const char* name;
    std::string stream;
    std::string console;
    bool delivered;
    std::string block;  // the clipboard's block after the stream, NUL included
};

void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.name;
}

class CaptureMatchTest : public CaptureTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(CaptureMatchTest, Delivers) {
    const MatchCase& c = GetParam();
    EXPECT_EQ(feed(c.stream), c.console);
    EXPECT_EQ(pf.clipboardHasText(), c.delivered);
    if (c.delivered) {
        EXPECT_EQ(pf.clipboardBlock(), c.block);
    }
    // Holds for both outcomes: a block the clipboard has taken no longer counts as live, and a
    // stream that delivers nothing must not leave one allocated.
    EXPECT_EQ(pf.liveBlocks(), 0u);
}

// Appends the NUL by count, because a "\0" literal would be taken as an empty C string and add
// nothing.
std::string z(const std::string& s) {
    return s + std::string(1, '\0');
}

// After a mismatch the breaking byte is not tried as a new first character. In "@@-CaP%$" the
// second '@' fails against '-', the match starts over, and the '-' that follows is no '@', so the
// marker is missed. An end marker behaves alike: "abc@", the marker and "more" stay text, 4 + 9 +
// 4 = 17 characters. A start marker met while capturing is text too, 1 + 9 + 1 = 11.
INSTANTIATE_TEST_SUITE_P(
    Markers, CaptureMatchTest,
    ::testing::Values(
        MatchCase{"text", S + "abc" + E, wrote(3), true, z("abc")},
        MatchCase{"emptyText", S + E, wrote(0), true, z("")},
        MatchCase{"bytesBeforeTheStartAreNotStored", "noise\r\n" + S + "t" + E, wrote(1), true,
                  z("t")},
        MatchCase{"lineEndsStayAsReceived", S + "line1\r\nline2\n\r" + E, wrote(14), true,
                  z("line1\r\nline2\n\r")},
        MatchCase{"doubledFirstCharacterBreaksTheStart", "@" + S + "abc" + E, "", false, ""},
        MatchCase{"brokenStartIsNotRetriedAtTheBreakingByte", "@-C@-CaP%$\r\nabc" + E, "", false,
                  ""},
        MatchCase{"doubledFirstCharacterBreaksTheEnd", S + "abc@" + E + "more" + E, wrote(17), true,
                  z("abc@" + E + "more")},
        MatchCase{"partialEndMarkerStaysInTheText", S + "x@-Ecq" + "y" + E, wrote(7), true,
                  z("x@-Ecqy")},
        MatchCase{"startMarkerInsideIsText", S + "a" + S + "b" + E, wrote(11), true,
                  z("a" + S + "b")},
        MatchCase{"endMarkerWhileIdleDoesNothing", E + "abc", "", false, ""},
        MatchCase{"markersAreCaseSensitive", "@-cap%$\r\nabc" + E, "", false, ""},
        MatchCase{"markerNeedsItsCrLf", "@-CaP%$\nabc" + E, "", false, ""},
        MatchCase{"secondCaptureStartsEmpty", S + "first" + E + "between" + S + "2nd" + E,
                  wrote(5) + wrote(3), true, z("2nd")},
        MatchCase{"anyByteValueIsText", S + std::string("a\xff\x01", 3) + E, wrote(3), true,
                  z(std::string("a\xff\x01", 3))},
        MatchCase{"unfinishedCaptureDeliversNothing", S + "abc" + "@-Ecp%", "", false, ""}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, DeliveryStepByStep) {
    feed(S + "abc" + E);
    // The memory is allocated and filled before the clipboard is opened. The size 4 is the three
    // text bytes plus the NUL.
    EXPECT_EQ(pf.events(),
              (std::vector<std::string>{"GlobalAlloc 0x2002 4", "GlobalLock", "GlobalUnlock",
                                        "OpenClipboard", "EmptyClipboard", "SetClipboardData 1",
                                        "CloseClipboard"}));
}

TEST_F(CaptureTest, TextWithANulInsideIsCopiedWhole) {
    // The explicit length keeps the inner NUL. A copy that treated the text as a C string would
    // stop after 'a'.
    const std::string text("a\0b", 3);
    EXPECT_EQ(feed(S + text + E), wrote(3));
    EXPECT_EQ(pf.clipboardBlock(), z(text));
}

struct FailureCase {
    fake::ClipStep step;
    unsigned long error;
    std::string message;
    std::vector<std::string> steps;
    // True where the failing step comes before EmptyClipboard, so the earlier contents survive.
    bool clipboardKeepsOld;  // else it is left emptied
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << fake::stepName(c.step);
}

class CaptureFailureTest : public CaptureTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CaptureFailureTest, MessageBlockFreedAndBackToIdle) {
    const FailureCase& c = GetParam();
    pf.setClipboard("old");
    // The failure stays in force for later captures, which is why the second feed below expects
    // the same message again.
    pf.failClipboardStep(c.step, c.error);
    EXPECT_EQ(feed(S + "abc" + E), c.message + wrote(3));
    EXPECT_EQ(pf.events(), c.steps);
    EXPECT_EQ(pf.liveBlocks(), 0u) << "the block the clipboard did not take is freed";
    EXPECT_EQ(pf.clipboardHasText(), c.clipboardKeepsOld);
    if (c.clipboardKeepsOld) {
        EXPECT_EQ(pf.clipboardBlock(), "old");
    }
    // The capture state is idle again: the next start marker begins anew.
    EXPECT_EQ(feed(S + "z" + E), c.message + wrote(1));
}

const std::vector<std::string> kFilled = {"GlobalAlloc 0x2002 4", "GlobalLock", "GlobalUnlock"};

std::vector<std::string> filledThen(std::vector<std::string> more) {
    std::vector<std::string> all = kFilled;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// The clean-up depends on how far the delivery got. A refused open frees the block and closes
// nothing, a refused SetClipboardData frees it and then closes the clipboard, a refused lock frees
// without an unlock, and a refused allocation has nothing to free.
INSTANTIATE_TEST_SUITE_P(
    Clipboard, CaptureFailureTest,
    ::testing::Values(
        FailureCase{fake::ClipStep::OpenClipboard, 5, "\n****** Error opening clipboard = 5\n",
                    filledThen({"OpenClipboard", "GlobalFree"}), true},
        FailureCase{fake::ClipStep::SetClipboardData, 1418,
                    "\n****** Error setting clipboard data = 1418\n",
                    filledThen({"OpenClipboard", "EmptyClipboard", "SetClipboardData 1",
                                "GlobalFree", "CloseClipboard"}),
                    false},
        FailureCase{fake::ClipStep::GlobalAlloc,
                    8,
                    "\n****** Error allocating clipboard memory = 8\n",
                    {"GlobalAlloc 0x2002 4"},
                    true},
        FailureCase{fake::ClipStep::GlobalLock,
                    6,
                    "\n****** Error locking clipboard memory = 6\n",
                    {"GlobalAlloc 0x2002 4", "GlobalLock", "GlobalFree"},
                    true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
        return std::string(fake::stepName(info.param.step));
    });

// A capture longer than the buffer: the excess is dropped, the end marker
// still ends it, and the text is the buffer's size less the marker's.
struct LimitCase {
    std::size_t textLength;
    std::size_t delivered;
};

class CaptureLimitTest : public CaptureTest, public ::testing::WithParamInterface<LimitCase> {};

// The expected byte follows from its position alone, so the check needs no second copy of the
// text.
char textByte(std::size_t i) {
    return static_cast<char>('a' + i % 26);
}

TEST_P(CaptureLimitTest, ExcessDropped) {
    const LimitCase& c = GetParam();
    ::testing::internal::CaptureStdout();
    for (char b : S) fftCaptureCheck(b, 0);
    for (std::size_t i = 0; i < c.textLength; ++i) fftCaptureCheck(textByte(i), 0);
    for (char b : E) fftCaptureCheck(b, 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, wrote(static_cast<unsigned>(c.delivered)));
    const std::string block = pf.clipboardBlock();
    // Fatal, because the loop below indexes the block up to delivered.
    ASSERT_EQ(block.size(), c.delivered + 1);
    // The block's size stands for "no mismatch", as no text index reaches it. The loop stops at
    // the first wrong byte, which gives one failure with its index instead of millions.
    std::size_t firstWrong = block.size();
    for (std::size_t i = 0; i < c.delivered && firstWrong == block.size(); ++i) {
        if (block[i] != textByte(i))
            firstWrong = i;
    }
    EXPECT_EQ(firstWrong, block.size()) << "the text is the first bytes after the start marker";
    EXPECT_EQ(block.back(), '\0');
    // Back to idle with an empty buffer.
    EXPECT_EQ(feed(S + "ok" + E), wrote(2));
    EXPECT_EQ(pf.clipboardBlock(), z("ok"));
}

// With a buffer of 80,000,000 bytes and a nine-byte marker the text limit is 79,999,991. The cases
// fill it exactly, exceed it by one byte, and exceed the whole buffer by five.
INSTANTIATE_TEST_SUITE_P(Limit, CaptureLimitTest,
                         ::testing::Values(LimitCase{79999991, 79999991},
                                           LimitCase{79999992, 79999991},
                                           LimitCase{80000005, 79999991}));

}  // namespace
