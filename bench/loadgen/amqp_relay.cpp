// The relay on the durable peer: a RabbitMQ node, one quorum queue per pair (its replicated log
// synced before a message is confirmed), persistent messages, publisher confirms, and a
// consumer that acknowledges each message, through Debian's AMQP client library (librabbitmq).
// Blocking clients, a thread each: the library has no event loop of its own.
#include "bench/loadgen/amqp_relay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/loadgen/processes.h"

#if TAVREL_HAVE_RABBITMQ
#include <amqp.h>
#include <amqp_tcp_socket.h>
#endif

namespace tavrel::loadgen {

#if !TAVREL_HAVE_RABBITMQ

// Without librabbitmq the scenario cannot run, and RunAmqpRelay returns a failed result that gives
// the reason under the scenario's name.
bool AmqpBuilt() { return false; }

Result RunAmqpRelay(const Options&) {
  Result result;
  result.name = "amqp_relay";
  result.Fail("built without librabbitmq (librabbitmq-dev)");
  return result;
}

#else

bool AmqpBuilt() { return true; }

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every link opens and uses only this channel.
constexpr amqp_channel_t kChannel = 1;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One logged-on connection with channel 1 open; ended by its destructor.
class AmqpLink {
 public:
  // Connects to the broker on the loopback address and logs on as guest with PLAIN, frame max
  // 131072 and heartbeat 0. It then opens the channel and reads the last RPC reply to learn
  // whether the open was refused.
  bool Open(int port) {
    state_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(state_);
    if (socket == nullptr || amqp_socket_open(socket, "127.0.0.1", port) != AMQP_STATUS_OK) {
      error_ = "no connection";
      return false;
    }
    const amqp_rpc_reply_t login =
        amqp_login(state_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
    if (!Check(login)) return false;
    amqp_channel_open(state_, kChannel);
    return Normal();
  }
  ~AmqpLink() {
    if (state_ == nullptr) return;
    amqp_channel_close(state_, kChannel, AMQP_REPLY_SUCCESS);
    amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state_);
  }
  amqp_connection_state_t state() const { return state_; }
  bool Normal() { return Check(amqp_get_rpc_reply(state_)); }
  // Turns a reply into true or false. On failure it fills error_ from the library's error string,
  // from the broker's reply text when the channel or connection was closed, and otherwise with a
  // fixed message.
  bool Check(const amqp_rpc_reply_t& reply) {
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) return true;
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      error_ = amqp_error_string2(reply.library_error);
    } else if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      const auto* close = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
      error_ = std::string(static_cast<const char*>(close->reply_text.bytes), close->reply_text.len);
    } else if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      const auto* close = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
      error_ = std::string(static_cast<const char*>(close->reply_text.bytes), close->reply_text.len);
    } else {
      error_ = "the broker refused";
    }
    return false;
  }
  const std::string& error() const { return error_; }
  // Publisher confirms on the channel.
  bool ConfirmSelect() {
    amqp_confirm_select(state_, kChannel);
    return Normal();
  }
  // The pair's quorum queue, durable.
  bool DeclareQueue(const std::string& name) {
    amqp_table_entry_t type;
    type.key = amqp_cstring_bytes("x-queue-type");
    type.value.kind = AMQP_FIELD_KIND_UTF8;
    type.value.value.bytes = amqp_cstring_bytes("quorum");
    const amqp_table_t arguments{1, &type};
    // Flags are passive 0, durable 1, exclusive 0 and auto-delete 0, and the single argument asks
    // for a quorum queue.
    amqp_queue_declare(state_, kChannel, amqp_cstring_bytes(name.c_str()), 0, 1, 0, 0, arguments);
    return Normal();
  }

 private:
  amqp_connection_state_t state_ = nullptr;
  std::string error_;
};

// Shared by one pair's publisher and consumer threads. delivered counts consumed messages, and
// confirmed holds the highest acknowledged delivery tag. Confirm tags start at 1, so confirmed
// equals the count of messages confirmed.
struct Pair {
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> confirmed{0};
  // Told by the consumer at each delivery: a publisher whose window is full of messages that are
  // confirmed but not yet delivered waits here, not in a loop.
  std::mutex lock;
  std::condition_variable moved;
};

