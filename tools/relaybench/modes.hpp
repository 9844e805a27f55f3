#pragma once
// The load patterns. Each plays both ends in one thread: the game client's
// socket and the bridge's connection, waiting with poll() only when
// neither end has anything to do. Every loop is bounded by a deadline.

#include "bridge.hpp"
#include "client.hpp"
#include "shim_process.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relaybench {

enum class Mode {
  rtt,              // one datagram at a time through the shim and back
  flood,            // client → bridge, as fast as a window of datagrams allows
  flood_back,       // bridge → client, the same way
  echo,             // client → bridge → client with a window in flight
  fairness,         // probes each way while the other way floods
  ping_flood,       // pings from a bridge that reads nothing meanwhile
  big_message,      // one binary message from the bridge far over a relay frame
  endless_message,  // probes to the bridge while it streams a message that never ends
  key_update_flood,  // the same while it sends TLS key updates that ask for answers (wss://)
  soak,             // game-shaped traffic on both ports for minutes or hours
};

std::expected<Mode, std::string> parse_mode(std::string_view name);
std::string_view mode_name(Mode mode);

using Clock = std::chrono::steady_clock;

struct Session {
  Bridge bridge;
  UdpClient client;
  ShimProcess& shim;
  ShimPorts ports;
  std::size_t size = 100;   // datagram bytes
  std::size_t window = 64;  // datagrams in flight
  Clock::time_point deadline{};
  // Without progress for this long, what is in flight counts as lost.
  std::chrono::milliseconds stall{1000};
  std::uint64_t next_seq = 0;

  // RSS samples of the measured phase: (seconds since its start, KiB).
  bool sampling = false;
  Clock::time_point sampling_since{};
  Clock::time_point next_sample{};
  std::vector<std::pair<double, long>> rss_samples{};
};

struct PhaseResult {
  std::size_t sent = 0;     // datagrams put on their way by the sending end
  std::size_t arrived = 0;  // distinct ones that reached the measuring end
  std::size_t relayed = 0;  // datagrams the shim carried, both directions
  double seconds = 0;       // first send to last arrival
  std::vector<double> rtt_us;
};

// Sends one datagram and waits until the bridge has it, so that the shim
// knows where the client is.
std::expected<void, std::string> prime(Session& session);

// Takes an RSS sample of the shim when one is due in the measured phase.
void sample_rss(Session& session);

// How long probes took one way while the other way was flooded.
struct ProbeDelays {
  std::size_t sent = 0;
  std::vector<double> during_ms;  // of probes that arrived while the flood ran
  std::vector<double> after_ms;   // of probes that arrived only after it stopped
  std::size_t flood_sent = 0;     // datagrams of the flood
  // Of them, those that reached the other end, where that end counts them.
  std::optional<std::size_t> flood_arrived;
  double flood_seconds = 0;
};
struct FairnessResult {
  ProbeDelays to_bridge;  // client → bridge while the bridge floods the client
  ProbeDelays to_client;  // bridge → client while the client floods the bridge
  std::chrono::milliseconds probe_every{};
};
// `probes` each way, one every so often, each flood lasting until the last
// probe is in or a few seconds past the last one sent.
std::expected<FairnessResult, std::string> run_fairness(Session& session, std::size_t probes);

struct PingFloodResult {
  std::size_t pings = 0;
  std::size_t ping_bytes = 0;  // payload of each
  bool all_read = false;       // the shim took every ping while the bridge did not read
  double seconds = 0;          // from the first ping until the shim had read the last (or stopped)
  long rss_before_kib = 0;
  long rss_after_kib = 0;      // once the shim had read them
  std::size_t pongs = 0;       // read back once the bridge read again
  std::uint64_t pong_bytes = 0;
  bool latest_pong = false;    // the last pong echoes the last ping
};
std::expected<PingFloodResult, std::string> run_ping_flood(Session& session, std::size_t pings);

struct BigMessageResult {
  std::size_t fragments = 0;
  std::size_t fragment_bytes = 0;
  std::uint64_t message_bytes = 0;  // once the final empty fragment is in
  double seconds = 0;               // from the first fragment until the pong came
  long peak_before_kib = 0;         // VmHWM before the message
  long peak_after_kib = 0;          // VmHWM once the shim had read all of it, still running
  int exit_status = -1;             // after the final fragment
  std::string refusal;              // the line of the shim's report about it
};
// Sends the message without its end, then a ping, and waits for the pong.
std::expected<BigMessageResult, std::string> run_big_message(Session& session, std::size_t fragments);
// Sends the final empty fragment and waits for the shim to end; its exit status.
int end_big_message(Session& session, std::chrono::milliseconds timeout);

struct EndlessMessageResult {
  ProbeDelays to_bridge;  // flood_sent counts what `unit` names
  std::chrono::milliseconds probe_every{};
  const char* stream = "one message that never ends";  // what the bridge sends meanwhile
  const char* unit = "empty continuation frames";
};
// `probes` client → bridge, one every so often, while the bridge streams
// empty continuation frames of one message that it never ends.
std::expected<EndlessMessageResult, std::string> run_endless_message(Session& session, std::size_t probes);
// The same while the bridge sends TLS key updates that ask for one back,
// records that carry nothing for the frames.
std::expected<EndlessMessageResult, std::string> run_key_update_flood(Session& session, std::size_t probes);

std::expected<PhaseResult, std::string> run_phase(Session& session, Mode mode, std::size_t count);

// Sends a close frame and waits for the shim to end; its exit status.
int close_bridge(Session& session, std::chrono::milliseconds timeout);

}  // namespace relaybench
