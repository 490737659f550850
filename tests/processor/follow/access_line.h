#pragma once
// Numbered Apache log lines for the tests that follow a log through the real program: the
// number comes back as the record's URL, /n/<number>.

#include <string>

namespace kiv::testing {

inline std::string AccessLine(int n) {
  return "192.0.2.1 - - [05/Nov/2019:11:40:08 +0100] \"GET /n/" + std::to_string(n) +
         " HTTP/1.1\" 200 5\n";
}

}  // namespace kiv::testing
