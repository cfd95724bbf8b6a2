#pragma once
// Date-time items: days since 30 December 1899, time of day as the fraction, local time.
#include <chrono>
#include <string>

namespace tavrel {

double NowAsDateTime();
double ToDateTime(std::chrono::system_clock::time_point when);
std::chrono::system_clock::time_point FromDateTime(double days);
// "YYYY-MM-DD HH:MM:SS" in local time, the one format of every log file.
std::string FormatLogTime(std::chrono::system_clock::time_point when);

}  // namespace tavrel
