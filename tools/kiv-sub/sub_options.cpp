/*
 * Turns the command line and the environment into SubOptions. ParseSubOptions first walks the
 * arguments, noting which text options were given, and only then fills the others from their
 * variables; what neither sets keeps the default from the struct. The text options share one
 * table, which drives both passes, while count, top and help have no variable.
 */
#include "sub_options.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string_view>

namespace kiv::sub {
namespace {

struct Text {
  std::string_view option;
  std::string_view env;
  std::string SubOptions::*field;
};

// A row here is enough for parsing a further text option, but Usage lists the options by hand and
// has to be extended too.
constexpr Text kTexts[] = {
    {"nats-url", "KIV_NATS_URL", &SubOptions::natsUrl},
    {"nats-ca", "KIV_NATS_CA", &SubOptions::natsCa},
    {"nats-user", "KIV_NATS_USER", &SubOptions::natsUser},
    {"nats-queue", "KIV_NATS_QUEUE", &SubOptions::natsQueue},
};

// Accepts plain decimal digits only: "", "-1", "+5", " 5" and "10x" all give nullopt, as does a
// number too large for 64 bits.
std::optional<std::uint64_t> parseCount(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

}  // namespace

std::string Usage() {
  return "Usage: kiv-sub [options]\n"
         "Subscribes to the NATS subject that kiv publishes on and prints every record as one\n"
         "JSON line on standard output, or with --top shows a live view of the traffic.\n"
         "\n"
         "  --nats-url URL     The URL of the NATS server (default \"nats://127.0.0.1:4222\")\n"
         "  --nats-ca FILE     CA chain for NATS TLS; empty for a plain connection\n"
         "                     (default \"/etc/dro-kiv/ca-chain.cert.pem\")\n"
         "  --nats-user NAME   The user for NATS authentication\n"
         "  --nats-queue NAME  The NATS queue name (default \"requests\")\n"
         "  --count N          Exit after N messages; 0 runs until interrupted (default 0)\n"
         "  --top              Show records per second and the top 10 hosts, URL paths, client\n"
         "                     addresses, methods and user agents of the last minute, refreshed\n"
         "                     every second (q quits); without a terminal, print that summary\n"
         "                     once a second\n"
         "  --help             Show this text\n"
         "\n"
         "Options not given are taken from KIV_NATS_URL, KIV_NATS_CA, KIV_NATS_USER and\n"
         "KIV_NATS_QUEUE when set. The password is read from KIV_NATS_PASSWORD only.\n";
}

std::expected<SubOptions, base::Error> ParseSubOptions(const std::vector<std::string>& args,
                                                       const Getenv& getenv) {
  SubOptions opts;
  // Kept apart from the values because an option may be given as empty: "--nats-ca=" asks for a
  // plain connection and must not be overridden by KIV_NATS_CA.
  bool given[std::size(kTexts)] = {};
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Help ends parsing at once, so later arguments are not checked, but an error in an earlier
    // one is still reported first.
    if (arg == "--help" || arg == "-h") {
      opts.help = true;
      return opts;
    }
    if (!arg.starts_with("--")) return base::Fail(fmt::format("unexpected argument {}", arg));
    arg.remove_prefix(2);
    std::string_view name = arg;
    std::optional<std::string> value;
    // Splits at the first '=' only, so a value may itself contain one: "--nats-user=a=b" gives
    // "a=b".
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    }
    if (name == "nats-password") {
      return base::Fail("the password is read from KIV_NATS_PASSWORD, not from the command line");
    }
    // Without "=value" the next argument is taken whatever it looks like, even "--top". Advancing
    // i here, captured by reference, keeps the loop from parsing that value as an option.
    const auto takeValue = [&]() -> std::expected<std::string, base::Error> {
      if (value) return *value;
      if (i + 1 >= args.size()) return base::Fail(fmt::format("option --{} needs a value", name));
      return args[++i];
    };
    // "--top=1" does not match and ends as an unknown option, since top takes no value.
    if (name == "top" && !value) {
      opts.top = true;
      continue;
    }
    if (name == "count") {
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      const auto n = parseCount(*v);
      if (!n) return base::Fail(fmt::format("invalid value \"{}\" for --count", *v));
      opts.count = *n;
      continue;
    }
    bool known = false;
    for (std::size_t k = 0; k < std::size(kTexts); ++k) {
      if (name != kTexts[k].option) continue;
      auto v = takeValue();
      if (!v) return std::unexpected(v.error());
      // A repeated option overwrites the earlier value, so the last one wins.
      opts.*kTexts[k].field = std::move(*v);
      given[k] = known = true;
    }
    if (!known) return base::Fail(fmt::format("unknown option --{}", name));
  }

  const auto env = [&](std::string_view name) -> std::optional<std::string> {
    const char* v = getenv(std::string(name).c_str());
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
  for (std::size_t k = 0; k < std::size(kTexts); ++k) {
    if (given[k]) continue;
    if (auto v = env(kTexts[k].env)) opts.*kTexts[k].field = std::move(*v);
  }
  if (auto v = env("KIV_NATS_PASSWORD")) opts.natsPassword = std::move(*v);
  return opts;
}

}  // namespace kiv::sub
