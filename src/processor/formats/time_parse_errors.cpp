/*
 * Builds the error texts for times that cannot be read. The texts being read go through
 * base::Quote, while the name of an out-of-range field is inserted as it is, as in "month out of
 * range".
 */
#include "processor/formats/time_parse_errors.h"

#include <fmt/format.h>

#include "base/format.h"

namespace kiv::processor {

std::unexpected<base::Error> CannotParseTime(std::string_view value, std::string_view layout,
                                             std::string_view rest, std::string_view element) {
  return base::Fail(fmt::format("parsing time {} as {}: cannot parse {} as {}", base::Quote(value),
                                base::Quote(layout), base::Quote(rest), base::Quote(element)));
}

std::unexpected<base::Error> TimeOutOfRange(std::string_view value, std::string_view field) {
  return base::Fail(fmt::format("parsing time {}: {} out of range", base::Quote(value), field));
}

std::unexpected<base::Error> TimeExtraText(std::string_view value, std::string_view rest) {
  return base::Fail(
      fmt::format("parsing time {}: extra text: {}", base::Quote(value), base::Quote(rest)));
}

std::unexpected<base::Error> TimeOutsideNanoseconds(std::string_view value) {
  // A signed 64-bit count of nanoseconds reaches about 292 years to either side of 1970, hence the
  // years named here.
  return base::Fail(fmt::format(
      "parsing time {}: outside the range of nanoseconds since 1970 (years 1678 to 2262)",
      base::Quote(value)));
}

}  // namespace kiv::processor
