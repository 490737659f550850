#pragma once
// SubOptions: what kiv-sub connects to and how long it runs, from its command line and the
// environment. Option names and defaults follow kiv's own, so one set of KIV_NATS_* variables
// serves both programs. The password is taken from KIV_NATS_PASSWORD only, never from the
// command line, where every user of the machine could read it.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kiv::sub {

struct SubOptions {
  std::string natsUrl = "nats://127.0.0.1:4222";
  std::string natsCa = "/etc/dro-kiv/ca-chain.cert.pem";  // empty: plain connection
  std::string natsUser;
  std::string natsPassword;
  std::string natsQueue = "requests";
  std::uint64_t count = 0;  // messages to take before exiting; 0: until interrupted
  bool top = false;         // a live view of the subject instead of JSON lines
  bool help = false;
};

// Looks up an environment variable; nullptr when it is not set.
using Getenv = std::function<const char*(const char*)>;

// Parses args (without the program name): "--name=value" or "--name value". An option given
// beats its KIV_ variable, which beats the default; a variable set to the empty text counts as
// unset. Errors carry the text to print before the usage.
std::expected<SubOptions, base::Error> ParseSubOptions(const std::vector<std::string>& args,
                                                       const Getenv& getenv);

// The text printed for --help and after a command-line error.
std::string Usage();

}  // namespace kiv::sub
