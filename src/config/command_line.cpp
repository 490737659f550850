/*
 * Turns the words of the command line into typed values and prints the option table as usage text.
 * Parse goes through the words once, looks each name up with FindOption and converts its text with
 * ParseOptionValue; Given then answers from the stored values. The first wrong option or request
 * for help ends parsing, and the values gathered until then are dropped. UsageText works from the
 * table alone and needs no parsed command line.
 */
#include "config/command_line.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/format.h"
#include "config/scalar_text.h"

namespace kiv::config {
namespace {

std::unexpected<CommandLineStop> stopWith(std::string message) {
  return std::unexpected(CommandLineStop{false, std::move(message)});
}

std::unexpected<CommandLineStop> helpRequested() {
  return std::unexpected(CommandLineStop{true, ""});
}

// Decides whether the usage text shows a default: true, 8192 and "eth0" are shown; false, 0, an
// empty text and a zero duration are not.
bool isZero(const OptionValue& value) {
  struct Visitor {
    bool operator()(bool b) const { return !b; }
    bool operator()(std::int64_t i) const { return i == 0; }
    bool operator()(const std::string& s) const { return s.empty(); }
    bool operator()(base::Duration d) const { return d.count() == 0; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace

// Only the boolean, integer and duration conversions can fail; text is taken as it stands, even
// when empty.
std::expected<OptionValue, base::Error> ParseOptionValue(OptionType type, std::string_view text) {
  switch (type) {
    case OptionType::Bool: {
      auto b = ParseBoolText(text);
      if (!b) return std::unexpected(b.error());
      return OptionValue{*b};
    }
    case OptionType::Int: {
      auto i = ParseIntText(text);
      if (!i) return std::unexpected(i.error());
      return OptionValue{*i};
    }
    case OptionType::Duration: {
      auto d = base::ParseDuration(text);
      if (!d) return std::unexpected(d.error());
      return OptionValue{*d};
    }
    case OptionType::Text:
      break;
  }
  return OptionValue{std::string(text)};
}

std::expected<CommandLine, CommandLineStop> CommandLine::Parse(std::span<const std::string> words) {
  CommandLine result;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // The length test also keeps word[1] below within bounds, and lets "-" and an empty word
    // through as plain words.
    if (word.size() < 2 || word[0] != '-') {
      result.rest_.push_back(word);
      continue;
    }
    if (word == "--") {
      // The "--" itself is dropped; what follows is kept unparsed, even words that look like
      // options.
      result.rest_.insert(result.rest_.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                          words.end());
      break;
    }
    if (word[1] != '-') {
      // Only the first letter counts: -hx asks for help, -xh is an unknown -x.
      if (word[1] == 'h') return helpRequested();
      return stopWith(fmt::format("unknown shorthand flag: {} in -{}",
                                  base::Quote(std::string_view(word).substr(1, 1)),
                                  std::string_view(word).substr(1)));
    }

    std::string_view body = std::string_view(word).substr(2);
    // The body has at least one character, since a bare "--" was handled above. This rejects
    // "---x" and "--=x".
    if (body[0] == '-' || body[0] == '=') {
      return stopWith(fmt::format("bad flag syntax: {}", word));
    }
    // Only the first '=' separates: --filter=a=b gives the name "filter" and the value "a=b".
    // Without one, eq is npos and substr takes the whole body.
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    const Option* option = FindOption(name);
    if (option == nullptr) {
      // Asked only after the table, so an option declared as "help" would take precedence.
      if (name == "help") return helpRequested();
      return stopWith(fmt::format("unknown flag: --{}", name));
    }

    std::string_view text;
    // An '=' with nothing after it still gives a value: --filter= sets an empty text and does not
    // take the next word.
    if (eq != std::string_view::npos) {
      text = body.substr(eq + 1);
    } else if (option->type == OptionType::Bool) {
      text = "true";
    } else if (i + 1 < words.size()) {
      // The next word is the value even when it looks like an option.
      text = words[++i];
    } else {
      return stopWith(fmt::format("flag needs an argument: {}", word));
    }

    auto value = ParseOptionValue(option->type, text);
    if (!value) {
      return stopWith(fmt::format("invalid argument {} for {} flag: {}", base::Quote(text),
                                  base::Quote("--" + option->name), value.error().Text()));
    }
    // A later value replaces an earlier one, but the earlier one must have converted too, or
    // parsing would have ended there.
    result.given_.insert_or_assign(option->name, std::move(*value));
  }
  return result;
}

// The map's transparent comparison finds a string_view without building a string. The pointer
// refers to the stored value, so it must not outlive this CommandLine.
const OptionValue* CommandLine::Given(std::string_view name) const {
  const auto it = given_.find(name);
  return it == given_.end() ? nullptr : &it->second;
}

std::string UsageText(std::string_view program) {
  std::vector<const Option*> sorted;
  for (const Option& option : Options()) sorted.push_back(&option);
  std::ranges::sort(sorted, {}, &Option::name);

  // The lines are collected first because the column width is known only after the longest left
  // part has been seen.
  std::vector<std::pair<std::string, std::string>> lines;  // option column, help column
  std::size_t width = 0;
  for (const Option* option : sorted) {
    std::string left = "      --" + option->name;
    if (option->type != OptionType::Bool) {
      left += ' ';
      left += TypeWord(option->type);
    }
    std::string help = option->help;
    if (!isZero(option->defaultValue)) {
      const std::string def = FormatOptionValue(option->defaultValue);
      help +=
          fmt::format(" (default {})", option->type == OptionType::Text ? base::Quote(def) : def);
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(help));
  }

  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& [left, help] : lines) {
    out += left;
    // Pads to the widest entry plus three spaces: "      --live" has 12 characters, so with a
    // width of 20 it gets 11. The width is the maximum, so the subtraction cannot wrap.
    out.append(width - left.size() + 3, ' ');
    out += help;
    out += '\n';
  }
  return out;
}

}  // namespace kiv::config
