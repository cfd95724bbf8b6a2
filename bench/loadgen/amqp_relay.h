#pragma once
// The relay on the durable peer, a RabbitMQ node with quorum queues (see amqp_relay.cpp).
#include "bench/loadgen/scenarios.h"

namespace tavrel::loadgen {

// False when the load generator was built without Debian's AMQP client library.
bool AmqpBuilt();
Result RunAmqpRelay(const Options& options);

}  // namespace tavrel::loadgen