// Shared by all threads and the coordinator. It holds the readiness and failure counts, the go and
// stop flags, a run-wide delivery count, one latency slot per message across all pairs, and the
// start time that pacing counts from.
struct Run {
  const Options& options;
  int port;
  std::vector<Pair> pairs;
  std::atomic<int> ready{0};
  std::atomic<int> failed{0};
  std::mutex lock;
  std::string failure;  // the first
  // Keeps only the first reason, under the lock, but counts every failure so that the
  // coordinator's waits end at the first one.
  void Fail(const std::string& why) {
    std::lock_guard guard(lock);
    if (failure.empty()) failure = why;
    failed.fetch_add(1);
  }
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> delivered{0};
  std::vector<std::atomic<std::int64_t>> latencies;
  Clock::time_point start;
  // The pairs and latency slots are built in place at their final sizes, because atomics, and
  // therefore Pair, can be neither copied nor moved by a resize.
  Run(const Options& o, int p, std::size_t pair_count, std::size_t messages)
      : options(o), port(p), pairs(pair_count), latencies(messages) {}
};

// The publisher sends to the default exchange with this name as its routing key, which delivers to
// the queue of the same name.
std::string QueueName(std::size_t pair) { return "relay" + std::to_string(pair); }

// Takes the confirmations that have come (waiting up to `wait`); false when the link failed.
bool TakeConfirms(AmqpLink& link, Pair& pair, timeval wait) {
  // The first wait uses the given timeout and each later wait uses zero. Frames already buffered
  // are therefore drained, and the first timeout returns true. Any other status, or a nack,
  // returns false.
  for (;;) {
    amqp_frame_t frame;
    const int status = amqp_simple_wait_frame_noblock(link.state(), &frame, &wait);
    if (status == AMQP_STATUS_TIMEOUT) return true;
    if (status != AMQP_STATUS_OK) return false;
    if (frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_BASIC_ACK_METHOD) {
      const auto* ack = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
      // A confirmation may cover every message up to its tag.
      pair.confirmed.store(std::max<std::uint64_t>(pair.confirmed.load(), ack->delivery_tag));
    } else if (frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_BASIC_NACK_METHOD) {
      return false;
    }
    wait = {0, 0};
  }
}

void Publish(Run& run, std::size_t index) {
  Pair& pair = run.pairs[index];
  AmqpLink link;
  const std::string queue = QueueName(index);
  if (!link.Open(run.port) || !link.ConfirmSelect()) {
    run.Fail("publisher: " + link.error());
    return;
  }
  // Counts itself ready, then polls every 1 ms until the coordinator sets go or stop.
  run.ready.fetch_add(1);
  while (!run.go.load() && !run.stop.load()) std::this_thread::sleep_for(1ms);
  const auto messages = static_cast<std::uint64_t>(run.options.relay_messages);
  const auto window = static_cast<std::uint64_t>(run.options.relay_window);
  const std::size_t pairs = run.pairs.size();
  // The body is at least 16 bytes, because it carries an 8-byte send time and an 8-byte sequence
  // number.
  std::string body(static_cast<std::size_t>(std::max(run.options.payload, 16)), 'x');
  amqp_basic_properties_t properties{};
  properties._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
  // _flags marks delivery_mode as the only property set.
  properties.delivery_mode = 2;  // persistent
  for (std::uint64_t i = 0; i < messages && !run.stop.load(); ++i) {
    // For example, with rate 1000 and 4 pairs, pair 1's message i is due at (i + 0.25) * 4 / 1000
    // s: 1 ms, then 5 ms, 9 ms and so on. The four pairs interleave 1 ms apart and together send
    // 1000 per second.
    if (run.options.rate > 0) {
      // Sender k of n sends its i-th at start + (i + k/n) * n/rate, as ours and the broker's do.
      const double at = (static_cast<double>(i) + static_cast<double>(index) / static_cast<double>(pairs)) *
                        static_cast<double>(pairs) / run.options.rate;
      const auto due = run.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
      while (Clock::now() < due) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(due - Clock::now()).count();
        // Woken early by a confirmation, which it takes, and otherwise at the message's time.
        if (!TakeConfirms(link, pair, {0, static_cast<suseconds_t>(std::clamp<long long>(left, 0, 999999))})) {
          run.Fail("the link failed or a message was refused");
          return;
        }
      }
    }
    // The window holds what is not yet confirmed and delivered: the publisher waits on its link
    // for a confirmation while one is missing, else for the consumer's next delivery.
    if (!TakeConfirms(link, pair, {0, 0})) {
      run.Fail("publisher: the link failed or a message was refused");
      return;
    }
    while (!run.stop.load()) {
      const std::uint64_t confirmed = pair.confirmed.load();
      // For example, with window 8, i = 20, confirmed 15 and delivered 12: 20 - 12 = 8 is not
      // below 8, so the publisher waits. Since 20 - 15 = 5 is below 8, it waits for the consumer
      // rather than for a confirmation.
      if (i - std::min(confirmed, pair.delivered.load()) < window) break;
      // Neither count can pass i, the number of messages already published, so these unsigned
      // differences do not wrap.
      if (i - confirmed >= window) {
        // Blocks until the next frame; the bound only lets a stopped run end.
        if (!TakeConfirms(link, pair, {1, 0})) {
          run.Fail("publisher: the link failed or a message was refused");
          return;
        }
      } else {
        std::unique_lock wait(pair.lock);
        // The predicate is rechecked after every wakeup, and the 1 s bound lets a stopped run end
        // the wait.
        pair.moved.wait_for(wait, 1s, [&] { return i - pair.delivered.load() < window || run.stop.load(); });
      }
    }
    // The consumer reads these first 8 bytes as the send time. Both threads use the same steady
    // clock, so their difference is the latency.
    const std::int64_t sent = NowNs();
    std::memcpy(body.data(), &sent, sizeof sent);
    const std::uint64_t sequence = i;
    std::memcpy(body.data() + sizeof sent, &sequence, sizeof sequence);
    amqp_bytes_t bytes{body.size(), body.data()};
    // The message goes to the default exchange with the queue name as routing key, with mandatory
    // and immediate both 0.
    if (amqp_basic_publish(link.state(), kChannel, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0,
                           &properties, bytes) != AMQP_STATUS_OK) {
      run.Fail("the link failed or a message was refused");
      return;
    }
  }
  // Every message confirmed (on the disk) before the publisher is done.
  while (pair.confirmed.load() < messages && !run.stop.load()) {
    if (!TakeConfirms(link, pair, {0, 2000})) {
      run.Fail("the link failed or a message was refused");
      return;
    }
  }
}

