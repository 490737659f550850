#pragma once
// CommandLine: the options given on the command line, parsed against the option table.
//
// Syntax: --name value or --name=value; a boolean given as --name alone is true, so
// "--live false" leaves "false" as a stray argument and only --live=false turns it off.
// Words that are not options are kept in Rest() and otherwise ignored; "--" ends the options.
// No option has a one-letter form: a single-dash word is an error, except "-" (a plain word)
// and -h (help).

#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/option_table.h"

namespace kiv::config {

// Why parsing stopped: a wrong option (message holds the text) or a request for help.
struct CommandLineStop {
  bool help = false;
  std::string message;
};

class CommandLine {
 public:
  // Parses the words after the program name. On failure the result says why; writing the
  // message and the usage text is the caller's business.
  static std::expected<CommandLine, CommandLineStop> Parse(std::span<const std::string> words);

  // The value of the option called name if it was given (the last one wins); null otherwise.
  const OptionValue* Given(std::string_view name) const;
  const std::vector<std::string>& Rest() const { return rest_; }

 private:
  std::map<std::string, OptionValue, std::less<>> given_;
  std::vector<std::string> rest_;
};

// The usage text: "Usage of <program>:" and one line per option in alphabetical order, help
// texts in one column, non-zero defaults appended.
std::string UsageText(std::string_view program);

// Converts an option's text to its type; the error is the conversion's own text.
std::expected<OptionValue, base::Error> ParseOptionValue(OptionType type, std::string_view text);

}  // namespace kiv::config
