// Times as the program writes them to its files and shows them to people.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace app {

// RFC 3339 at the given UTC offset, with the fraction of the second to the
// nanosecond and its trailing zeros dropped (no fraction when it is zero),
// and "Z" for offset zero: "2024-03-01T13:00:00.25+01:00".
std::string FormatRFC3339(base::Time t, std::chrono::seconds offset);
// The same at this machine's UTC offset for that moment.
std::string FormatRFC3339Local(base::Time t);
// The machine's UTC offset at the moment t (from the time zone rules).
std::chrono::seconds LocalOffset(base::Time t);

// Reads an RFC 3339 date and time ("T" or "t", "Z" or "z" or +hh:mm/-hh:mm,
// an optional fraction of any length, kept to the nanosecond).
base::Result<base::Time> ParseRFC3339(std::string_view text);

// How long before now t was: "just now" under a minute (or in the future),
// "%d min ago" under an hour, "%d hr ago" under a day, "yesterday" under two
// days, else "%d days ago"; all rounded down.
std::string HumanSince(base::Time t, base::Time now);

}  // namespace app
