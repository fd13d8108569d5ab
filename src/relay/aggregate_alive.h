#pragma once
// What the relay says of its microphone aggregate being alive: a line each
// time that changes for the aggregate in use, whichever aggregate that is.
// Its death is told when its listener or a check finds it; its life only
// when a check found the pair intact with it. One replaced by a remade pair
// was gone, and is told as gone once; its listener may still be called, on
// whatever object took its ID on a new audio system, and is not believed.
//
// Main queue only.

#include "app/vocabulary.h"

namespace tavrin {

class AggregateAlive {
 public:
  explicit AggregateAlive(AudioObjectID inUse) : inUse_(inUse) {}

  // A notification of the alive property of `aggregate`; a check follows.
  void notified(AudioObjectID aggregate);
  // A check found the pair intact, with `aggregate`.
  void intact(AudioObjectID aggregate);
  // A check found the pair lost; the aggregate may be gone with it, or be
  // back under the same ID once the pair is remade.
  void lost();

 private:
  void report(bool alive);

  AudioObjectID inUse_;
  bool told_ = true;  // "ready" is written about a live aggregate
};

}  // namespace tavrin
