// Names and small helpers shared by the parts of the target benchmark.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kqlbench {

using Clock = std::chrono::steady_clock;

// One method target on the bus: the service under test or the echo.
struct Target {
    const char *service;
    const char *path;
    const char *interface;
};

inline constexpr Target kManager = {"com.zarvane.tamrel.kqlmanager",
                                    "/com/zarvane/tamrel/kqlmanager/KQL",
                                    "com.zarvane.tamrel.kqlmanager.KQL"};
inline constexpr Target kEcho = {"com.zarvane.tamrel.kqlecho", "/com/zarvane/tamrel/kqlecho",
                                 "com.zarvane.tamrel.kqlecho"};

// The events the benchmark submits carry these message IDs; the service's
// own notices (archive, export) carry others and are not counted.
inline constexpr const char *kFanMessageID = "FAN0001";
inline constexpr const char *kJobMessageID = "SRV001";
inline constexpr const char *kJobID = "JID_000000000001";

inline double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

inline double millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Median of the values; 0 for none.
double median(std::vector<double> values);

}  // namespace kqlbench
