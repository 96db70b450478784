// The update record's time stamps.
#include "updates/update_record.h"

#include <gtest/gtest.h>

namespace vornelle {
namespace {

// A stamp survives the trip to text and back, while near misses such as month 13, a missing Z or
// an offset give -1.
TEST(UpdateRecord, TimesRoundTripAndOthersAreRefused) {
  EXPECT_EQ(parseIsoTimeUTC(isoTimeUTC(1796515200)), 1796515200);
  EXPECT_EQ(isoTimeUTC(0), "1970-01-01T00:00:00Z");
  for (const char* text : {"", "2026-12-14", "2026-12-14T18:00:00", "2026-12-14 18:00:00Z",
                           "2026-13-14T18:00:00Z", "2026-12-14T18:00:00+01:00"}) {
    EXPECT_EQ(parseIsoTimeUTC(text), -1) << text;
  }
}

}  // namespace
}  // namespace vornelle
