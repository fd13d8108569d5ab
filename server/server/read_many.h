#pragma once
// Answers a readMany call: each read as its single call would answer it, in
// the order given, so injected faults fall on the same reads.

#include <string>
#include <vector>

#include "server/model/machine.h"
#include "server/protocol/call_codecs.h"

namespace audio_server {

// Stops before a read once the answers pass half a frame: no single answer but
// a string is larger than wire::kMaxRoom (plus its size), so what was answered
// still fits in one. The caller asks again for the reads left.
wire::ReadAnswers answerReads(Machine& machine, const std::vector<wire::PropertyRead>& reads);

}  // namespace audio_server
