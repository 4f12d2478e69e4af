#pragma once
// The outside market-data REST API (Tickvane) as every client of it knows it.

namespace qorvex::native {

// The API's public base address, used when TICKVANE_BASE_URL (and, for the
// REST service, TICKVANE_BASE) is not set; every path is appended to it.
inline constexpr const char* kMarketDataDefaultBaseUrl = "https://api.tickvane.com/api";

}  // namespace qorvex::native
