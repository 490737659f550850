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
  for (const auto& [k, v] : extraKeys) json += ",\n  " + base::Quote(k) + ": " + v;
  json += "\n}\n";
  dir.Write("dro-kiv.json", json);
  ProcessSpec process;
  process.argv.push_back(KivBinary());
  process.argv.insert(process.argv.end(), args.begin(), args.end());
  process.cwd = dir.Path().string();
  return process;
}

}  // namespace kiv::testing
