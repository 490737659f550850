/*
 * Turns lines of a freely chosen layout into requests. Make compiles the pattern and splits the
 * field names; Process follows the files and passes each line to handle, which calls Parse to get
 * named parts and then checks and copies them into a Request. A line that fails a check goes to
 * channels.Reject, and following goes on if that call returns true.
 */
#include "processor/follow/regexp_log_capture.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <optional>
#include <utility>

#include "base/format.h"
#include "base/split_list.h"
#include "base/utf8.h"
#include "ip/address.h"
#include "processor/follow/followed_lines.h"
#include "processor/formats/access_log_time.h"
#include "processor/send_request.h"

namespace kiv::processor {

std::expected<std::unique_ptr<RegexpLogCapture>, base::Error> RegexpLogCapture::Make(
    std::string logFile, std::string_view pattern, std::string_view fieldNames) {
  re2::RE2::Options options;
  // The compile error is returned to the caller below, so RE2 need not log it as well.
  options.set_log_errors(false);
  auto compiled =
      std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!compiled->ok()) {
    return base::Fail(
        fmt::format("Failed to compile regexp {}: {}", base::Quote(pattern), compiled->error()));
  }
  // Latin-1 takes each byte as one character, so bytes that are broken UTF-8 can still match.
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  auto bytes =
      std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  // Parse sizes its result array from pattern_ and uses it for both patterns, so their group
  // counts must agree.
  if (!bytes->ok() || bytes->NumberOfCapturingGroups() != compiled->NumberOfCapturingGroups()) {
    bytes.reset();
  }
  // Field names split like file-name patterns: at every ",", trimmed, empty ones kept.
  return std::unique_ptr<RegexpLogCapture>(new RegexpLogCapture(
      std::move(logFile), std::move(compiled), std::move(bytes), base::SplitList(fieldNames)));
}

RegexpLogCapture::RegexpLogCapture(std::string logFile, std::unique_ptr<re2::RE2> pattern,
                                   std::unique_ptr<re2::RE2> bytePattern,
                                   std::vector<std::string> fieldNames)
    : logFile_(std::move(logFile)),
      pattern_(std::move(pattern)),
      bytePattern_(std::move(bytePattern)),
      fieldNames_(std::move(fieldNames)) {}

// Defined here because the header only forward-declares re2::RE2, and deleting the unique_ptr
// members needs the complete type.
RegexpLogCapture::~RegexpLogCapture() = default;

std::expected<RegexpLogEntry, base::Error> RegexpLogCapture::Parse(std::string_view line) const {
  // Part 0 is the whole match, so a pattern with two groups gives three parts.
  const int parts = 1 + pattern_->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> m(static_cast<std::size_t>(parts));
  const re2::StringPiece text(line.data(), line.size());
  bool matched = pattern_->Match(text, 0, line.size(), re2::RE2::UNANCHORED, m.data(), parts);
  // The byte pattern is a second try for invalid UTF-8 only; a valid line that does not match is
  // rejected without it.
  if (!matched && bytePattern_ && !base::IsValidUtf8(line)) {
    matched = bytePattern_->Match(text, 0, line.size(), re2::RE2::UNANCHORED, m.data(), parts);
  }
  if (!matched) return base::Fail(fmt::format("no matches found in '{}'", base::CutOutside(line)));
  // Surplus names are ignored, but each part needs one, even if empty. For two groups,
  // ",method,url" drops the whole match and names the groups.
  if (fieldNames_.size() < m.size()) return base::Fail("too many matches for fieldnames");
  RegexpLogEntry entry;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (!fieldNames_[i].empty())
      entry.Set(fieldNames_[i], std::string_view(m[i].data(), m[i].size()));
  }
  return entry;
}

base::Status RegexpLogCapture::Process(const config::Config& config, Channels& channels) {
  // A line taken from a file is published even when a stop comes meanwhile: the sends do not
  // give up, and the application drains the queues until Process has returned.
  const std::stop_token never;
  // Each line is dealt with fully in handle and nothing is held back between lines, so the flush
  // callback has nothing to do.
  FollowLines(
      tail_, base::SplitList(logFile_), config, channels,
      [&](std::string_view line, data::FilePosition end) {
        return handle(line, end, config, channels, never);
      },
      [] { return true; });
  return {};
}

// Checks run in order and the first failure rejects the line, so a line gives one error at most.
// The result of Reject or SendRequest is passed back to the follower.
bool RegexpLogCapture::handle(std::string_view line, data::FilePosition end,
                              const config::Config& config, Channels& channels,
                              const std::stop_token& stop) const {
  auto entry = Parse(line);
  // Both lambdas are defined before entry is checked; optional dereferences entry, so it may be
  // called only after the check below.
  auto fail = [&](base::Error error) { return channels.Reject(std::move(error), stop); };
  // Optional fields: absent is no error here.
  auto optional = [&](std::string_view name) -> std::optional<std::string_view> {
    auto it = entry->Fields().find(name);
    if (it == entry->Fields().end()) return std::nullopt;
    return it->second;
  };
  if (!entry) return fail(std::move(entry.error()));
  if (config.Trace && !channels.InfoChan.Send(entry->String(), stop)) return false;

  auto remote = entry->Field("remote_addr");
  if (!remote) return fail(std::move(remote.error()));
  std::string_view source = *remote;
  // A forwarded-for value replaces remote_addr unless it is empty or "-", which nginx writes for
  // an absent header. remote_addr is still required, as it was looked up first.
  if (auto xff = optional("http_x_forwarded_for"); xff && !xff->empty() && *xff != "-") {
    if (config.Trace && !channels.InfoChan.Send(fmt::format("Using XFF: {}\n", *xff), stop)) {
      return false;
    }
    source = *xff;
  }
  // Keeps the first element of a list: "a, b" gives "a". Without a comma, find returns npos and
  // the whole text stays.
  source = source.substr(0, source.find(','));
  // Checked after the choice, so a bad forwarded value rejects the line instead of falling back to
  // remote_addr.
  if (!ip::ParseAddress(source)) {
    return fail(base::Error(fmt::format("remote ({}) is empty: ignoring request", source)));
  }

  auto timeText = entry->Field("time_local");
  if (!timeText) return fail(std::move(timeText.error()));
  auto created = processor::ParseAccessLogTime(*timeText);
  if (!created) return fail(std::move(created.error()));

  // parts and kParts share their order; the indexes used to fill the request below depend on it.
  std::string_view parts[4];
  constexpr std::string_view kParts[4] = {"method", "url", "protocol", "protocol_version"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto value = entry->Field(kParts[i]);
    if (!value) return fail(std::move(value.error()));
    parts[i] = *value;
  }

  data::Request r;
  r.Url = parts[1];
  r.Method = parts[0];
  // "HTTP" and "1.1" are joined to "HTTP/1.1".
  r.Protocol = fmt::format("{}/{}", parts[2], parts[3]);
  r.IpSrc = source;
  r.Origin = source;
  r.Source = source;
  r.CreatedAt = *created;
  // An absent and an empty host are treated alike: the configured name stands in, then a fixed
  // text.
  if (auto host = optional("host"); host && !host->empty()) {
    r.Host = *host;
  } else {
    r.Host = config.HostName.empty() ? "[not available]" : config.HostName;
  }
  r.Referer = optional("http_referer").value_or("");
  r.UserAgent = optional("http_user_agent").value_or("");
  r.Position = end;
  return SendRequest(std::move(r), config.Trace, channels, stop);
}

}  // namespace kiv::processor