void Consume(Run& run, std::size_t index) {
  Pair& pair = run.pairs[index];
  AmqpLink link;
  const std::string queue = QueueName(index);
  if (!link.Open(run.port)) {
    run.Fail("consumer: " + link.error());
    return;
  }
  // Prefetch is twice the window, and at least 2. The broker therefore holds back deliveries once
  // that many are unacknowledged.
  amqp_basic_qos(link.state(), kChannel, 0, static_cast<std::uint16_t>(std::max(run.options.relay_window, 1) * 2), 0);
  // no_ack 0: each delivery must be acknowledged explicitly, as happens below.
  amqp_basic_consume(link.state(), kChannel, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0,
                     amqp_empty_table);
  if (!link.Normal()) {
    run.Fail("consumer: " + link.error());
    return;
  }
  run.ready.fetch_add(1);
  const auto messages = static_cast<std::uint64_t>(run.options.relay_messages);
  while (pair.delivered.load() < messages && !run.stop.load()) {
    // Lets the library reuse its frame memory between messages, so memory stays bounded over long
    // runs.
    amqp_maybe_release_buffers(link.state());
    amqp_envelope_t envelope;
    timeval wait{0, 100000};
    // The 100 ms bound makes the loop recheck stop. A timeout comes back as a library exception
    // carrying AMQP_STATUS_TIMEOUT and is simply retried.
    const amqp_rpc_reply_t reply = amqp_consume_message(link.state(), &envelope, &wait, 0);
    if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) continue;
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      run.Fail("the link failed or a message was refused");
      return;
    }
    const std::int64_t now = NowNs();
    std::int64_t sent = 0;
    if (envelope.message.body.len >= sizeof sent) std::memcpy(&sent, envelope.message.body.bytes, sizeof sent);
    // The run-wide counter gives each delivery a slot of its own across all pairs. Latency is
    // stored as at least 1, so a slot left at 0 means no sample and is skipped later.
    const std::uint64_t slot = run.delivered.fetch_add(1);
    if (slot < run.latencies.size() && sent > 0) run.latencies[slot].store(std::max<std::int64_t>(1, now - sent));
    amqp_basic_ack(link.state(), kChannel, envelope.delivery_tag, 0);
    amqp_destroy_envelope(&envelope);
    {
      std::lock_guard guard(pair.lock);
      pair.delivered.fetch_add(1);
    }
    pair.moved.notify_one();
  }
}

}  // namespace

