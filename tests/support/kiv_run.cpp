/*
 * Prepares runs of kiv for a test. The configuration is put together as JSON text and written into
 * dir, which also becomes the child's working folder, so one TempDir holds one configuration at a
 * time and a second call for it overwrites the first.
 */
#include "kiv_run.h"

#include "base/format.h"

namespace kiv::testing {

ProcessSpec KivSpec(const TempDir& dir, const NatsServer& server, const std::string& subject,
                    const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extraKeys,
                    const NatsServerOptions& auth) {
  // base::Quote writes the JSON escapes needed for the paths and names used in tests.
  std::string json = "{\n  \"nats-url\": " + base::Quote(server.Url()) +
                     ",\n  \"nats-ca\": " + base::Quote(server.CaFile()) +
                     ",\n  \"nats-queue\": " + base::Quote(subject);
  if (!auth.user.empty()) {
    json += ",\n  \"nats-user\": " + base::Quote(auth.user) +
            ",\n  \"nats-password\": " + base::Quote(auth.password);
  }
  // Values go in as they are while keys are quoted here; a key already written above would stand
  // in the object twice.
  for (const auto& [k, v] : extraKeys) json += ",\n  " + base::Quote(k) + ": " + v;
  json += "\n}\n";
  dir.Write("dro-kiv.json", json);
  ProcessSpec process;
  process.argv.push_back(KivBinary());
  process.argv.insert(process.argv.end(), args.begin(), args.end());
  process.cwd = dir.Path().string();
  return process;
}

std::string RequestList(int n) {
  std::string s;
  s.reserve(static_cast<std::size_t>(n) * 32);
  for (int i = 0; i < n; ++i) s += "192.0.2.1 /item?id=" + std::to_string(i) + "\n";
  return s;
}

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace kiv::testing
