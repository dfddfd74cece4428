#include <gtest/gtest.h>

#include "host.h"

namespace {

using simtest::Bytes;
using simtest::Host;

TEST(Smoke, SyncGetAndGetId) {
    Host h(simtest::virtualConfig(0x420));
    ASSERT_EQ(h.openTerminal(), FT_OK);
    ASSERT_TRUE(h.enterLoader());
    EXPECT_EQ(h.inst->bootloaderBaud(), 115200u);
    EXPECT_EQ(h.command(0x00), (Bytes{0x79, 0x0B, 0x22, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x43,
                                      0x63, 0x73, 0x82, 0x92, 0x79}));
    EXPECT_EQ(h.command(0x02), (Bytes{0x79, 0x01, 0x04, 0x20, 0x79}));
}

}  // namespace
