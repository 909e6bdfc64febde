// How elapsed times are printed on the console: rounded to the millisecond,
// "0s" for zero, "850ms" below a second, otherwise hours and minutes when
// non-zero and seconds with up to three decimals ("1.234s", "2m3.5s",
// "2m0s", "1h0m5s").
#pragma once

#include <chrono>
#include <string>

namespace quorlant::cmd {

std::string durationText(std::chrono::nanoseconds d);

}  // namespace quorlant::cmd
