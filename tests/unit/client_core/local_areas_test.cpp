// Local request areas: only registered buffers are walked, each by one request at a time.
#include <gtest/gtest.h>

#include <cstdint>

#include "client/core/local_areas.h"

namespace kovenet::client {
namespace {

TEST(LocalAreas, ABusyAreaIsNotClaimedAgainNorReleasedUnderItsRequest)
{
    uint8_t buffer[64] = {};
    const uintptr_t address = reinterpret_cast<uintptr_t>(buffer);
    std::vector<LocalArea> areas{LocalArea{buffer, sizeof buffer, false}};

    size_t size = 0;
    ASSERT_TRUE(LocalAreaClaim(areas, address, &size));
    EXPECT_EQ(size, sizeof buffer);
    // A second message naming the same area while the first is walking it: refused, and the
    // size the first one holds stays the real one.
    size_t again = 0;
    EXPECT_FALSE(LocalAreaClaim(areas, address, &again));
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(areas[0].size, sizeof buffer);
    EXPECT_FALSE(LocalAreaRemove(areas, buffer));  // the sender waits while it is busy

    LocalAreaRelease(areas, address);
    ASSERT_TRUE(LocalAreaClaim(areas, address, &size));
    EXPECT_EQ(size, sizeof buffer);
    LocalAreaRelease(areas, address);
    EXPECT_TRUE(LocalAreaRemove(areas, buffer));
    EXPECT_TRUE(areas.empty());
    EXPECT_FALSE(LocalAreaClaim(areas, address, &size));  // no longer ours
    EXPECT_FALSE(LocalAreaClaim(areas, address + 1, &size));
}

}  // namespace
}  // namespace kovenet::client
