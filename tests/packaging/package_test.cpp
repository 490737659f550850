// The Debian package as an operator gets it: built by cpack from this build, unpacked with
// dpkg -x into a scratch root, its kiv run from there and its dependencies read; and the
// systemd unit checked by systemd-analyze.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "subprocess.h"
#include "temp_dir.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// Runs a program found on PATH.
ProcessResult run(std::vector<std::string> argv, std::string cwd = "") {
  argv.insert(argv.begin(), "/usr/bin/env");
  return kiv::testing::Run({.argv = std::move(argv), .env = {}, .unsetEnv = {}, .cwd = cwd},
                           std::chrono::minutes(5));
}

bool onPath(const std::string& program) {
  return run({"sh", "-c", "command -v " + program}).status == 0;
}

TEST(PackageTest, DebianPackageInstallsARunnableAgent) {
  TempDir scratch;
  const auto built = run({"cpack", "-G", "DEB", "-B", scratch.File("out"), "--config",
                          BuildDir() + "/CPackConfig.cmake"});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  std::string deb;
  for (const auto& entry : fs::directory_iterator(scratch.File("out"))) {
    if (entry.path().extension() == ".deb") deb = entry.path().string();
  }
  ASSERT_FALSE(deb.empty()) << "no .deb in " << scratch.File("out");
  const auto unpacked = run({"dpkg", "-x", deb, scratch.File("root")});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  const auto installed = [&](const std::string& path) {
    return scratch.File("root") + KIV_INSTALL_PREFIX + "/" + path;
  };

  for (const char* path :
       {"bin/kiv", "bin/kiv-sub", "share/kiv/request.proto", "lib/systemd/system/kiv.service",
        "share/doc/kiv/README.md", "share/doc/kiv/examples/dro-kiv.example.yaml"}) {
    EXPECT_TRUE(fs::is_regular_file(installed(path))) << path;
  }

  // kiv needs its configuration file even for --version; the shipped example must be one.
  TempDir etc;
  fs::copy_file(installed("share/doc/kiv/examples/dro-kiv.example.yaml"), etc.File("dro-kiv.yaml"));
  const auto version = run({installed("bin/kiv"), "--version"}, etc.Path());
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_TRUE(version.out.starts_with("kiv 0.2.8, built on ")) << version.out;
  EXPECT_EQ(version.err, "");

  const auto fields = run({"dpkg-deb", "-f", deb, "Package", "Version", "Depends"});
  ASSERT_EQ(fields.status, 0) << fields.err;
  EXPECT_NE(fields.out.find("Package: kiv\n"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("Version: 0.2.8\n"), std::string::npos) << fields.out;
  for (const char* lib :
       {"libpcap0.8", "libnats", "libre2", "libjemalloc2", "libstdc++6", "passwd"}) {
    EXPECT_NE(fields.out.find(lib), std::string::npos) << lib << " in " << fields.out;
  }
}

TEST(PackageTest, ServiceUnitPassesSystemdVerification) {
  if (!onPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // verify insists that ExecStart names an existing program: point it at this build's kiv.
  std::string unit = ReadFile(BuildDir() + "/packaging/kiv.service");
  const std::string exec = std::string("ExecStart=") + KIV_INSTALL_PREFIX + "/bin/kiv";
  const auto at = unit.find(exec);
  ASSERT_NE(at, std::string::npos) << unit;
  unit.replace(at, exec.size(), "ExecStart=" + KivBinary());
  TempDir units;
  const auto verified = run({"systemd-analyze", "verify", units.Write("kiv.service", unit)});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.err, "") << "warnings about the unit";
  for (const char* setting :
       {"User=kiv", "AmbientCapabilities=CAP_NET_RAW CAP_NET_ADMIN",
        "CapabilityBoundingSet=CAP_NET_RAW CAP_NET_ADMIN", "NoNewPrivileges=yes",
        "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes", "Restart=on-failure",
        "StateDirectory=kiv", "Environment=KIV_STATE_DIR=/var/lib/kiv"}) {
    EXPECT_NE(unit.find(setting), std::string::npos) << setting;
  }
}

}  // namespace
}  // namespace kiv::testing
