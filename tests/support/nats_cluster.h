#pragma once
// Three nats-servers joined by routes on 127.0.0.1, each with its own client port, optionally
// with JetStream (each node's store in the cluster's temp dir). The nodes run until the
// cluster is destroyed or killed one by one.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "subprocess.h"
#include "temp_dir.h"

namespace kiv::testing {

class NatsCluster {
 public:
  static constexpr int kNodes = 3;

  explicit NatsCluster(bool jetstream = false);

  int Port(int i) const { return clientPorts_[i]; }
  std::string Url(int i) const;
  // Every node's URL, joined by ", " as an operator writes them in nats-url.
  std::string Urls() const;
  pid_t Pid(int i) const { return nodes_[i]->Pid(); }
  void Signal(int i, int sig) { nodes_[i]->Signal(sig); }
  // Kills node i and waits until it is gone.
  void Kill(int i);
  // Each node's log so far, for the message of a test whose cluster did not come together (a
  // node that could not listen on its ports says so there).
  std::string Logs() const;

 private:
  TempDir dir_;
  std::vector<int> clientPorts_, routePorts_;
  std::vector<std::unique_ptr<Subprocess>> nodes_;
};

}  // namespace kiv::testing
