#pragma once
// The JetStream API of a real nats-server, for the tests: making a stream and reading how many
// messages it holds. A stream that takes a subject keeps everything published there, whoever
// listens, so a test can count what reached the server across its stops and starts.

#include <cstdint>
#include <string>

namespace kiv::testing {

// A request to the JetStream API on a connection of its own; the answer's text ("" when none).
std::string JsApi(const std::string& url, const std::string& subject, const std::string& body);

// Makes a file-stored stream name that takes subject; fails the test when the server refuses.
void CreateStream(const std::string& url, const std::string& name, const std::string& subject,
                  int replicas = 1);

// The number of messages the stream holds, from its state; -1 when the answer has none.
std::int64_t StreamMessages(const std::string& url, const std::string& name);

// The payload of the stream's message with sequence number seq (from 1); empty when it has none.
std::string StreamMessage(const std::string& url, const std::string& name, std::uint64_t seq);

}  // namespace kiv::testing
