// kiv against a three-node nats-server cluster (routes on loopback): the node kiv is connected
// to is killed in the middle of a replay, and kiv goes on through another node by itself.

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv_run.h"
#include "nats_cluster.h"
#include "nats_server.h"
#include "subprocess.h"
#include "subscriber.h"
#include "temp_dir.h"

namespace kiv::testing {
namespace {

using namespace std::chrono_literals;

// A plain client of one node, for probes.
class Publisher {
 public:
  explicit Publisher(const std::string& url) {
    for (int k = 0; natsConnection_ConnectTo(&conn_, url.c_str()) != NATS_OK; ++k) {
      if (k == 100) throw std::runtime_error("cannot connect to " + url);
      std::this_thread::sleep_for(100ms);
    }
  }
  ~Publisher() { natsConnection_Destroy(conn_); }
  void Publish(const std::string& subject) {
    natsConnection_Publish(conn_, subject.c_str(), "", 0);
    natsConnection_Flush(conn_);
  }

 private:
  natsConnection* conn_ = nullptr;
};

// Bytes waiting in the TCP queues of pid's sockets, from /proc/net/tcp: sent but not yet
// acknowledged (tx) and received but not yet read (rx).
struct Queued {
  std::uint64_t tx = 0, rx = 0;
};
Queued queuedBytes(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  Queued q;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    if (!inodes.contains(inode)) continue;
    q.tx += std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
    q.rx += std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return q;
}

// The state letter of pid in /proc/<pid>/stat ('T' once it is stopped).
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto paren = text.rfind(") ");
  return paren == std::string::npos ? '?' : text[paren + 2];
}

// What the connections to 127.0.0.1:port have sent so far, as ss reports it (bytes_sent).
std::uint64_t bytesSentTo(int port) {
  const std::string command =
      "ss -tinH state established '( dport = :" + std::to_string(port) + " )' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> out(popen(command.c_str(), "r"), pclose);
  if (!out) return 0;
  std::string text;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, out.get())) text.append(buf, n);
  std::uint64_t total = 0;
  for (auto p = text.find("bytes_sent:"); p != std::string::npos;
       p = text.find("bytes_sent:", p + 1)) {
    total += std::stoull(text.substr(p + 11));
  }
  return total;
}