// Starts the broker and declares the queues. It then starts a consumer and a publisher thread per
// pair and waits until all have connected. After that it releases them together and times the run
// until every message is delivered and confirmed, the deadline passes or a thread fails. CPU use
// is sampled for the broker's process tree and for this process.
Result RunAmqpRelay(const Options& options) {
  Result result;
  result.name = "amqp_relay";
  result.title = "RabbitMQ relay 1:1, quorum queues, persistent messages, publisher confirms, " +
                 std::to_string(options.relay_pairs) + " pairs x " + std::to_string(options.relay_messages) +
                 " messages" + (options.rate > 0 ? ", paced at " + std::to_string(static_cast<long long>(options.rate)) + "/s" : "");
  std::string error;
  auto broker = AmqpBrokerUnderTest::Start(options.rabbitmq, error, options.keep);
  if (!broker) {
    result.Fail(error);
    return result;
  }
  const auto pairs = static_cast<std::size_t>(options.relay_pairs);
  {
    // One at a time: the node refuses quorum queues declared at once from many links.
    AmqpLink setup;
    bool declared = setup.Open(broker->port());
    for (std::size_t i = 0; declared && i < pairs; ++i) declared = setup.DeclareQueue(QueueName(i));
    if (!declared) {
      result.Fail("the queues could not be declared: " + setup.error());
      return result;
    }
  }
  Run run(options, broker->port(), pairs, pairs * static_cast<std::size_t>(options.relay_messages));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < pairs; ++i) {
    threads.emplace_back([&run, i] { Consume(run, i); });
    threads.emplace_back([&run, i] { Publish(run, i); });
  }
  // One deadline, options.time_limit seconds from here, bounds both the connection wait and the
  // run.
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(options.time_limit * 1000));
  // Polls the condition every 2 ms. It returns false at the deadline or as soon as any thread has
  // failed.
  const auto wait = [&](auto done) {
    while (!done()) {
      if (Clock::now() >= deadline || run.failed.load() > 0) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  };
  // Each pair contributes two clients: its consumer and its publisher.
  if (!wait([&] { return run.ready.load() >= static_cast<int>(2 * pairs); })) {
    result.Fail("only " + std::to_string(run.ready.load()) + " of " + std::to_string(2 * pairs) +
                " clients connected: " + run.failure);
  }
  if (result.ok) {
    const ProcSample before = SampleProcessTree(broker->pid());
    const double own_before = OwnCpuSeconds();
    run.start = Clock::now();
    run.go.store(true);
    const std::uint64_t total = pairs * static_cast<std::uint64_t>(options.relay_messages);
    const bool done = wait([&] {
      if (run.delivered.load() < total) return false;
      for (const Pair& pair : run.pairs)
        if (pair.confirmed.load() < static_cast<std::uint64_t>(options.relay_messages)) return false;
      return true;
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - run.start).count();
    const ProcSample after = SampleProcessTree(broker->pid());
    if (!done) {
      result.Fail("delivered " + std::to_string(run.delivered.load()) + " of " + std::to_string(total) + " " +
                  run.failure);
    }
    std::vector<std::int64_t> latencies;
    latencies.reserve(run.latencies.size());
    // Only slots holding a sample go into the figures. Slots of undelivered messages stay at 0.
    for (const auto& sample : run.latencies)
      if (const std::int64_t v = sample.load(); v > 0) latencies.push_back(v);
    // Broker CPU is passed as -1 when either process-tree sample failed.
    SetRelayFigures(result, static_cast<double>(run.delivered.load()), seconds,
                    before.ok && after.ok ? after.cpu_seconds - before.cpu_seconds : -1, OwnCpuSeconds() - own_before,
                    std::move(latencies));
  }
  // stop ends every thread's waits and loops, including after a failure, so that all can be joined
  // before the broker is stopped.
  run.stop.store(true);
  for (std::thread& thread : threads) thread.join();
  // Checked before Stop, so that a broker which ended on its own during the run is reported as a
  // failure.
  if (!broker->running()) result.Fail("the broker ended during the scenario");
  broker->Stop();
  return result;
}

#endif

}  // namespace tavrel::loadgen
