#pragma once
// A NATS subscriber for the tests: collects every message of a subject on a real server and
// decodes it as a Request. The subscription stands (flushed to the server) once the
// constructor returns, so nothing published afterwards is missed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "data/request.h"

typedef struct __natsConnection natsConnection;
typedef struct __natsSubscription natsSubscription;
typedef struct __natsMsg natsMsg;

namespace kiv::testing {

struct SubscriberOptions {
  std::string caFile;  // TLS with this CA when not empty
  std::string user;
  std::string password;
};

class Subscriber {
 public:
  Subscriber(const std::string& url, const std::string& subject, SubscriberOptions options = {});
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Waits until at least n messages have arrived or the timeout passed; returns the count.
  std::size_t WaitFor(std::size_t n, std::chrono::milliseconds timeout);
  std::size_t Count();
  // Every payload received so far, decoded (a payload that fails to decode fails the test).
  std::vector<data::Request> Records();
  std::vector<std::string> Payloads();

 private:
  static void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* self);
  // The library's word that onMessage will not run again.
  static void onComplete(void* self);

  natsConnection* conn_ = nullptr;
  natsSubscription* sub_ = nullptr;
  std::mutex mu_;  // guards payloads_ and complete_
  std::condition_variable arrived_;
  std::condition_variable handlerDone_;
  bool complete_ = false;
  std::vector<std::string> payloads_;
};

}  // namespace kiv::testing