TEST(NatsFailoverTest, KillingTheConnectedNodeMidReplayLosesOnlyWhatItHeld) {
  constexpr int kRecords = 200'000;
  NatsCluster cluster;
  // The records are counted on the last node, which stays up; a probe published on the first
  // node arriving there shows that the routes stand and carry the subject.
  for (int i = 0; i < NatsCluster::kNodes; ++i) Publisher wait(cluster.Url(i));
  Subscriber sub(cluster.Url(2), "failover");
  {
    Publisher probe(cluster.Url(0));
    for (int k = 0; sub.Count() == 0; ++k) {
      ASSERT_LT(k, 200) << "the cluster did not form";
      probe.Publish("failover");
      sub.WaitFor(1, 100ms);
    }
  }
  const std::size_t probes = sub.Count();

  TempDir dir;
  const std::string list = dir.Write("list.txt", RequestList(kRecords));
  // kiv takes the servers in the order given, so it is connected to the first node. A short
  // pause per record keeps the replay at a pace the cluster follows (some thousands a second),
  // so that the node holds no more than its sockets do; unpaced, it would also hold in its own
  // buffers whatever its routes had not yet passed on.
  dir.Write("dro-kiv.json", "{\"nats-url\": \"" + cluster.Urls() +
                                "\", \"nats-ca\": \"\", \"nats-queue\": \"failover\"}\n");
  ProcessSpec proc;
  proc.argv = {KivBinary(), "--requests=" + list, "--sleep=10us"};
  proc.cwd = dir.Path().string();
  Subprocess kiv(proc);
  // The middle of the replay, by what kiv has sent to the node: a record takes more than 100
  // bytes on the wire.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (bytesSentTo(cluster.Port(0)) < kRecords / 2 * 100) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << kiv.Stdout();
    std::this_thread::sleep_for(1ms);
  }
  // The node is frozen for a moment so that what its sockets and kiv's socket to it hold can
  // be measured at the moment of the kill.
  const std::size_t atKill = sub.Count() - probes;
  cluster.Signal(0, SIGSTOP);
  while (processState(cluster.Pid(0)) != 'T') std::this_thread::sleep_for(1ms);
  const Queued node = queuedBytes(cluster.Pid(0));
  const Queued client = queuedBytes(kiv.Pid());
  cluster.Kill(0);

  const auto status = kiv.Wait(120s);
  ASSERT_TRUE(status.has_value()) << kiv.Stdout();
  EXPECT_EQ(*status, 0) << kiv.Stdout();
  // Everything kiv flushed before it ended is on its way; wait until nothing more comes.
  for (std::size_t seen = sub.Count(); sub.WaitFor(seen + 1, 2s) > seen;) seen = sub.Count();

  // The records' numbers, and the runs of numbers that never arrived.
  std::set<int> ids;
  std::size_t records = 0;
  for (const auto& r : sub.Records()) {
    if (r.Url.empty()) continue;  // a probe
    ++records;
    ids.insert(std::stoi(r.Url.substr(r.Url.find('=') + 1)));
  }
  std::vector<std::pair<int, int>> gaps;
  int next = 0;
  for (int id : ids) {
    if (id != next) gaps.emplace_back(next, id - 1);
    next = id + 1;
  }
  if (next != kRecords) gaps.emplace_back(next, kRecords - 1);
  const std::size_t lost = kRecords - ids.size();

  std::size_t payloadBytes = 0;
  for (const auto& p : sub.Payloads()) payloadBytes += p.size();
  // A message on the wire: "PUB failover <size>\r\n<payload>\r\n".
  const std::size_t perRecord = payloadBytes / sub.Count() + 20;
  const std::size_t heldRecords = (node.rx + node.tx + client.tx) / perRecord;
  std::cout << "failover: " << atKill << " of " << kRecords
            << " records delivered when the node was killed, " << lost << " lost in all ("
            << lost * 100.0 / kRecords << " %), " << records - ids.size()
            << " delivered twice; at the kill the node's sockets held " << node.rx
            << " bytes received and " << node.tx << " bytes unacknowledged, kiv's socket to it "
            << client.tx << " bytes unacknowledged: about " << heldRecords << " records\n";
  for (const auto& [from, to] : gaps) std::cout << "failover: lost " << from << ".." << to << "\n";
  RecordProperty("lost", static_cast<int>(lost));

  // kiv went on by itself through another node, the watchdog never had to step in, and
  // nothing was refused.
  EXPECT_EQ(CountOf(kiv.Stdout(), "is not available"), 0) << kiv.Stdout();
  EXPECT_EQ(CountOf(kiv.Stdout(), "Reconnecting to NATS"), 0) << kiv.Stdout();
  // No publish failed: one that met the connection breaking went into the reconnect buffer.
  EXPECT_EQ(CountOf(kiv.Stdout(), "level=error"), 0) << kiv.Stdout();
  // What is lost is one run of records: those the killed node had taken from kiv and not yet
  // passed on. Everything kiv published after it noticed the loss, buffered while it was
  // connecting to the next node, arrived, up to the last record.
  EXPECT_LE(gaps.size(), 1u) << kiv.Stdout();
  EXPECT_TRUE(ids.contains(kRecords - 1));
  if (!gaps.empty()) {
    EXPECT_GE(gaps[0].first, static_cast<int>(atKill));
  }
  // The sockets held most of them; the rest was in the buffers of the node and of the client
  // library, some tens of kilobytes each at most.
  EXPECT_LE(lost, heldRecords + 1'000);
  EXPECT_EQ(records, ids.size()) << "no record is delivered twice";
}

}  // namespace
}  // namespace kiv::testing
