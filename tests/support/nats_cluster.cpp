/*
 * Writes one configuration per node and starts the nodes as child processes, without waiting until
 * they listen or have found each other; a test has to wait for that itself. Ports, names and
 * processes share one index from 0 to kNodes - 1, which the accessors do not check.
 */
#include "nats_cluster.h"

#include <signal.h>

#include <chrono>

#include "nats_server.h"

namespace kiv::testing {

NatsCluster::NatsCluster(bool jetstream) {
  for (int i = 0; i < kNodes; ++i) {
    clientPorts_.push_back(FreePort());
    routePorts_.push_back(FreePort());
  }
  // Every node gets the same list, its own route included, so all route ports must be chosen
  // before the first configuration is written.
  std::string routes;
  for (int port : routePorts_) {
    routes += (routes.empty() ? "" : ", ") + std::string("nats-route://127.0.0.1:") +
              std::to_string(port);
  }
  for (int i = 0; i < kNodes; ++i) {
    const std::string name = "node" + std::to_string(i);
    std::string conf =
        "server_name: " + name + "\nlisten: 127.0.0.1:" + std::to_string(clientPorts_[i]) + "\n";
    if (jetstream) {
      conf += "jetstream {\n  store_dir: \"" + (dir_.Path() / name).string() + "\"\n}\n";
    }
    conf += "cluster {\n  name: kiv\n  listen: 127.0.0.1:" + std::to_string(routePorts_[i]) +
            "\n  routes: [" + routes + "]\n}\n";
    ProcessSpec proc;
    proc.argv = {NatsServerBinary(), "-c", dir_.Write(name + ".conf", conf)};
    nodes_.push_back(std::make_unique<Subprocess>(proc));
  }
}

std::string NatsCluster::Url(int i) const {
  return "nats://127.0.0.1:" + std::to_string(clientPorts_[i]);
}

std::string NatsCluster::Urls() const {
  std::string all;
  for (int i = 0; i < kNodes; ++i) all += (i ? ", " : "") + Url(i);
  return all;
}

std::string NatsCluster::Logs() const {
  std::string all;
  for (int i = 0; i < kNodes; ++i) {
    all += "node" + std::to_string(i) + ":\n" + nodes_[i]->Stdout() + nodes_[i]->Stderr();
  }
  return all;
}

void NatsCluster::Kill(int i) {
  nodes_[i]->Signal(SIGKILL);
  // Waiting reaps the child, after which Signal does nothing for it; its output files stay, so
  // Logs still shows the killed node.
  nodes_[i]->Wait(std::chrono::seconds(10));
}

}  // namespace kiv::testing
