#include "relay/aggregate_alive.h"

#include <cstdint>

#include "app/json_line.h"
#include "coreaudio/optional_read.h"
#include "coreaudio/properties.h"

namespace tavrin {

namespace {

bool aliveNow(AudioObjectID aggregate) {
  return readScalar<std::uint32_t>(aggregate, addr(kAudioDevicePropertyDeviceIsAlive), 0).value_or(0) != 0;
}

}  // namespace

void AggregateAlive::notified(AudioObjectID aggregate) {
  // Alive again is told only once a check has found the pair there: the ID
  // may be another object's by now.
  if (aggregate == inUse_ && !aliveNow(aggregate)) report(false);
}

void AggregateAlive::intact(AudioObjectID aggregate) {
  if (aggregate != inUse_) {
    // Its listener may not have told it yet, or ever.
    report(false);
    inUse_ = aggregate;
  }
  if (!told_) report(aliveNow(aggregate));
}

void AggregateAlive::lost() {
  if (!aliveNow(inUse_)) report(false);
}

void AggregateAlive::report(bool alive) {
  if (alive == told_) return;
  told_ = alive;
  guardEmit(Json{{"event", "aggregate_alive_changed"}, {"alive", alive}});
}

}  // namespace tavrin
