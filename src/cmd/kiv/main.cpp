// kiv: captures the HTTP requests a web server receives from one configured source and
// publishes each as a protobuf-encoded Request record on a NATS subject.

#include <cstdio>
#include <string>

#include "app/app.h"
#include "app/batch_scheduling.h"
#include "app/descriptor_limit.h"
#include "app/signal_watch.h"
#include "config/config.h"
#include "config/config_dump.h"
#include "config/config_loader.h"
#include "config/program_info.h"
#include "config_check.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the blocked stop signals and the
  // scheduling policy.
  kiv::app::SignalWatch::BlockStopSignals();
  kiv::app::ScheduleAsBatchWork();

  const std::string program = kiv::config::ProgramName(argc > 0 ? argv[0] : "kiv");
  const kiv::config::LoadResult loaded = kiv::config::New(kiv::config::kVersion, argc, argv);
  // A check starts nothing, whatever else the configuration asks for.
  if (loaded.checkConfig) return kiv::cmd::CheckConfig(loaded);
  const kiv::config::Config& config = *loaded.config;
  if (config.ShowVersion) {
    const std::string line =
        kiv::config::VersionLine(program, config.Version, kiv::config::BuildTime());
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  if (!config.Quiet) {
    const std::string dump = kiv::config::Dump(config);
    std::fwrite(dump.data(), 1, dump.size(), stdout);
    std::fflush(stdout);
  }
  kiv::app::RaiseDescriptorLimit();
  kiv::app::App app(config);
  for (const std::string& warning : loaded.unknownKeys) app.Log().Warn(warning);
  kiv::app::SignalWatch signals(app.Log(), [&app] { app.RequestStop(); });
  app.Run();
  std::fflush(stdout);
  return 0;
}
