/*
 * Gathers all findings in one CheckReport and prints them at the end, so a failed check does not
 * keep the later ones from running. Keys the loader did not know are errors here, while a normal
 * start only logs them as warnings. What depends on the source is left to CheckSource; the NATS CA
 * file and the metrics address are tested here whatever the source is.
 */
#include "config_check.h"

#include <cstdio>
#include <string>

#include "base/format.h"
#include "base/listen_address.h"
#include "check_report.h"
#include "config/config_dump.h"
#include "file_checks.h"
#include "source_check.h"

namespace kiv::cmd {

int CheckConfig(const config::LoadResult& loaded) {
  const config::Config& config = *loaded.config;
  CheckReport report;
  report.Note("configuration file: " + loaded.configFile);
  for (const std::string& key : loaded.unknownKeys) report.Error(key);
  for (const config::ConversionError& e : loaded.conversionErrors) {
    report.Error(e.text + " (from " + e.origin + ")");
  }
  CheckSource(config, report);
  if (!config.NatsCA.empty()) CheckReadableFile("nats-ca", config.NatsCA, report);
  if (!config.MetricsListen.empty() && !base::ParseListenAddress(config.MetricsListen)) {
    report.Error("metrics-listen " + base::Quote(config.MetricsListen) +
                 " is not a host:port address");
  }

  const std::string text = config::Dump(config) + report.Text() + report.Summary() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  // Warnings leave the status at 0; a single unknown key makes it 1.
  return report.Errors() == 0 ? 0 : 1;
}

}  // namespace kiv::cmd
